// What the desktop's notifications say, and when: the sync code refused, uploads failing for two
// minutes, the injector failing — each once per episode, and once when it recovers — and only
// while the player is not looking at the window. The shell shows them; the decisions are here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/state.h"

namespace tallowmere {

inline constexpr std::chrono::minutes UPLOADS_FAILING_NOTICE_AFTER{2};

struct Notice {
  enum class Kind { Problem, Recovered };
  Kind kind = Kind::Problem;
  std::string title;
  std::string text;

  bool operator==(const Notice&) const = default;
};

// What the tray icon shows: failing wins while something the player relies on does not work.
enum class TrayState { Idle, Live, Paused, Failing };
TrayState tray_state(const StatusSnapshot& status);

// The page's session line, for the tray's tooltip; `local_time` turns lastSyncAt into the local
// time of day.
std::string session_line(const StatusSnapshot& status,
                         const std::function<std::string(const std::string&)>& local_time);

class NoticeTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Looks at a status record as it goes out. `window_in_front`: the player sees the page, which
  // says all this already; a problem still under way when the window goes away is announced then.
  std::vector<Notice> observe(const StatusSnapshot& status, TimePoint now, bool window_in_front);

 private:
  struct Episode {
    bool active = false;
    bool announced = false;
  };
  void end(Episode& e, bool recovered, bool window_in_front, Notice recovery,
           std::vector<Notice>& out);

  Episode refused_;
  Episode uploads_;
  std::optional<TimePoint> uploads_failing_since_;
  Episode injector_;
  std::optional<std::uint64_t> last_seq_;
  std::optional<std::string> last_sync_at_;
  bool seen_ = false;
};

}  // namespace tallowmere
