#include "core/sync/sync_worker.h"

#include <future>
#include <system_error>
#include <utility>
#include <variant>

#include "core/net/digest.h"
#include "core/net/gzip.h"
#include "core/sync/ingest.h"
#include "core/sync/session.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

std::string upload_error_message(const UploadError& e) {
  switch (e.kind) {
    case UploadError::Kind::Unauthorized:
      return "sync code rejected — check it and restart the session";
    case UploadError::Kind::Rejected:
      return "snapshot rejected: " + e.message;
    case UploadError::Kind::Failed:
      break;
  }
  return "upload failed: " + e.message;
}

void check_snapshot(SyncWorker& w, const AppHandle& app, const Config& config, const fs::path& path,
                    std::stop_token stop) {
  auto mtime = last_write_ticks(path);
  if (!mtime) return;
  const bool retry = w.retry_at && app.clock->now() >= *w.retry_at;
  if (mtime == w.remembered_mtime && !retry) return;
  // Remembered before reading: a version that fails below waits for a rewrite or its retry.
  w.remembered_mtime = mtime;
  w.retry_at.reset();
  if (!app.clock->sleep_for(SNAPSHOT_SETTLE, stop)) return;
  std::string& bytes = w.snapshot_bytes;
  auto read = read_file_into(path, MAX_SNAPSHOT_BYTES, bytes);
  if (!read && read.error() == too_large(MAX_SNAPSHOT_BYTES)) {
    std::string message =
        std::string("snapshot not uploaded: ") + SNAPSHOT_FILE_NAME + " is " + read.error();
    app.state->update_status(Emit::No, [&](StatusSnapshot& s) { s.last_error = message; });
    return;
  }
  if (!read || bytes.empty()) return;
  const PreparedSnapshot snapshot = prepare_snapshot(bytes);
  if (w.uploaded_digest == snapshot.digest) return;

  auto outcome = upload_snapshot(*w.client, *app.clock, stop, config.api_base, config.sync_code,
                                 snapshot.gzip_body);
  if (stop.stop_requested()) return;
  if (auto* summary = std::get_if<IngestSummary>(&outcome)) {
    w.uploaded_digest = snapshot.digest;
    app.state->update_status(Emit::No, [&](StatusSnapshot& s) {
      s.last_seq = summary->seq;
      s.last_sync_at = summary->captured_at;
      s.last_error.reset();
    });
  } else {
    const UploadError& error = std::get<UploadError>(outcome);
    // An outage passes; a refused code or document stays refused until something changes.
    if (error.kind == UploadError::Kind::Failed)
      w.retry_at = app.clock->now() + SNAPSHOT_RETRY_PAUSE;
    // The web app's answer may be a whole page; the status shows one line of it.
    std::string message = one_line(upload_error_message(error));
    app.state->update_status(Emit::No, [&](StatusSnapshot& s) { s.last_error = message; });
  }
}

}  // namespace

PreparedSnapshot prepare_snapshot(std::string_view document) {
  std::future<Digest> digest;
  try {
    digest = std::async(std::launch::async, [document] { return sha256(document); });
  } catch (const std::system_error&) {
    // The system has no thread to give: one after the other on this one.
    return {sha256(document), gzip_compress(document)};
  }
  std::string gzip_body = gzip_compress(document);
  return {digest.get(), std::move(gzip_body)};
}

SyncWorker make_sync_worker(const AppHandle& app, ProcessTable processes) {
  SyncWorker worker;
  worker.client = app.http_factory();
  worker.processes = std::move(processes);
  return worker;
}

void sync_cycle(SyncWorker& w, const AppHandle& app, std::stop_token stop) {
  ++w.cycle;
  Config config = app.state->config();
  Discovery found = discover(w.processes, config.se_dir_override);
  std::optional<fs::path> snapshot_path;
  if (found.se_dir) snapshot_path = *found.se_dir / SNAPSHOT_FILE_NAME;
  bool snapshot_present = snapshot_path && is_plain_file(*snapshot_path);
  SessionPhase phase = app.state->phase();

  app.state->publish_discovery(found, Emit::No, [&](StatusSnapshot& s) {
    s.snapshot_file_present = snapshot_present;
    if (phase != SessionPhase::Idle && !found.se_dir) {
      s.last_error = "Script Extender folder disappeared";
    }
  });

  // With autoSession, the session starts and ends with the game, as the player's commands do.
  const bool can_start = found.se_dir && !trim_unicode(config.sync_code).empty();
  switch (w.follower.step({config.auto_session, found.game_detected, can_start, phase})) {
    case GameFollower::Action::Start:
      if (Result<void> started = session::start(app); started) {
        log_info(app, "session started with the game");
      } else {
        log_warning(app, "couldn't start the session with the game: " + started.error());
      }
      phase = app.state->phase();
      break;
    case GameFollower::Action::Stop:
      session::stop(app);
      log_info(app, "session ended with the game");
      phase = app.state->phase();
      break;
    case GameFollower::Action::None:
      break;
  }

  // A Stop and Start between two cycles is a new session all the same.
  const std::uint64_t session = app.state->sessions_started();
  if (phase == SessionPhase::Idle || session != w.session) {
    w.session = session;
    w.remembered_mtime.reset();
    w.uploaded_digest.reset();
    w.retry_at.reset();
  }
  if (phase == SessionPhase::Live && found.se_dir) {
    session::refresh_flag(app, w.cycle);
    check_snapshot(w, app, config, *snapshot_path, stop);
  }

  app.state->emit_status();
}

void run_sync_worker(const AppHandle& app, std::stop_token stop) {
  SyncWorker worker = make_sync_worker(app);
  // The first discovery at once: the window shows what it found as soon as the page asks.
  run_cycles(
      *app.clock, SYNC_CYCLE_PAUSE, stop, [&] { sync_cycle(worker, app, stop); },
      FirstCycle::AtOnce);
}

}  // namespace tallowmere
