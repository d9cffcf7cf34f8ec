/*
 * Implements the real clock and the worker loop on top of it, which ends at the first sleep that
 * reports a stop.
 */
#include "core/app/clock.h"

#include <condition_variable>
#include <mutex>

namespace tallowmere {

MonoTime SystemClock::now() {
  return std::chrono::steady_clock::now();
}

bool SystemClock::sleep_for(Millis d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so the wait returns false on timeout and stop alike; stop_requested
  // tells them apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void run_cycles(Clock& clock, Millis pause, std::stop_token stop,
                const std::function<void()>& cycle, FirstCycle first) {
  if (first == FirstCycle::AtOnce && !stop.stop_requested()) cycle();
  while (clock.sleep_for(pause, stop)) cycle();
}

}  // namespace tallowmere
