#include "core/state.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

using test::Sandbox;
class StateTest : public Sandbox {};

TEST_F(StateTest, MissingFileGivesDefaults) {
  Config c = load_config(config_path());
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.api_base, "http://127.0.0.1:3000");
}

}  // namespace
}  // namespace tallowmere
