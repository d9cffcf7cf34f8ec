#include "protocol/fs.h"

#include "protocol/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace tallowmere {

std::string os_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code last_errno() {
  return std::error_code(errno, std::generic_category());
}

std::string too_large(std::size_t max_bytes) {
  return "larger than " + std::to_string(max_bytes / MiB) + " MiB";
}

// The most one system read asks for: far below the Windows C runtime's limit of INT_MAX bytes,
// and large enough that the system calls cost nothing next to the copying.
constexpr std::size_t READ_PIECE_BYTES = 256 * 1024;

Result<void> read_to_end(std::size_t size_at_open, std::size_t max_bytes, std::string& bytes,
                         const ReadSome& read_some) {
  // One byte of room past the size at open: the read into it finds the end of a file that kept
  // its size, without growing the buffer first. The string keeps its old bytes, so a buffer that
  // is reused for a file of about the same size is not filled with zeros before every read.
  bytes.resize(size_at_open + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size())
      bytes.resize(std::min(max_bytes + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    const long long n =
        read_some(bytes.data() + used, std::min(bytes.size() - used, READ_PIECE_BYTES));
    if (n < 0) return fail(os_error_text(last_errno()));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return fail(too_large(max_bytes));
  }
  bytes.resize(used);
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  std::string bytes;
  auto read = read_file_into(path, max_bytes, bytes);
  if (!read) return fail(read.error());
  return bytes;
}

std::optional<std::int64_t> last_write_ticks(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             t.time_since_epoch())
      .count();
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::string path_to_text(const fs::path& path) {
#ifdef _WIN32
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return to_valid_utf8(path.string());
#endif
}

fs::path path_from_text(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(text);
#endif
}

}  // namespace tallowmere
