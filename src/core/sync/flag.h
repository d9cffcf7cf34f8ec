// "live-sync.flag": the agent's only channel to the capture mod. While the file exists and its
// text keeps changing, the mod exports on its own; the text also carries the export cadences.
#pragma once

#include <chrono>
#include <string>

#include "protocol/fs.h"
#include "protocol/result.h"

namespace tallowmere {

inline constexpr const char* FLAG_FILE_NAME = "live-sync.flag";
inline constexpr int FULL_EXPORT_MS = 5000;

// RFC 3339 in UTC with "+00:00", 100-nanosecond precision, fraction only as long as needed
// (none, 3, 6 or 9 digits).
std::string format_flag_timestamp(std::chrono::system_clock::time_point t);

// The flag's bytes: {"v":1,"ts":"…","liveMs":N,"fullMs":5000}.
std::string live_flag_text(std::chrono::system_clock::time_point t, int live_ms);

// Writes the flag with the current time, replacing the whole file in one write.
Result<void> write_live_flag(const fs::path& se_dir, int live_ms);
// Deletes the flag; a flag that is already gone counts as deleted.
Result<void> remove_live_flag(const fs::path& se_dir);

}  // namespace tallowmere
