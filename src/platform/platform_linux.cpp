#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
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
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return out;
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

fs::path temp_dir() {
  if (auto d = env_dir("TMPDIR")) return *d;
  return "/tmp";
}

// $HOME, else the account's home in the user database (a service started without a login has
// no $HOME, and a shared folder such as /tmp must not stand in for it).
std::optional<fs::path> home_dir() {
  if (auto home = env_dir("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

PrivateDir prepare_private_dir(const fs::path& dir, std::error_code& error) {
  error.clear();
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), error);
    if (error) return PrivateDir::Failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return PrivateDir::Failed;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = std::error_code(errno, std::generic_category());
    return PrivateDir::Failed;
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return PrivateDir::OtherOwner;
  if (!S_ISDIR(st.st_mode)) {
    error = std::make_error_code(std::errc::not_a_directory);
    return PrivateDir::Failed;
  }
  return PrivateDir::Ready;
}

bool owned_by_other_user(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || st.st_uid != ::getuid();
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = std::stol(pid);
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe.is_absolute()) {
      // A replaced or deleted executable reads as "/path (deleted)".
      std::string s = exe.string();
      constexpr std::string_view deleted = " (deleted)";
      if (s.size() > deleted.size() && s.ends_with(deleted)) s.resize(s.size() - deleted.size());
      info.exe_path = fs::path(s);
      info.name = info.exe_path->filename().string();
      std::ifstream comm(it->path() / "comm");
      std::getline(comm, info.short_name);
    } else {
      // Not our process (no permission) or a kernel thread: the short name is all there is.
      std::ifstream comm(it->path() / "comm");
      if (!std::getline(comm, info.name)) continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<ProcessStart> read_process_start(long pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto args = read_nul_list(dir / "cmdline");
  auto environment = read_nul_list(dir / "environ");
  if (!args || !environment) return std::nullopt;
  return ProcessStart{std::move(*args), std::move(*environment)};
}

void on_termination_request(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Threads started after this inherit the mask, so only the waiting thread takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    handler();
  }).detach();
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tallowmere::platform
