/*
 * Builds the flag's JSON text around a UTC timestamp and writes or deletes the file in the given
 * folder. write_live_flag reads the clock on each call, so the text moves on even when live_ms
 * stays the same; the formatting functions take the time as an argument and depend on nothing
 * else.
 */
#include "core/sync/flag.h"

#include <cstdio>

namespace tallowmere {

std::string format_flag_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
  // Unlike duration_cast, floor rounds down before 1970 too, so sub never goes negative: -0.5 s
  // gives secs -1 and sub 5'000'000.
  auto ticks = floor<Ticks>(t.time_since_epoch());
  auto secs = floor<seconds>(ticks);
  auto sub = (ticks - secs).count();  // 0 … 9'999'999

  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  hh_mm_ss hms{secs - days};

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (sub != 0) {
    // A sub of 5'000'000 is 500'000'000 ns and gives ".500"; 1'234'567 is 123'456'700 ns, which
    // neither test divides evenly, and gives ".123456700".
    long long nanos = sub * 100;
    if (nanos % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out += buf;
  }
  return out + "+00:00";
}

std::string live_flag_text(std::chrono::system_clock::time_point t, int live_ms) {
  // Joined without escaping, as the timestamp has no quote or backslash and the other values are
  // numbers.
  return "{\"v\":1,\"ts\":\"" + format_flag_timestamp(t) +
         "\",\"liveMs\":" + std::to_string(live_ms) +
         ",\"fullMs\":" + std::to_string(FULL_EXPORT_MS) + "}";
}

Result<void> write_live_flag(const fs::path& se_dir, int live_ms) {
  return write_file_atomic(se_dir / FLAG_FILE_NAME,
                           live_flag_text(std::chrono::system_clock::now(), live_ms));
}

Result<void> remove_live_flag(const fs::path& se_dir) {
  std::error_code ec;
  fs::remove(se_dir / FLAG_FILE_NAME, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec));
  return {};
}

}  // namespace tallowmere
