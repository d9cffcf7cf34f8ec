#include "core/sync/live_streamer.h"

#include <stop_token>

#include "core/net/digest.h"
#include "core/sync/ingest.h"
#include "core/sync/session.h"
#include "platform/platform.h"
#include "protocol/json.h"

namespace tallowmere {

LiveStreamer make_live_streamer(const AppHandle& app) {
  LiveStreamer streamer;
  streamer.client = app.http_factory();
  return streamer;
}

namespace {

using Woken = platform::FolderWatch::Woken;

// Sends the file when it holds a new, complete version.
void relay_new_version(LiveStreamer& s, const Config& config, const fs::path& path) {
  auto mtime = last_write_ticks(path);
  if (!mtime || mtime == s.remembered_mtime) return;
  auto bytes = read_file(path, MAX_LIVE_BYTES);
  if (!bytes || bytes->empty()) return;
  // The game writes the file at any moment; a torn read is not one JSON value and waits for the
  // next cycle.
  if (!is_single_json_value(*bytes)) return;
  s.remembered_mtime = mtime;
  auto digest = sha256(*bytes);
  if (s.accepted_digest == digest) return;

  switch (upload_live(*s.client, config.api_base, config.sync_code, *bytes)) {
    case LiveOutcome::Accepted:
      s.accepted_digest = digest;
      break;
    case LiveOutcome::Unauthorized:
    case LiveOutcome::Unavailable:
      s.stopped = true;
      break;
    case LiveOutcome::Failed:
      break;
  }
}

}  // namespace

std::optional<fs::path> live_cycle(LiveStreamer& s, const AppHandle& app) {
  if (app.state->phase() != SessionPhase::Live) {
    s.accepted_digest.reset();
    s.remembered_mtime.reset();
    s.live_seen = false;
    return std::nullopt;
  }
  const std::uint64_t period = app.state->live_periods();
  if (!s.live_seen || period != s.live_period) {
    s.live_seen = true;
    s.live_period = period;
    s.stopped = false;
    s.accepted_digest.reset();
    s.remembered_mtime.reset();
  } else if (s.stopped) {
    return std::nullopt;
  }
  Config config = app.state->config();
  if (!preset_streams_positions(config.sync_preset)) return std::nullopt;
  auto dir = app.state->discovery().se_dir;
  if (!dir) return std::nullopt;

  relay_new_version(s, config, *dir / LIVE_FILE_NAME);
  if (s.stopped) return std::nullopt;
  return dir;
}

void run_live_streamer(const AppHandle& app, std::stop_token stop) {
  LiveStreamer streamer = make_live_streamer(app);
  platform::FolderWatch changes;
  std::stop_callback wake_on_stop(stop, [&] { changes.wake(); });
  app.state->set_phase_listener([&] { changes.wake(); });
  struct ListenerOff {
    AppState& state;
    ~ListenerOff() { state.set_phase_listener(nullptr); }
  } listener_off{*app.state};
  // Between two cycles only the live file, the phase, the folder or the settings can change. The
  // first two wake the streamer, never sooner than LIVE_CYCLE_PAUSE after its last cycle; the
  // others are looked at after LIVE_IDLE_LIMIT, the pace at which the sync worker finds the
  // folder. Where the folder cannot be watched, the cycle runs every LIVE_CYCLE_PAUSE.
  auto dir = live_cycle(streamer, app);
  while (!stop.stop_requested()) {
    if (!dir) changes.unwatch();
    const bool watched = !dir || changes.watch(*dir, LIVE_FILE_NAME);
    // After the idle limit the last cycle is long past: no pause is due.
    const bool pause = !watched || changes.wait(LIVE_IDLE_LIMIT) != Woken::Limit;
    if (pause && !app.clock->sleep_for(LIVE_CYCLE_PAUSE, stop)) break;
    if (stop.stop_requested()) break;
    dir = live_cycle(streamer, app);
  }
}

}  // namespace tallowmere
