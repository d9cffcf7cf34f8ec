/*
 * Reads and writes whole files and turns read and write failures into error text of one shape.
 * Stream failures take their code from errno, which is cleared before each open so that a stale
 * value is not reported; the std::filesystem calls report through an error_code instead. The
 * atomic write builds on the plain one: temporary file first, then permissions, then the rename.
 */
#include "core/fs.h"

#include "core/text.h"

#include <cstdio>
#include <fstream>
#include <random>

namespace tallowmere {

std::string os_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + " (os error " + std::to_string(ec.value()) + ")";
}

namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is turned
  // away here with its own error.
  if (fs::is_directory(path, ec)) return fail(os_error_text(std::make_error_code(std::errc::is_a_directory)));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // Streams need not set errno; when it is still 0 the generic I/O error is reported.
  if (!in) return fail(os_error_text(errno ? last_errno() : std::make_error_code(std::errc::io_error)));
  // One read of the size the file has now, then whatever a writer appended meanwhile.
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // If the file shrank from 100 bytes to 80, the read hits the end: `bytes` is cut to 80 and the
  // failed stream skips the append.
  if (in) {
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) return fail(os_error_text(std::make_error_code(std::errc::io_error)));
  return bytes;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(os_error_text(errno ? last_errno() : std::make_error_code(std::errc::io_error)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Brings buffered write errors out before the check below.
  out.flush();
  if (!out) return fail(os_error_text(errno ? last_errno() : std::make_error_code(std::errc::io_error)));
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, bool owner_only) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  if (Status s = write_file(tmp, bytes); !s) return s;
  std::error_code ec;
  if (owner_only) {
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
  }
  // Permissions come before the rename, so the new content does not appear under `path` until they
  // are set; if that step fails, `path` keeps its old content.
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(os_error_text(ec));
  }
  return {};
}

// The ticks count from the file clock's own epoch, so they serve for comparing write times. Finer
// parts are cut off: 250 ns gives 2 ticks.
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
  // symlink_status looks at the link itself, and a failed lookup gives a type that is not regular,
  // so errors read as false.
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
