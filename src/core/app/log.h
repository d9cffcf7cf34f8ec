// The program's log: a rotating file the player can send us, written on a thread of its own so a
// slow disk never holds a worker. The sync code never reaches it: every line is scrubbed of the
// code in force before it is queued.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/settings.h"
#include "core/app/state.h"
#include "protocol/fs.h"

namespace tallowmere {

inline constexpr std::size_t LOG_FILE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t LOG_FILES = 5;  // the file in use and four older ones
// Lines the writer thread may have waiting. Each slot is some 400 bytes, made when the log opens:
// the agent writes a few lines a minute, and a burst past this many loses its oldest lines.
inline constexpr std::size_t LOG_QUEUE_LINES = 512;
inline constexpr const char* LOG_FILE_NAME = "tallowmere.log";

// "tallowmere/logs" under the local state folder ($XDG_STATE_HOME or ~/.local/state;
// %LOCALAPPDATA%), or under the temporary folder when that cannot be determined.
fs::path default_log_dir();

class Log {
 public:
  enum class Level { Info, Warning };

  // A log writing into `dir` (created readable by its owner only). When the folder or the file
  // cannot be made, the log writes nothing and error() says why.
  explicit Log(const fs::path& dir);
  ~Log();  // writes what is queued
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path file() const { return dir_ / LOG_FILE_NAME; }
  const std::optional<std::string>& error() const { return error_; }

  // The code to keep out of every later line, in every form it travels in.
  void set_secret(const std::string& sync_code);
  void write(Level level, std::string_view line);
  void info(std::string_view line) { write(Level::Info, line); }
  void warn(std::string_view line) { write(Level::Warning, line); }
  // Waits until every line queued so far is in the file.
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  fs::path dir_;
  std::optional<std::string> error_;
  std::mutex secret_mutex_;
  std::vector<std::string> secrets_;  // under secret_mutex_
};

// `line` with every occurrence of each secret replaced by "***".
std::string scrub(std::string line, const std::vector<std::string>& secrets);
// The forms a sync code travels in: as typed, trimmed, JSON-escaped and percent-encoded.
std::vector<std::string> secret_forms(const std::string& sync_code);

// The lines that say what changed in the settings; the sync code only as set, changed or cleared.
std::vector<std::string> config_changes(const Config& before, const Config& after);

// The lines that say what changed in the status, for the log: each change once, not the
// record of every cycle (upload counters are left out).
std::vector<std::string> status_changes(const StatusSnapshot& before, const StatusSnapshot& after);

// The last `count` lines of the log: the older files first when the newest holds fewer.
std::vector<std::string> last_log_lines(const fs::path& dir, std::size_t count);

// "0.1.0 on Linux 6.1.0 x86_64" and the like.
std::string system_description();

}  // namespace tallowmere
