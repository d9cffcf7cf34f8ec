// What the agent needs from the operating system, behind one header. Each OS has its own source
// file (platform_linux.cpp, platform_windows.cpp); only the running OS's file is compiled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::platform {

// Per-user roaming application data (Linux: $XDG_CONFIG_HOME, else ~/.config, where ~ is $HOME or
// else the account's home folder in the user database).
std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user local application data (Linux: $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_app_data_dir();
// Per-user local state such as logs (Linux: $XDG_STATE_HOME, else ~/.local/state; Windows: the
// local application data).
std::optional<std::filesystem::path> local_state_dir();
// The temporary folder (Linux: $TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// The current user's home folder (Linux: $HOME, else the account's home in the user database;
// Windows: the profile folder).
std::optional<std::filesystem::path> home_dir();

enum class PrivateDir {
  Ready,       // the folder exists and belongs to the current user
  OtherOwner,  // the folder exists but another user owns it: nothing of ours goes there
  Failed,      // it could not be created or examined; see the error
};

// Creates `dir` and its missing parents; a folder created here is accessible to its owner only.
// Then checks that `dir` is a folder (not a link to one) owned by the current user.
PrivateDir prepare_private_dir(const std::filesystem::path& dir, std::error_code& error);

// True when `dir` exists and another user owns it (or it is a link).
bool owned_by_other_user(const std::filesystem::path& dir);

struct ProcessInfo {
  ProcessInfo() = default;
  ProcessInfo(std::string name_, std::optional<std::filesystem::path> exe_path_,
              std::string short_name_ = {}, long pid_ = 0)
      : name(std::move(name_)),
        exe_path(std::move(exe_path_)),
        short_name(std::move(short_name_)),
        pid(pid_) {}

  std::string name;                               // executable name, e.g. "bg3_dx11.exe"
  std::optional<std::filesystem::path> exe_path;  // full path when the system reveals it
  // The name the process goes by when the system shows one besides the executable's (Linux:
  // /proc/PID/comm, at most 15 bytes). Wine sets it to the Windows program's file name, while the
  // executable is Wine's loader.
  std::string short_name;
  long pid = 0;
};

// The processes running now, in the order the system lists them.
std::vector<ProcessInfo> list_processes();

// The same list, for a caller that asks every few seconds: a process listed by the last
// SETTLE_LISTINGS calls as the same process keeps the names read then instead of being read again
// (Linux: the same pid and the same /proc entry, which a new process under a reused pid does not
// share). A newer process is read at every call, since its names can still change in its first
// moments: exec, and Wine naming the process after the Windows program it runs. Windows reads
// everything every time.
class ProcessLister {
 public:
  static constexpr unsigned SETTLE_LISTINGS = 5;
  std::vector<ProcessInfo> operator()();

 private:
  struct Known {
    unsigned long long entry = 0;
    unsigned listings = 0;
    std::optional<ProcessInfo> info;  // none: no program (a kernel thread, or ended)
  };
  std::vector<std::pair<long, Known>> known_;  // by pid, in ascending order
};

// How a process was started: its arguments (the first one names the program as it was started)
// and its environment ("NAME=value" entries).
struct ProcessStart {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

// How a process of the current user was started. Another user's process is not read; none for
// it, for a process that has ended, and where the system does not tell.
std::optional<ProcessStart> read_process_start(long pid);

// Calls `handler` once, on a thread of its own, when the user asks the process to end (SIGINT,
// SIGTERM or SIGHUP; Ctrl+C or the console closing on Windows). Call it before any other thread
// starts.
void on_termination_request(std::function<void()> handler);

// Tells a waiting thread that one file in a folder has changed (created, written, renamed over or
// removed), so that a worker which would otherwise look at it every few hundred milliseconds can
// sleep until there is something to see. Linux: inotify. Windows: ReadDirectoryChangesW, where
// the file's name matches without regard to case, as the system opens it.
class FolderWatch {
 public:
  enum class Woken { Change, Wake, Limit };

  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `file_name` in `dir` from now on; the same folder and file again keep the watch and
  // what it has seen. False when the folder cannot be watched (missing, not a folder, no system
  // support): then wait() ends only on wake() or the limit.
  bool watch(const std::filesystem::path& dir, const std::string& file_name);
  void unwatch();
  // Returns at once when the file changed since the previous wait; else at the first change, a
  // wake(), or after `limit`.
  Woken wait(std::chrono::milliseconds limit);
  // Ends a wait, or the next one, from any thread.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The system's name, version and machine, e.g. "Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045".
std::string system_name();

// The running program's own executable file, when the system tells.
std::optional<std::filesystem::path> executable_path();

// One running copy per user: an exclusive lock on a file, taken once at construction. The system
// releases it when the holder ends, however it ends (Linux: flock; Windows: the file held open
// without sharing).
class InstanceLock {
 public:
  enum class State { Held, Busy, Failed };

  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Held: this process has it. Busy: another process does. Failed: see error().
  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  State state_ = State::Failed;
  std::string error_;
  std::intptr_t handle_ = -1;
};

// A knock on the running copy's door, so that a second start can ask it to come to the front.
// Only the same user reaches it (Linux: a Unix socket in the owner-only folder `dir`, and the
// caller's uid checked; Windows: a named event in the user's session, named after `dir`).
class WakeListener {
 public:
  // Calls `on_wake` on a thread of its own for every knock. Call only while holding the instance
  // lock: a leftover socket of an ended copy is replaced.
  WakeListener(const std::filesystem::path& dir, std::function<void()> on_wake);
  ~WakeListener();
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;
  bool listening() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Knocks on the door of the copy listening in `dir`; false when none answers.
bool knock(const std::filesystem::path& dir);

// Starting a program at login, for the current user (Linux: the autostart entry
// $XDG_CONFIG_HOME/autostart/tallowmere.desktop; Windows: the value "Tallowmere" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run).
// Whether the system will start it: on Windows a start the user disabled in the system's own
// settings (StartupApproved) is off; on Linux an entry marked hidden or disabled is.
bool start_at_login_registered();
// Registers `program` with `arguments` (or re-enables it), replacing an earlier entry; or removes
// the entry (none there is success). Errors carry the system's description.
bool register_start_at_login(const std::filesystem::path& program, const std::string& arguments,
                             std::string& error);
bool unregister_start_at_login(std::string& error);

// Writing to a pipe whose reader has gone fails with an error instead of ending the process
// (SIGPIPE is ignored; Windows has no such signal).
void ignore_broken_pipe();

}  // namespace tallowmere::platform
