// Whole-file reads and replacing writes on POSIX systems.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/fs.h"

namespace tallowmere {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) can be reported.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The file a chain of symbolic links ends at (the path itself when it is no link, or when the
// chain is too long, which the rename then replaces like any file).
fs::path link_destination(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> read_file_into(const fs::path& path, std::size_t max_bytes, std::string& bytes) {
  // O_NONBLOCK: opening a FIFO or a terminal returns at once, and fstat then turns it away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(last_errno()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(last_errno()));
  if (S_ISDIR(st.st_mode))
    return fail(os_error_text(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));

  return read_to_end(static_cast<std::size_t>(st.st_size), max_bytes, bytes,
                     [&](char* buffer, std::size_t n) -> long long {
                       for (;;) {
                         const ssize_t got = ::read(fd.get(), buffer, n);
                         if (got >= 0 || errno != EINTR) return got;
                       }
                     });
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  const fs::path target = link_destination(path);
  mode_t mode = 0600;
  if (access == FileAccess::Keep) {
    struct stat st {};
    mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
  }

  // mkstemp creates the file exclusively (no link or file of that name is followed or reused)
  // with mode 0600, so no one else can open it while it holds half of the content.
  std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(last_errno()));
  auto give_up = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(ec));
  };
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return give_up(last_errno());
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return give_up(last_errno());
  if (!fd.close()) return give_up(last_errno());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(last_errno());
  // The rename itself reaches the disk with the folder's entry.
  Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace tallowmere
