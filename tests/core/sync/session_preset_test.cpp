#include <gtest/gtest.h>

#include "core/sync/session.h"

namespace tallowmere {
namespace {

TEST(SessionPresetTest, PresetMapping) {
  EXPECT_EQ(live_ms_for_preset("smooth"), 500);
  EXPECT_EQ(live_ms_for_preset("normal"), 1000);
  EXPECT_EQ(live_ms_for_preset("relaxed"), 0);
  EXPECT_EQ(live_ms_for_preset("Relaxed"), 1000);
  EXPECT_EQ(live_ms_for_preset(""), 1000);
}

// Only "relaxed", exactly, asks the mod for no live file, so only then is there nothing to relay.
TEST(SessionPresetTest, StreamsPositionsUnlessRelaxed) {
  for (const char* preset : {"smooth", "normal", "Relaxed", "relaxed ", "", "fast"}) {
    EXPECT_TRUE(preset_streams_positions(preset)) << preset;
  }
  EXPECT_FALSE(preset_streams_positions("relaxed"));
}

}  // namespace
}  // namespace tallowmere
