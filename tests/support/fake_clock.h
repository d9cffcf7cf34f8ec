// A clock whose waits return at once and advance its time, so worker cycles and retry schedules
// run in microseconds. It records every wait.
#pragma once

#include <mutex>
#include <vector>

#include "core/app/clock.h"

namespace tallowmere::test {

class FakeClock final : public Clock {
 public:
  MonoTime now() override {
    std::lock_guard lock(m_);
    return now_;
  }
  bool sleep_for(Millis d, std::stop_token stop) override {
    std::lock_guard lock(m_);
    sleeps_.push_back(d);
    now_ += d;
    return !stop.stop_requested();
  }
  void advance(Millis d) {
    std::lock_guard lock(m_);
    now_ += d;
  }
  std::vector<Millis> sleeps() {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  std::mutex m_;
  MonoTime now_{};
  std::vector<Millis> sleeps_;
};

}  // namespace tallowmere::test
