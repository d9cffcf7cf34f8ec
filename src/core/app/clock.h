// Time for the workers. Every wait and every reading of the monotonic clock goes through Clock, so
// tests can drive worker cycles and retry schedules without waiting in real time.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace tallowmere {

using Millis = std::chrono::milliseconds;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
  // Waits `d`, or less when `stop` is requested. Returns false when stopped.
  virtual bool sleep_for(Millis d, std::stop_token stop) = 0;
};

// The real clock; the waits end early when a stop is requested.
class SystemClock final : public Clock {
 public:
  MonoTime now() override;
  bool sleep_for(Millis d, std::stop_token stop) override;
};

enum class FirstCycle { AfterPause, AtOnce };

// A worker's loop: waits `pause`, runs one `cycle`, and again, until `stop` is requested; with
// `AtOnce` the first cycle runs before the first pause. A stop during a pause ends the loop without
// another cycle.
void run_cycles(Clock& clock, Millis pause, std::stop_token stop,
                const std::function<void()>& cycle, FirstCycle first = FirstCycle::AfterPause);

}  // namespace tallowmere
