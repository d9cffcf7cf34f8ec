// The sync worker: every 2 seconds it runs discovery, publishes it in the status record, and while
// a session is live keeps the flag fresh and uploads each new version of the snapshot document.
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
inline constexpr Millis SNAPSHOT_SETTLE{400};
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

// Runs a cycle at once, then pauses and runs cycles until `stop` is requested.
void run_sync_worker(const AppHandle& app, std::stop_token stop);

}  // namespace tallowmere
