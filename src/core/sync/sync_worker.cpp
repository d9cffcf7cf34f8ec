#include "core/sync/sync_worker.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>
#include <variant>

#include "core/net/digest.h"
#include "core/net/gzip.h"
#include "core/sync/ingest.h"
#include "core/sync/session.h"
#include "platform/platform.h"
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

// A file's last-write time and size: together they change while a writer is at work.
struct Stamp {
  std::int64_t ticks = 0;
  std::uintmax_t size = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  auto ticks = last_write_ticks(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ticks || ec) return std::nullopt;
  return Stamp{*ticks, size};
}

// Waits until the file has held still for SNAPSHOT_QUIET: the game truncates the file and then
// writes it, so a version is whole only once the writing has stopped. None when the file went
// away, kept changing for SNAPSHOT_SETTLE_LIMIT periods, or a stop came.
std::optional<Stamp> settle(Clock& clock, const fs::path& path, std::stop_token stop) {
  std::optional<Stamp> seen = stamp_of(path);
  for (int period = 0; seen && period < SNAPSHOT_SETTLE_LIMIT; ++period) {
    if (!clock.sleep_for(SNAPSHOT_QUIET, stop)) return std::nullopt;
    std::optional<Stamp> now = stamp_of(path);
    if (now == seen) return now;
    seen = now;
  }
  return std::nullopt;
}

// Returns whether it changed the status.
bool check_snapshot(SyncWorker& w, const AppHandle& app, const Config& config, const fs::path& path,
                    std::stop_token stop) {
  auto mtime = last_write_ticks(path);
  if (!mtime) return false;
  const bool retry = w.retry_at && app.clock->now() >= *w.retry_at;
  if (mtime == w.remembered_mtime && !retry) return false;
  // A file still being written, or gone, is looked at again at its next change or cycle.
  const std::optional<Stamp> settled = settle(*app.clock, path, stop);
  if (!settled) return false;
  // Remembered before reading: a version that fails below waits for a rewrite or its retry.
  w.remembered_mtime = settled->ticks;
  w.retry_at.reset();
  std::string& bytes = w.snapshot_bytes;
  auto read = read_file_into(path, MAX_SNAPSHOT_BYTES, bytes);
  if (!read && read.error() == too_large(MAX_SNAPSHOT_BYTES)) {
    std::string message =
        std::string("snapshot not uploaded: ") + SNAPSHOT_FILE_NAME + " is " + read.error();
    app.state->update_status(Emit::No, [&](StatusSnapshot& s) { s.last_error = message; });
    return true;
  }
  if (!read || bytes.empty()) return false;
  // A writer that began again while the file was read may have left half of its version in the
  // bytes: that version's own change brings the worker back to it.
  if (bytes.size() != settled->size || stamp_of(path) != settled) {
    w.remembered_mtime.reset();
    return false;
  }
  const PreparedSnapshot snapshot = prepare_snapshot(bytes);
  if (w.uploaded_digest == snapshot.digest) return false;

  auto outcome = upload_snapshot(*w.client, *app.clock, stop, config.api_base, config.sync_code,
                                 snapshot.gzip_body);
  if (stop.stop_requested()) return false;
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
  return true;
}

// Forgets what was sent in a session that has ended: the next one sends the file present.
void forget_ended_session(SyncWorker& w, const AppHandle& app, SessionPhase phase) {
  // A Stop and Start between two looks is a new session all the same.
  const std::uint64_t session = app.state->sessions_started();
  if (phase == SessionPhase::Idle || session != w.session) {
    w.session = session;
    w.remembered_mtime.reset();
    w.uploaded_digest.reset();
    w.retry_at.reset();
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

  forget_ended_session(w, app, phase);
  if (phase == SessionPhase::Live && found.se_dir) {
    session::refresh_flag(app, w.cycle);
    check_snapshot(w, app, config, *snapshot_path, stop);
  }

  app.state->emit_status();
}

void snapshot_step(SyncWorker& w, const AppHandle& app, std::stop_token stop) {
  const SessionPhase phase = app.state->phase();
  forget_ended_session(w, app, phase);
  if (phase != SessionPhase::Live) return;
  auto dir = app.state->discovery().se_dir;
  if (!dir) return;
  if (check_snapshot(w, app, app.state->config(), *dir / SNAPSHOT_FILE_NAME, stop)) {
    app.state->emit_status();
  }
}

void run_sync_worker(const AppHandle& app, std::stop_token stop, Millis cycle_pause) {
  SyncWorker worker = make_sync_worker(app);
  platform::FolderWatch changes;
  std::stop_callback wake_on_stop(stop, [&] { changes.wake(); });
  // The first discovery at once: the window shows what it found as soon as the page asks.
  if (!stop.stop_requested()) sync_cycle(worker, app, stop);
  MonoTime last_cycle = app.clock->now();
  while (!stop.stop_requested()) {
    // Only a live session looks at the snapshot between cycles; at rest the worker just pauses.
    std::optional<fs::path> dir;
    if (app.state->phase() == SessionPhase::Live) dir = app.state->discovery().se_dir;
    if (!dir) {
      changes.unwatch();
      if (!app.clock->sleep_for(cycle_pause, stop)) break;
      sync_cycle(worker, app, stop);
      last_cycle = app.clock->now();
      continue;
    }
    // Asleep until the snapshot changes or the next cycle is due; where the folder cannot be
    // watched, the snapshot's last-write time is looked at every SNAPSHOT_POLL.
    const bool watched = changes.watch(*dir, SNAPSHOT_FILE_NAME);
    const Millis due =
        std::max(Millis(0), std::chrono::ceil<Millis>(last_cycle + cycle_pause - app.clock->now()));
    const Millis limit = watched ? due : std::min(due, SNAPSHOT_POLL);
    const auto woken = changes.wait(limit);
    if (stop.stop_requested()) break;
    if (woken == platform::FolderWatch::Woken::Limit && limit == due) {
      sync_cycle(worker, app, stop);
      last_cycle = app.clock->now();
    } else if (woken != platform::FolderWatch::Woken::Wake) {
      snapshot_step(worker, app, stop);
    }
  }
}

}  // namespace tallowmere
