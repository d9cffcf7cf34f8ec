/*
 * Uploads the live file while the session is in its live phase, one attempt per cycle at most.
 * Each cycle passes through gates from cheap to costly: phase, preset, write time, content check,
 * digest. LiveStreamer carries the write time, digest and stop flag between cycles.
 */
#include "core/live_streamer.h"

#include "core/digest.h"
#include "core/ingest.h"
#include "core/json.h"

namespace tallowmere {

LiveStreamer make_live_streamer(const AppHandle& app) {
  LiveStreamer streamer;
  streamer.client = app.http_factory();
  return streamer;
}

void live_cycle(LiveStreamer& s, const AppHandle& app) {
  if (app.state->phase() != SessionPhase::Live) {
    s.accepted_digest.reset();
    s.remembered_mtime.reset();
    s.live_seen = false;
    return;
  }
  const std::uint64_t period = app.state->live_periods();
  // The period number reveals a live phase that ended and restarted between two cycles. A new
  // period also lifts an earlier stop.
  if (!s.live_seen || period != s.live_period) {
    s.live_seen = true;
    s.live_period = period;
    s.stopped = false;
    s.accepted_digest.reset();
    s.remembered_mtime.reset();
  } else if (s.stopped) {
    return;
  }
  Config config = app.state->config();
  if (config.sync_preset == "relaxed") return;
  auto se_dir = app.state->status().se_dir;
  if (!se_dir) return;

  fs::path path = path_from_text(*se_dir) / LIVE_FILE_NAME;
  auto mtime = last_write_ticks(path);
  if (!mtime || mtime == s.remembered_mtime) return;
  auto bytes = read_file(path, MAX_LIVE_BYTES);
  if (!bytes || bytes->empty()) return;
  // The game writes the file at any moment; a torn read is not one JSON value and waits for the
  // next cycle.
  if (!is_single_json_value(*bytes)) return;
  // Set only after a complete read, so a torn file is tried again at the same write time.
  s.remembered_mtime = mtime;
  auto digest = sha256(*bytes);
  // A file rewritten with the same content has a new write time but is not sent twice.
  if (s.accepted_digest == digest) return;

  switch (upload_live(*s.client, config.api_base, config.sync_code, *bytes)) {
    case LiveOutcome::Accepted:
      s.accepted_digest = digest;
      break;
    case LiveOutcome::Unauthorized:
    case LiveOutcome::Unavailable:
      s.stopped = true;
      break;
    // The digest stays unset, so the same content may go out again once the file has a new write
    // time.
    case LiveOutcome::Failed:
      break;
  }
}

void run_live_streamer(const AppHandle& app, std::stop_token stop) {
  LiveStreamer streamer = make_live_streamer(app);
  run_cycles(*app.clock, LIVE_CYCLE_PAUSE, stop, [&] { live_cycle(streamer, app); });
}

}  // namespace tallowmere
