// Whole-file reads and replacing writes on Windows, through the C runtime's descriptors so that
// failures carry the same error numbers as elsewhere; the final rename is Windows' own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "protocol/fs.h"

namespace tallowmere {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::_close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::_close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(fd, bytes.data(), chunk);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> read_file_into(const fs::path& path, std::size_t max_bytes, std::string& bytes) {
  std::error_code ec;
  // Windows will not open a folder as a file; say what it is, as elsewhere.
  if (fs::is_directory(path, ec)) {
    return fail(os_error_text(std::make_error_code(std::errc::is_a_directory)));
  }
  int raw = -1;
  if (::_wsopen_s(&raw, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) {
    return fail(os_error_text(last_errno()));
  }
  Fd fd(raw);
  struct _stat64 st {};
  if (::_fstat64(fd.get(), &st) != 0) return fail(os_error_text(last_errno()));
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));

  return read_to_end(static_cast<std::size_t>(st.st_size), max_bytes, bytes,
                     [&](char* buffer, std::size_t n) -> long long {
                       return ::_read(fd.get(), buffer, static_cast<unsigned>(n));
                     });
}

// Windows keeps no mode bits: the owner-only files live in the user's own folders, which their
// access lists close to other users, so both kinds of access write the same way.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess) {
  // Created exclusively (no file of that name is reused), so no one else holds half the content.
  std::random_device random;
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp-";
    tmp += std::to_string(random());
    if (::_wsopen_s(&raw, tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
      raw = -1;
      if (errno != EEXIST) return fail(os_error_text(last_errno()));
    }
  }
  if (raw < 0) return fail(os_error_text(std::make_error_code(std::errc::file_exists)));
  Fd fd(raw);
  auto give_up = [&](std::error_code ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(os_error_text(ec));
  };
  if (!write_all(fd.get(), bytes) || ::_commit(fd.get()) != 0) return give_up(last_errno());
  if (!fd.close()) return give_up(last_errno());
  // Renaming a file over a folder fails as elsewhere, not as the access problem Windows calls it.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return give_up(std::make_error_code(std::errc::is_a_directory));
  // Windows' own reason when the rename fails (a file held open by another program is a sharing
  // or access problem there, which the C runtime's rename would blur into one errno).
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return give_up(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  return {};
}

}  // namespace tallowmere
