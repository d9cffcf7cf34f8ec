/*
 * Checks the live flag: the timestamp format, the JSON text built around it, and the file
 * operations that write and remove it. The first two are tested with fixed times, while
 * write_live_flag takes no time argument, so its output is matched by a pattern. Failures are
 * compared as exact system error texts.
 */
#include "core/sync/flag.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono;

TEST(FlagTest, TimestampFractionIsAsShortAsExact) {
  const sys_days day = 2026y / December / 15;
  const auto base = day + 9h + 5min + 7s;
  struct Case {
    system_clock::duration offset;
    const char* expected;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 1us needs six, and
  // 123400ns needs nine because it is not a whole number of microseconds. Time is cut down to the
  // tick, so 99ns leaves no fraction.
  const Case cases[] = {
      {0ns, "2026-12-15T09:05:07+00:00"},
      {120ms, "2026-12-15T09:05:07.120+00:00"},
      {1us, "2026-12-15T09:05:07.000001+00:00"},
      {123400ns, "2026-12-15T09:05:07.000123400+00:00"},
      {999999900ns, "2026-12-15T09:05:07.999999900+00:00"},
      {99ns, "2026-12-15T09:05:07+00:00"},  // below the 100 ns tick
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_flag_timestamp(base + c.offset), c.expected);
  }
  EXPECT_EQ(format_flag_timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s + 500ms),
            "1999-12-31T23:59:59.500+00:00");
}

TEST(FlagTest, TextLayout) {
  // The second argument lands in liveMs; fullMs is 5000 here and in the file tests, whatever is
  // passed.
  EXPECT_EQ(live_flag_text(sys_days{2026y / January / 2} + 3h + 4min + 5s, 500),
            R"({"v":1,"ts":"2026-01-02T03:04:05+00:00","liveMs":500,"fullMs":5000})");
}

class FlagFileTest : public test::Sandbox {};

TEST_F(FlagFileTest, WriteReplacesAndRemoveToleratesAbsence) {
  fs::path flag = root() / "live-sync.flag";
  ASSERT_TRUE(write_live_flag(root(), 0));
  std::string first = slurp(flag);
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(
          R"(\{"v":1,"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00","liveMs":0,"fullMs":5000\})")))
      << first;
  ASSERT_TRUE(write_live_flag(root(), 1000));
  EXPECT_NE(slurp(flag), first);
  EXPECT_NE(slurp(flag).find("\"liveMs\":1000"), std::string::npos);

  EXPECT_TRUE(remove_live_flag(root()));
  EXPECT_FALSE(fs::exists(flag));
  // Removal can be repeated: a missing flag counts as removed, not as an error.
  EXPECT_TRUE(remove_live_flag(root())) << "already gone";
}

TEST_F(FlagFileTest, FailuresCarryOsError) {
  fs::path gone = root() / "vanished";
  // Writing does not create the folder, so it fails, while removal from the same missing folder
  // succeeds.
  auto written = write_live_flag(gone, 1000);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(remove_live_flag(gone)) << "nothing to remove";

  // Something the flag cannot replace: a non-empty folder of that name (root-proof, unlike modes).
  fs::create_directories(root() / "live-sync.flag" / "x");
  auto blocked = write_live_flag(root(), 1000);
  ASSERT_FALSE(blocked);
  // The folder x inside keeps the blocking folder from being empty, which gives removal its own
  // error.
  auto removed = remove_live_flag(root());
  ASSERT_FALSE(removed);
  EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
#ifdef _WIN32
  // Windows refuses to delete the folder as an access problem.
  EXPECT_EQ(removed.error(), "Access denied (os error 5)");
#else
  EXPECT_EQ(removed.error(), "Directory not empty (os error 39)");
#endif
}

}  // namespace
}  // namespace tallowmere
