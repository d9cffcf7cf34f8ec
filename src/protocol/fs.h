// Whole-file reads and writes, and the error texts the user sees for file-system failures.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/result.h"

namespace tallowmere {

namespace fs = std::filesystem;

// "<the operating system's description> (os error N)".
std::string os_error_text(const std::error_code& ec);

// errno as an error code, for os_error_text().
std::error_code last_errno();

// The error of a file refused for its size: "larger than N MiB".
std::string too_large(std::size_t max_bytes);

inline constexpr std::size_t MiB = std::size_t{1} << 20;

// One system read of at most `n` bytes into `buffer`: the number read, 0 at the end of the file,
// or a negative number with errno set.
using ReadSome = std::function<long long(char* buffer, std::size_t n)>;

// Reads an open file to its end into `bytes`, starting from `size_at_open`. A writer may append
// meanwhile, so it reads on until the end, one byte past `max_bytes` at most, and then refuses the
// file with "larger than N MiB".
Result<void> read_to_end(std::size_t size_at_open, std::size_t max_bytes, std::string& bytes,
                         const ReadSome& read_some);

// Reads a regular file whole. The open never blocks and never settles on a device, a FIFO or a
// folder (a link to one included): those are refused, and so is a file above `max_bytes`, with
// "larger than N MiB".
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes);

// read_file() into `bytes`, whose storage is reused (a caller that keeps the string between reads
// allocates once and does not fill it with zeros each time). On failure `bytes` holds no file
// content worth using.
Result<void> read_file_into(const fs::path& path, std::size_t max_bytes, std::string& bytes);

enum class FileAccess {
  OwnerOnly,  // readable and writable by the owner alone
  Keep,       // the replaced file's permissions; a new file is readable by everyone
};

// Replaces the file so that readers and crashes see the old or the new content, never half of
// one: the bytes go into a temporary file beside the target, created exclusively and owner-only,
// flushed to disk, given its final permissions and renamed over the target. The temporary file is
// removed on any failure. On POSIX systems a symbolic link is followed: the file it names is
// replaced and the link stays; Windows replaces the link itself.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               FileAccess access = FileAccess::Keep);

// The last-write time in 100-nanosecond ticks, or none when the metadata cannot be read.
std::optional<std::int64_t> last_write_ticks(const fs::path& path);

// True for an existing regular file that is not a symbolic link.
bool is_plain_file(const fs::path& path);

// The path as display text (invalid sequences replaced), and back.
std::string path_to_text(const fs::path& path);
fs::path path_from_text(const std::string& text);

}  // namespace tallowmere
