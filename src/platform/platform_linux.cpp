#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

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
  auto home = env_dir("HOME");
  if (!home) return std::nullopt;
  return *home / sub;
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

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe.is_absolute()) {
      // A replaced or deleted executable reads as "/path (deleted)".
      std::string s = exe.string();
      constexpr std::string_view deleted = " (deleted)";
      if (s.size() > deleted.size() && s.ends_with(deleted)) s.resize(s.size() - deleted.size());
      info.exe_path = fs::path(s);
      info.name = info.exe_path->filename().string();
    } else {
      // Not our process (no permission) or a kernel thread: the short name is all there is.
      std::ifstream comm(it->path() / "comm");
      if (!std::getline(comm, info.name)) continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

void on_termination_request(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started after this inherit the mask, so only the waiting thread takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    handler();
  }).detach();
}

}  // namespace tallowmere::platform
