/*
 * Writes the program's log through one background thread and works out what goes into it. A line
 * passes through write, which repairs its UTF-8 and masks the known secrets on the caller's
 * thread, then through spdlog's queue to FileSink and the rotating file. flush counts requests on
 * the caller's side and waits until the sink has counted as many. The free functions turn changes
 * of settings and status into lines, list the spellings of a secret to mask, and read the last
 * lines back from the files.
 */
#include "core/app/log.h"

// spdlog is header-only where the build has no compiled copy (the mingw build); file names are
// wide there, so a user name outside the ANSI code page still finds its folder.
#ifdef _WIN32
#define SPDLOG_WCHAR_FILENAMES
#endif
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <utility>

#include "platform/platform.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

// Hands every line to the rotating file and tells a waiting flush() when the writer thread has
// reached its flush request.
class FileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file)
      : file_(std::move(file)) {}

  // False when the limit passes first. The test is "at least", because flushes asked for later may
  // already have run by the time the waiter wakes.
  bool wait_flushed(std::uint64_t target, std::chrono::milliseconds limit) {
    std::unique_lock lock(count_mutex_);
    return changed_.wait_for(lock, limit, [&] { return flushed_ >= target; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { file_->log(msg); }
  // The file formats the lines, so the logger's pattern goes to it.
  void set_pattern_(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }
  // Runs on the writer thread. The count rises after the file's own flush, so a waiter that sees
  // it knows the lines before it were handed to the file.
  void flush_() override {
    file_->flush();
    {
      std::lock_guard lock(count_mutex_);
      ++flushed_;
    }
    changed_.notify_all();
  }

 private:
  // The single-threaded kind is enough: base_sink holds its own mutex around each call that
  // reaches the file.
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file_;
  std::mutex count_mutex_;
  std::condition_variable changed_;
  std::uint64_t flushed_ = 0;
};

spdlog::filename_t file_name(const fs::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  return path.string();
#endif
}

}  // namespace

struct Log::Impl {
  // The async logger refers to its pool only weakly, so this pointer is what keeps the writer
  // thread alive.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<FileSink> sink;
  // Null when the log could not be opened; write, flush and the destructor then do nothing.
  std::shared_ptr<spdlog::async_logger> logger;
  std::mutex flush_mutex;
  // Flushes asked of the writer so far: one per warning (flush_on) and one per flush().
  std::uint64_t flush_requests = 0;  // under flush_mutex
};

fs::path default_log_dir() {
  return platform::local_state_dir().value_or(platform::temp_dir()) / "tallowmere" / "logs";
}

Log::Log(const fs::path& dir) : impl_(std::make_unique<Impl>()), dir_(dir) {
  std::error_code ec;
  switch (platform::prepare_private_dir(dir, ec)) {
    case platform::PrivateDir::Ready:
      break;
    case platform::PrivateDir::OtherOwner:
      error_ = "the log folder " + path_to_text(dir) + " belongs to another user";
      return;
    case platform::PrivateDir::Failed:
      error_ = os_error_text(ec);
      return;
  }
  try {
    // spdlog counts the rotated files apart from the current one, so LOG_FILES - 1 leaves
    // LOG_FILES in all, the number last_log_lines looks through.
    auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
        file_name(file()), LOG_FILE_BYTES, LOG_FILES - 1);
    impl_->sink = std::make_shared<FileSink>(std::move(rotating));
    // One writer thread; when the disk falls behind, the oldest queued lines give way rather
    // than a worker waiting.
    impl_->pool = std::make_shared<spdlog::details::thread_pool>(LOG_QUEUE_LINES, 1);
    impl_->logger = std::make_shared<spdlog::async_logger>(
        "tallowmere", impl_->sink, impl_->pool, spdlog::async_overflow_policy::overrun_oldest);
    impl_->logger->set_pattern("%Y-%m-%d %H:%M:%S.%eZ %-7l %v", spdlog::pattern_time_type::utc);
    impl_->logger->set_level(spdlog::level::info);
    impl_->logger->flush_on(spdlog::level::warn);
    // By default spdlog reports its own failures on stderr; this drops them.
    impl_->logger->set_error_handler([](const std::string&) {});
  } catch (const std::exception& e) {
    error_ = e.what();
    impl_->logger.reset();
    impl_->pool.reset();
  }
}

Log::~Log() {
  if (!impl_->logger) return;
  impl_->logger->flush();
  impl_->logger.reset();
  impl_->pool.reset();  // the writer thread empties the queue, then ends
}

void Log::set_secret(const std::string& sync_code) {
  std::lock_guard lock(secret_mutex_);
  // Forms are added and not exchanged, so a code that was replaced stays masked in later lines.
  for (auto& form : secret_forms(sync_code)) {
    if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) {
      secrets_.push_back(form);
    }
  }
}

void Log::write(Level level, std::string_view line) {
  if (!impl_->logger) return;
  std::string text = to_valid_utf8(line);
  {
    std::lock_guard lock(secret_mutex_);
    text = scrub(std::move(text), secrets_);
  }
  if (level == Level::Warning) {
    std::lock_guard lock(impl_->flush_mutex);
    // Counted before the line is queued, since flush_on makes the writer flush after a warning.
    // With 3 flushes counted, a warning makes it 4 and a flush() after it waits for 5; left
    // uncounted, the warning's own flush could end that wait too early.
    ++impl_->flush_requests;
  }
  // The text goes in as an argument, so braces in it are not read as a format.
  impl_->logger->log(level == Level::Warning ? spdlog::level::warn : spdlog::level::info, "{}",
                     text);
}

void Log::flush() {
  if (!impl_->logger) return;
  std::uint64_t target;
  {
    std::lock_guard lock(impl_->flush_mutex);
    // The writer takes requests in order: once it has done as many flushes as were asked for
    // until now, ours has run and every line before it is in the file.
    target = ++impl_->flush_requests;
  }
  impl_->logger->flush();
  // The wait is bounded so that a stuck disk cannot hold the caller for good; the result is
  // ignored.
  impl_->sink->wait_flushed(target, std::chrono::seconds(2));
}

std::string scrub(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on behind the three asterisks just written, or a secret of "*" would be
    // found in its own mask forever. With "abcd" in "x=abcd;abcd", the hit at 2 gives "x=***;abcd"
    // and the search resumes at 5.
    for (std::size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + 3)) {
      line.replace(at, secret.size(), "***");
    }
  }
  return line;
}

// Lists the code as typed and trimmed, each also as it looks inside a JSON string and
// percent-encoded. For "a/b+" the JSON form is the same and is dropped, which leaves "a%2Fb%2B"
// and "a/b+". An empty code gives no forms.
std::vector<std::string> secret_forms(const std::string& sync_code) {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  add(sync_code);
  const std::string trimmed = trim_unicode(sync_code);
  add(trimmed);
  for (const std::string& code : {sync_code, trimmed}) {
    std::string json = Json(code).dump(-1, ' ', true, Json::error_handler_t::replace);
    // Cuts off the quotes that dump puts around a string.
    add(json.substr(1, json.size() - 2));
    std::string percent;
    for (unsigned char c : code) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        percent += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the closing zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        percent += hex;
      }
    }
    add(percent);
  }
  // Longer forms first, so that a shorter one inside a longer is not replaced half-way.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::vector<std::string> config_changes(const Config& before, const Config& after) {
  std::vector<std::string> lines;
  auto text = [&](const char* key, const std::string& a, const std::string& b) {
    if (a != b) lines.push_back(std::string("setting ") + key + ": " + Json(b).dump());
  };
  // User info is removed before the comparison, so it never reaches the log and a change in it
  // alone gives no line.
  text("apiBase", url_without_userinfo(before.api_base), url_without_userinfo(after.api_base));
  if (before.sync_code != after.sync_code) {
    const bool had = !trim_unicode(before.sync_code).empty();
    const bool has = !trim_unicode(after.sync_code).empty();
    // Says only what happened to the code, never its value.
    lines.push_back(!has  ? "setting syncCode: cleared"
                    : had ? "setting syncCode: changed"
                          : "setting syncCode: set");
  }
  text("seDirOverride", before.se_dir_override, after.se_dir_override);
  text("syncPreset", before.sync_preset, after.sync_preset);
  auto flag = [&](const char* key, bool a, bool b) {
    if (a != b) lines.push_back(std::string("setting ") + key + ": " + (b ? "on" : "off"));
  };
  flag("closeToTray", before.close_to_tray, after.close_to_tray);
  flag("startAtLogin", before.start_at_login, after.start_at_login);
  flag("autoSession", before.auto_session, after.auto_session);
  return lines;
}

// make_app's observer picks the log level by how these lines begin, so "error:" and "injector "
// must stay in step with it.
std::vector<std::string> status_changes(const StatusSnapshot& before, const StatusSnapshot& after) {
  std::vector<std::string> lines;
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? Json(*v).dump() : std::string("none");
  };
  if (before.game_detected != after.game_detected) {
    lines.push_back(after.game_detected ? "game detected" : "game no longer running");
  }
  if (before.se_dir != after.se_dir) {
    lines.push_back("Script Extender folder: " + optional_text(after.se_dir));
  }
  if (before.game_bin_dir != after.game_bin_dir) {
    lines.push_back("game folder: " + optional_text(after.game_bin_dir));
  }
  if (before.session_phase != after.session_phase) {
    lines.push_back("session " + after.session_phase);
  }
  if (before.injector_status != after.injector_status ||
      before.injector_message != after.injector_message) {
    lines.push_back("injector " + (after.injector_status.empty() ? "idle" : after.injector_status) +
                    (after.injector_message ? ": " + *after.injector_message : std::string()));
  }
  if (before.last_error != after.last_error) {
    lines.push_back(after.last_error ? "error: " + *after.last_error : "error cleared");
  }
  return lines;
}

std::vector<std::string> last_log_lines(const fs::path& dir, std::size_t count) {
  std::deque<std::string> lines;
  // Newest file first; each older file's lines go in front of what was read.
  for (std::size_t i = 0; i < LOG_FILES && lines.size() < count; ++i) {
    fs::path file = dir / LOG_FILE_NAME;
    if (i > 0) file = dir / ("tallowmere." + std::to_string(i) + ".log");
    std::ifstream in(file, std::ios::binary);
    // A missing file ends the search, as rotation numbers the older files without gaps.
    if (!in) break;
    std::vector<std::string> these;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      these.push_back(std::move(line));
    }
    // Takes each file's lines from its end until the count is reached. For 200 lines with 150 in
    // the newest file, the last 50 of the next one go in front, and the result still runs from
    // oldest to newest.
    for (auto it = these.rbegin(); it != these.rend() && lines.size() < count; ++it) {
      lines.push_front(std::move(*it));
    }
  }
  return {lines.begin(), lines.end()};
}

std::string system_description() {
  return std::string("Tallowmere ") + TALLOWMERE_VERSION + " on " + platform::system_name();
}

}  // namespace tallowmere
