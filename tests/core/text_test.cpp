/*
 * Checks that trim_unicode strips white space, wide and no-break spaces included, from both ends
 * only, and keeps invalid bytes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t/a b\n"), "/a b");
  EXPECT_EQ(trim_unicode("\u00a0\u3000/games\u2003"), "/games");
  EXPECT_EQ(trim_unicode(" \u2009 "), "");
  EXPECT_EQ(trim_unicode("\xff/x\xfe"), "\xff/x\xfe");  // invalid bytes are kept
}

}  // namespace
}  // namespace tallowmere
