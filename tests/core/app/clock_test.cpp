/*
 * Runs run_cycles on a fake clock, noting when each cycle ran and which pauses the clock was asked
 * for, so the timing is checked exactly. SystemClock is then checked in real time, with waits that
 * run out, are stopped midway or start already stopped.
 */
#include "core/app/clock.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tallowmere {
namespace {

TEST(RunCyclesTest, PausesBeforeEachCycleUntilStopped) {
  constexpr Millis pause{250};
  struct Case {
    FirstCycle first;
    int wanted;
  };
  const Case cases[] = {{FirstCycle::AfterPause, 0}, {FirstCycle::AfterPause, 1},
                        {FirstCycle::AfterPause, 4}, {FirstCycle::AtOnce, 0},
                        {FirstCycle::AtOnce, 1},     {FirstCycle::AtOnce, 4}};
  for (const auto& [first, wanted] : cases) {
    const bool at_once = first == FirstCycle::AtOnce;
    SCOPED_TRACE(testing::Message() << wanted << (at_once ? " at once" : " after a pause"));
    test::FakeClock clock;
    const MonoTime start = clock.now();
    std::stop_source stop;
    // Zero cycles need the stop up front: the callback, which asks for it otherwise, must not run
    // at all.
    if (wanted == 0) stop.request_stop();
    std::vector<MonoTime> cycle_times;
    run_cycles(
        clock, pause, stop.get_token(),
        [&] {
          cycle_times.push_back(clock.now());
          if (static_cast<int>(cycle_times.size()) == wanted) stop.request_stop();
        },
        first);
    ASSERT_EQ(cycle_times.size(), static_cast<std::size_t>(wanted));
    // For four cycles the times are 0, 250, 500 and 750 ms at once, or 250 to 1000 ms after a
    // pause.
    const int offset = at_once ? 0 : 1;
    for (int i = 0; i < wanted; ++i) EXPECT_EQ(cycle_times[i], start + pause * (i + offset)) << i;
    // The pause that saw the stop ends the loop without another cycle; a stop before the start
    // runs none, not even the immediate one.
    const std::size_t pauses = at_once ? (wanted == 0 ? 1 : wanted) : wanted + 1;
    EXPECT_EQ(clock.sleeps(), std::vector<Millis>(pauses, pause));
  }
}

using namespace std::chrono_literals;

TEST(SystemClockTest, WaitsEndByThemselvesOrAtAStop) {
  SystemClock clock;
  std::stop_source running;
  const MonoTime before = clock.now();
  EXPECT_TRUE(clock.sleep_for(30ms, running.get_token())) << "a wait that runs out";
  EXPECT_GE(clock.now() - before, 30ms);

  std::stop_source stopping;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stopping.request_stop();
  });
  // The long wait must return false soon after the stop at 50 ms. stopper is declared after
  // stopping, so it is joined before its stop source goes.
  EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), stopping.get_token())) << "stopped early";

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
}

}  // namespace
}  // namespace tallowmere
