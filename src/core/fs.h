// Whole-file reads and writes, and the error texts the user sees for file-system failures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace tallowmere {

namespace fs = std::filesystem;

// "<the operating system's description> (os error N)".
std::string os_error_text(const std::error_code& ec);

Result<std::string> read_file(const fs::path& path);

// Creates or truncates the file and writes `bytes` in one go.
Status write_file(const fs::path& path, std::string_view bytes);

// Writes a temporary file beside `path` and renames it over `path`, so readers see the old or the
// new content, never half of one. With `owner_only` the file is readable by its owner alone.
Status write_file_atomic(const fs::path& path, std::string_view bytes, bool owner_only = false);

// The last-write time in 100-nanosecond ticks, or none when the metadata cannot be read.
std::optional<std::int64_t> last_write_ticks(const fs::path& path);

// True for an existing regular file that is not a symbolic link.
bool is_plain_file(const fs::path& path);

// The path as display text (invalid sequences replaced), and back.
std::string path_to_text(const fs::path& path);
fs::path path_from_text(const std::string& text);

}  // namespace tallowmere
