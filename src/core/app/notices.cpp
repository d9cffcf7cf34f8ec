#include "core/app/notices.h"

namespace tallowmere {

namespace {

// The sync worker's texts (sync_worker.cpp) for a refused code and an outage.
constexpr std::string_view REFUSED_ERROR = "sync code rejected";
constexpr std::string_view UPLOAD_FAILED_ERROR = "upload failed: ";

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

bool injector_failing(const StatusSnapshot& s) {
  return s.injector_status == "error" || s.injector_status == "debugger-unreachable";
}

}  // namespace

TrayState tray_state(const StatusSnapshot& s) {
  if (s.session_phase == "live" && s.last_error) return TrayState::Failing;
  if (s.game_detected && injector_failing(s)) return TrayState::Failing;
  if (s.session_phase == "live") return TrayState::Live;
  if (s.session_phase == "paused") return TrayState::Paused;
  return TrayState::Idle;
}

std::string session_line(const StatusSnapshot& s,
                         const std::function<std::string(const std::string&)>& local_time) {
  if (s.session_phase == "live") {
    if (s.last_seq && *s.last_seq != 0) {
      return "Syncing — seq " + std::to_string(*s.last_seq) + ", last upload " +
             local_time(s.last_sync_at.value_or(""));
    }
    return "Session active — waiting for the first snapshot…";
  }
  if (s.session_phase == "paused") return "Session paused — capture stopped";
  return "Session not started";
}

void NoticeTracker::end(Episode& e, bool recovered, bool window_in_front, Notice recovery,
                        std::vector<Notice>& out) {
  if (e.active && e.announced && recovered && !window_in_front) out.push_back(std::move(recovery));
  e = Episode{};
}

std::vector<Notice> NoticeTracker::observe(const StatusSnapshot& s, TimePoint now,
                                           bool window_in_front) {
  std::vector<Notice> out;
  // An upload the web app accepted since the last record: whatever failed before works again.
  const bool uploaded =
      seen_ && s.last_seq && (s.last_seq != last_seq_ || s.last_sync_at != last_sync_at_);
  seen_ = true;
  last_seq_ = s.last_seq;
  last_sync_at_ = s.last_sync_at;

  // An error left shown once the session ended or paused is no episode: nothing is being tried.
  const bool in_session = s.session_phase == "live";
  if (in_session && starts_with(s.last_error, REFUSED_ERROR)) {
    refused_.active = true;
    if (!refused_.announced && !window_in_front) {
      refused_.announced = true;
      out.push_back({Notice::Kind::Problem, "Sync code refused",
                     "The web app refused your sync code. Check it in Tallowmere."});
    }
  } else if (refused_.active && (uploaded || !in_session)) {
    end(refused_, uploaded, window_in_front,
        {Notice::Kind::Recovered, "Syncing again", "The web app accepted your sync code."}, out);
  }

  if (in_session && starts_with(s.last_error, UPLOAD_FAILED_ERROR)) {
    if (!uploads_failing_since_) uploads_failing_since_ = now;
    uploads_.active = true;
    if (!uploads_.announced && !window_in_front &&
        now - *uploads_failing_since_ >= UPLOADS_FAILING_NOTICE_AFTER) {
      uploads_.announced = true;
      out.push_back({Notice::Kind::Problem, "Uploads failing",
                     "Tallowmere hasn't reached the web app for two minutes. It keeps trying."});
    }
  } else if (uploads_.active && (uploaded || !in_session || s.last_error)) {
    // Another problem, or the end of the session, ends the outage as far as the player cares;
    // only an accepted upload is news worth a notice.
    end(uploads_, uploaded, window_in_front,
        {Notice::Kind::Recovered, "Uploads working again", "Tallowmere reached the web app."}, out);
    uploads_failing_since_.reset();
  }

  if (injector_failing(s)) {
    injector_.active = true;
    if (!injector_.announced && !window_in_front) {
      injector_.announced = true;
      out.push_back({Notice::Kind::Problem, "Capture mod not injected",
                     s.injector_message ? *s.injector_message
                                        : "Tallowmere couldn't reach the game's Lua debugger."});
    }
  } else if (injector_.active && s.injector_status != "connected") {
    // "connected" is the way back to "injected"; anything else (the game ended) closes the
    // episode without news.
    end(injector_, s.injector_status == "injected", window_in_front,
        {Notice::Kind::Recovered, "Capture mod injected", "Tallowmere is capturing your party."},
        out);
  }
  return out;
}

}  // namespace tallowmere
