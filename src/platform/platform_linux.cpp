/*
 * Answers the program's operating-system needs on Linux: folders, processes, signals, file
 * changes, single-instance locking and start at login. Folder lookups try an XDG variable first
 * and then home_dir(); the autostart entry is built on the settings folder found that way.
 * FolderWatch and WakeListener each pair their main descriptor with an eventfd, so another thread
 * can end a blocking poll. A program takes the InstanceLock before it creates a WakeListener,
 * because the listener removes whatever socket file it finds; knock() is the other end of that
 * socket. Call on_termination_request() before starting other threads, as they get their signal
 * mask from their creator.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tallowmere::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // XDG: a relative path is invalid and is to be ignored.
  if (v && *v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> home_subdir(const char* sub) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / sub;
}

// The NUL-separated entries of a /proc file; empty entries (Wine pads its rewritten command line
// with them) are dropped.
std::optional<std::vector<std::string>> read_nul_list(const fs::path& file) {
  // Files in /proc report a size of 0, so the bytes are read to the end instead of being sized
  // first.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\0\0b\0" gives "a" (0 to 1), skips the empty entry at 2, gives "b" (3 to 4) and stops at 5.
  // A last entry without a NUL ends at the end of the bytes.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return out;
}

// The first line of a small file below `dir_fd` (a /proc entry's short name), or none when it
// cannot be read.
std::optional<std::string> read_short_file(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file counts as unreadable, so callers never get a string made from no bytes.
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::optional<fs::path> roaming_app_data_dir() {
  if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
  return home_subdir(".config");
}

std::optional<fs::path> local_app_data_dir() {
  if (auto d = env_dir("XDG_DATA_HOME")) return d;
  return home_subdir(".local/share");
}

std::optional<fs::path> local_state_dir() {
  if (auto d = env_dir("XDG_STATE_HOME")) return d;
  return home_subdir(".local/state");
}

fs::path temp_dir() {
  if (auto d = env_dir("TMPDIR")) return *d;
  return "/tmp";
}

// $HOME, else the account's home in the user database (a service started without a login has
// no $HOME, and a shared folder such as /tmp must not stand in for it).
std::optional<fs::path> home_dir() {
  if (auto home = env_dir("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit; the fixed size then stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, and only `found` staying null tells so.
  // The strings of the entry lie in `buffer`, so the path is copied out before that goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

PrivateDir prepare_private_dir(const fs::path& dir, std::error_code& error) {
  error.clear();
  // The root folder is its own parent and a bare name has an empty one; neither leaves a parent to
  // create.
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), error);
    if (error) return PrivateDir::Failed;
  }
  // Only the last folder is made private, and mkdir gives it mode 0700 from the start, with no
  // moment of wider access. EEXIST is no failure yet: the checks below decide what is there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return PrivateDir::Failed;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = std::error_code(errno, std::generic_category());
    return PrivateDir::Failed;
  }
  // lstat looks at the link itself, so a symlink gives OtherOwner even when this user made it.
  // `error` stays clear on this result; only Failed sets it.
  if (S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return PrivateDir::OtherOwner;
  if (!S_ISDIR(st.st_mode)) {
    error = std::make_error_code(std::errc::not_a_directory);
    return PrivateDir::Failed;
  }
  return PrivateDir::Ready;
}

// A folder that does not exist, or cannot be examined, counts as not owned by another.
bool owned_by_other_user(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || st.st_uid != ::getuid();
}

namespace {

// One /proc entry: one link read and one short read of the name, through the /proc folder's
// descriptor, with no memory allocation before the entry is known to be a program. None for an
// entry with no program at all: a kernel thread (most entries on a quiet machine) or a process
// that has just ended; neither can be the game.
std::optional<ProcessInfo> read_process(int proc_fd, const char* pid) {
  char file[64];
  // readlinkat adds no NUL and cuts a long target silently. A length equal to the whole buffer may
  // therefore be a cut path, and the check below accepts only shorter ones.
  char target[PATH_MAX + 1];
  std::snprintf(file, sizeof file, "%.20s/exe", pid);
  const ssize_t length = ::readlinkat(proc_fd, file, target, sizeof target);
  // Only ENOENT means there is no program. A refusal such as EACCES goes on to the short name,
  // which is readable for other users' processes too.
  if (length < 0 && errno == ENOENT) return std::nullopt;
  std::snprintf(file, sizeof file, "%.20s/comm", pid);
  std::optional<std::string> comm = read_short_file(proc_fd, file);
  ProcessInfo info;
  info.pid = std::strtol(pid, nullptr, 10);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/') {
    // A replaced or deleted executable reads as "/path (deleted)".
    std::string_view exe(target, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    // "/opt/game (deleted)" has 19 characters; dropping the 10 of the suffix leaves "/opt/game".
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
    info.exe_path = fs::path(exe);
    info.name = info.exe_path->filename().string();
    info.short_name = comm.value_or("");
  } else if (comm) {
    // Another user's process: the short name is all there is.
    info.name = std::move(*comm);
  } else {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  // A fresh lister knows no earlier processes, so each entry is read anew. Keep one ProcessLister
  // for repeated listings to gain from its memory.
  return ProcessLister()();
}

// The kernel lists pids in ascending order, and so does known_: one walk matches the two.
std::vector<ProcessInfo> ProcessLister::operator()() {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  // A failed open leaves known_ as it was, so the next listing can still use it.
  if (!proc) return out;
  const int proc_fd = ::dirfd(proc);
  // Built afresh in each listing, so processes that have ended drop out when it replaces known_.
  std::vector<std::pair<long, Known>> seen;
  seen.reserve(known_.size() + 16);
  auto known = known_.begin();
  while (const dirent* entry = ::readdir(proc)) {
    const char* pid_text = entry->d_name;
    const std::size_t digits = std::strspn(pid_text, "0123456789");
    // Skips names such as "self". Up to 18 digits always fit a 64-bit long.
    if (digits == 0 || digits > 18 || pid_text[digits] != 0) continue;
    const long pid = std::strtol(pid_text, nullptr, 10);
    while (known != known_.end() && known->first < pid) ++known;
    Known now{entry->d_ino, 1, std::nullopt};
    // The pid alone is not enough, since the kernel reuses pids: an entry with another inode
    // number starts again at one listing.
    if (known != known_.end() && known->first == pid && known->second.entry == entry->d_ino) {
      now.listings = known->second.listings + 1;
      // With SETTLE_LISTINGS at 3, say, listings 1 to 3 read the process and the fourth takes over
      // what the third found. The early rereads catch a process that execs another program soon
      // after it starts.
      if (known->second.listings >= SETTLE_LISTINGS) now.info = std::move(known->second.info);
    }
    if (now.listings <= SETTLE_LISTINGS) now.info = read_process(proc_fd, pid_text);
    // `out` gets a copy because `now` is moved into `seen` next. An entry without info is
    // remembered as well, which spares rereading settled kernel threads.
    if (now.info) out.push_back(*now.info);
    seen.emplace_back(pid, std::move(now));
  }
  ::closedir(proc);
  known_ = std::move(seen);
  return out;
}

std::optional<ProcessStart> read_process_start(long pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  // Limits the answer to processes of the effective user; a process that has ended fails the stat.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto args = read_nul_list(dir / "cmdline");
  auto environment = read_nul_list(dir / "environ");
  if (!args || !environment) return std::nullopt;
  return ProcessStart{std::move(*args), std::move(*environment)};
}

void on_termination_request(std::function<void()> handler) {
  // sigwait needs these signals blocked; unblocked, their default action would end the process
  // before the handler ran.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Threads started after this inherit the mask, so only the waiting thread takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The detached thread outlives this call, so it holds its own copies of the set and the handler.
  // The handler runs on an ordinary thread, free of the limits of a signal handler, and runs once.
  std::thread([set, handler = std::move(handler)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    handler();
  }).detach();
}

struct FolderWatch::Impl {
  // Both descriptors are non-blocking, so wait() can read them to see whether anything is there
  // and sleep only in poll.
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int watch = -1;
  fs::path dir;
  std::string file;

  // Reads every queued event; true when one concerns the file, or the folder itself went away
  // (the watch is gone with it, and the caller looks again).
  bool drain_events() {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(inotify, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Records vary in length, and `len` includes the padding after the name: a 16-byte header
        // with len 16 moves `at` by 32.
        at += sizeof(inotify_event) + event->len;
        // An overflow means events were lost, perhaps the file's own, so it counts as a change. It
        // carries wd -1 and must be tested before the descriptor filter.
        if (event->mask & IN_Q_OVERFLOW) changed = true;
        if (event->wd != watch) continue;
        // The kernel has dropped the watch. Setting it to -1 makes the next watch() add a new one
        // even for the same folder and file.
        if (event->mask & IN_IGNORED) {
          watch = -1;
          dir.clear();
          changed = true;
        } else if (event->len > 0 && file == event->name) {
          changed = true;
        }
      }
    }
    return changed;
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}

FolderWatch::~FolderWatch() {
  if (impl_->inotify >= 0) ::close(impl_->inotify);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool FolderWatch::watch(const fs::path& dir, const std::string& file_name) {
  // Returns before unwatch(), so events already queued for the same file survive a repeated call.
  if (impl_->watch >= 0 && impl_->dir == dir && impl_->file == file_name) return true;
  unwatch();
  if (impl_->inotify < 0) return false;
  // Watching the folder, not the file, also shows the file being created, or replaced by a rename,
  // which a watch on the old file would miss.
  const int watch =
      ::inotify_add_watch(impl_->inotify, dir.c_str(),
                          IN_ONLYDIR | IN_EXCL_UNLINK | IN_CREATE | IN_MODIFY | IN_ATTRIB |
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
  if (watch < 0) return false;
  impl_->watch = watch;
  impl_->dir = dir;
  impl_->file = file_name;
  return true;
}

void FolderWatch::unwatch() {
  if (impl_->watch >= 0) ::inotify_rm_watch(impl_->inotify, impl_->watch);
  // Removing a watch queues an IN_IGNORED event of its own; draining discards it along with the
  // old folder's events.
  impl_->drain_events();
  impl_->watch = -1;
  impl_->dir.clear();
  impl_->file.clear();
}

FolderWatch::Woken FolderWatch::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Changes are looked at before wakes, so when both are there the wake stays in its eventfd for
    // the next wait.
    if (impl_->inotify >= 0 && impl_->drain_events()) return Woken::Change;
    std::uint64_t wakes = 0;
    // Reading resets the counter to 0, so several wakes before one wait end only that one.
    if (::read(impl_->wake, &wakes, sizeof wakes) == sizeof wakes) return Woken::Wake;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give poll 0 and spin until
    // the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Woken::Limit;
    // poll skips a negative descriptor, so without inotify the wait still ends by a wake or the
    // limit. Its result is not needed, as the loop reads both descriptors again.
    pollfd fds[2] = {{impl_->inotify, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  }
}

void FolderWatch::wake() {
  // The counter keeps the wake when nobody is waiting, so the next wait() returns for it.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::string system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

InstanceLock::InstanceLock(const fs::path& file) {
  // The file's existence means nothing, only the flock on it does, and the kernel drops that when
  // the process ends. O_CLOEXEC keeps programs started from here from holding the lock on.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category()).message();
    return;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    handle_ = fd;
    state_ = State::Held;
    return;
  }
  // Saved first, because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) {
    state_ = State::Busy;
  } else {
    error_ = std::error_code(e, std::generic_category()).message();
  }
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {

constexpr const char* WAKE_SOCKET = "instance.sock";

// False when the path does not fit a socket address (108 bytes with its NUL).
bool socket_address(const fs::path& dir, sockaddr_un& address) {
  const std::string path = (dir / WAKE_SOCKET).string();
  address = {};
  address.sun_family = AF_UNIX;
  // A path of 107 bytes still fits with its NUL; one of 108 does not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

struct WakeListener::Impl {
  int socket = -1;
  int stop = -1;
  std::thread thread;
};

WakeListener::WakeListener(const fs::path& dir, std::function<void()> on_wake)
    : impl_(std::make_unique<Impl>()) {
  sockaddr_un address;
  if (!socket_address(dir, address)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The lock is ours, so a socket file left here belongs to a copy that has ended.
  ::unlink(address.sun_path);
  // bind creates the socket file, and its mode is set before listen, until which connects are
  // refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  impl_->socket = fd;
  // Never read, only polled: once written it stays readable, so the stop cannot be missed.
  impl_->stop = ::eventfd(0, EFD_CLOEXEC);
  impl_->thread = std::thread([fd, stop = impl_->stop, on_wake = std::move(on_wake)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before accepting, so a stop wins over knocks still queued.
      if (fds[1].revents) return;
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      // The connection itself is the message and no bytes are read. The kernel recorded the peer's
      // user at connect, so the check works even if the knocker has already closed its end.
      ucred cred{};
      socklen_t size = sizeof cred;
      const bool same_user =
          ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
      ::close(peer);
      if (same_user) on_wake();
    }
  });
}

WakeListener::~WakeListener() {
  // The thread must have ended before its descriptors close, or it could poll numbers reused for
  // something else. on_wake must not destroy the listener, since a thread cannot join itself.
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->stop, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->stop >= 0) ::close(impl_->stop);
  if (impl_->socket >= 0) ::close(impl_->socket);
}

bool WakeListener::listening() const {
  return impl_->socket >= 0;
}

bool knock(const fs::path& dir) {
  sockaddr_un address;
  if (!socket_address(dir, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // connect succeeds once the connection is queued, so true does not mean that on_wake has run. A
  // socket file left by an ended process refuses it.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

namespace {

std::optional<fs::path> autostart_entry() {
  auto config = roaming_app_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / "tallowmere.desktop";
}

// One argument of a desktop entry's Exec key: quoted, with the characters the quoting reserves
// escaped, then escaped again as a desktop-entry string value.
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A `$` becomes `\$` here and `\\$` in the second pass; a single backslash ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign starts a field code in Exec, so a literal one is doubled: "50%" becomes
    // "50%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool start_at_login_registered() {
  auto entry = autostart_entry();
  if (!entry) return false;
  std::ifstream in(*entry);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Desktop settings can switch an entry off by such a line and leave the file in place, so its
    // existence alone does not decide.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool register_start_at_login(const fs::path& program, const std::string& arguments,
                             std::string& error) {
  auto entry = autostart_entry();
  if (!entry) {
    error = "no settings folder";
    return false;
  }
  std::error_code ec;
  fs::create_directories(entry->parent_path(), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Only the program is quoted; `arguments` goes in as it stands, so the caller passes it in the
  // form Exec expects. The new text replaces the whole entry, including a line that had disabled
  // it.
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Tallowmere\n"
      "Comment=Keeps the companion web app up to date with your party\n"
      "Exec=" +
      exec_argument(program.string()) + (arguments.empty() ? "" : " ") + arguments +
      "\nIcon=tallowmere\nTerminal=false\n";
  // In the same folder, so the rename replaces the entry in one step and a reader sees the old
  // text or the new, never half of it.
  const fs::path temporary = entry->string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, so that a failure to write out the buffered text, as on a full
    // disk, is noticed.
    out.close();
    if (!out) {
      error = std::error_code(errno, std::generic_category()).message();
      return false;
    }
  }
  fs::rename(temporary, *entry, ec);
  if (ec) {
    error = ec.message();
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

bool unregister_start_at_login(std::string& error) {
  auto entry = autostart_entry();
  if (!entry) return true;
  std::error_code ec;
  // Removing a file that is not there sets no error, so unregistering twice succeeds.
  fs::remove(*entry, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace tallowmere::platform
