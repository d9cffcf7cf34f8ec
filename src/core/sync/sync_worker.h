// The sync worker: every 2 seconds it runs discovery and publishes it in the status record, and
// while a session is live it keeps the flag fresh and uploads each new version of the snapshot
// document, woken by a watch on the folder as soon as the game writes one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/bridge/discovery.h"
#include "core/net/digest.h"
#include "core/net/http.h"
#include "core/sync/game_follower.h"

namespace tallowmere {

inline constexpr Millis SYNC_CYCLE_PAUSE{2000};
// A new snapshot is read once its size and last-write time have held still this long.
inline constexpr Millis SNAPSHOT_QUIET{100};
// A file still changing after this many quiet periods is left for its next change or cycle.
inline constexpr int SNAPSHOT_SETTLE_LIMIT = 20;
// Where the folder cannot be watched, a live session looks at the snapshot this often.
inline constexpr Millis SNAPSHOT_POLL{250};
// After a failed upload, the same file is tried again this long after, while the session is live:
// the web app catches up after an outage even when the party stands still.
inline constexpr Millis SNAPSHOT_RETRY_PAUSE{30'000};
inline constexpr const char* SNAPSHOT_FILE_NAME = "divod-avuvuviv.json";
// Far above the few megabytes of the largest party; a larger file is reported, not uploaded.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 64 * MiB;

// A snapshot document made ready to upload: its SHA-256 digest and its gzip-compressed bytes.
struct PreparedSnapshot {
  Digest digest;
  std::string gzip_body;
};

// The digest and the compression of `document`, taken side by side on two threads: together they
// take little longer than the compression alone. The compression is thrown away when the digest
// shows a version already uploaded, which is rare: the game rewrites the file only when the
// document changes.
PreparedSnapshot prepare_snapshot(std::string_view document);

// What the worker keeps from cycle to cycle; nobody else touches it.
struct SyncWorker {
  std::unique_ptr<HttpClient> client;
  ProcessTable processes;
  std::uint32_t cycle = 0;
  std::optional<std::int64_t> remembered_mtime;
  std::optional<Digest> uploaded_digest;
  // AppState::sessions_started() when the worker last looked.
  std::uint64_t session = 0;
  // When the remembered version, whose upload failed, is tried again.
  std::optional<MonoTime> retry_at;
  // The snapshot as last read; its storage is reused by the next read.
  std::string snapshot_bytes;
  // Sessions that follow the game (autoSession).
  GameFollower follower;
};

// A worker with a client from the application's factory. Discovery lists the platform's processes
// unless a test gives its own table.
SyncWorker make_sync_worker(const AppHandle& app, ProcessTable processes = ProcessTable());

// One cycle: discovery, status, a session that follows the game, flag refresh, snapshot check,
// status event.
void sync_cycle(SyncWorker& worker, const AppHandle& app, std::stop_token stop);

// Between two cycles, when the snapshot may have changed: while live, the snapshot check alone,
// and a status event when it changed the status.
void snapshot_step(SyncWorker& worker, const AppHandle& app, std::stop_token stop);

// Runs a cycle at once, then until `stop` is requested: while live with a folder known, sleeps on
// a watch of the snapshot file, runs snapshot_step at each change and a cycle once `cycle_pause`
// has passed since the last; otherwise pauses `cycle_pause` between cycles.
void run_sync_worker(const AppHandle& app, std::stop_token stop,
                     Millis cycle_pause = SYNC_CYCLE_PAUSE);

}  // namespace tallowmere
