/*
 * Runs run_cycles() on a fake clock that records its sleeps, and checks when cycles run and how a
 * stop ends them.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <vector>

#include "support/fake_clock.h"

namespace tallowmere {
namespace {

TEST(RunCyclesTest, PausesBeforeEachCycleUntilStopped) {
  constexpr Millis pause{250};
  // With 0 the stop comes before the start, which still costs one pause but runs nothing. With 4
  // the cycles fall at 250, 500, 750 and 1000 ms, with five pauses.
  for (int wanted : {0, 1, 4}) {
    SCOPED_TRACE(wanted);
    test::FakeClock clock;
    const MonoTime start = clock.now();
    std::stop_source stop;
    if (wanted == 0) stop.request_stop();
    std::vector<MonoTime> cycle_times;
    run_cycles(clock, pause, stop.get_token(), [&] {
      cycle_times.push_back(clock.now());
      if (static_cast<int>(cycle_times.size()) == wanted) stop.request_stop();
    });
    ASSERT_EQ(cycle_times.size(), static_cast<std::size_t>(wanted));
    for (int i = 0; i < wanted; ++i) EXPECT_EQ(cycle_times[i], start + pause * (i + 1)) << i;
    // The pause that saw the stop ends the loop without another cycle.
    EXPECT_EQ(clock.sleeps(), std::vector<Millis>(wanted + 1, pause));
  }
}

}  // namespace
}  // namespace tallowmere
