// What the agent needs from the operating system, behind one header. Each OS has its own source
// file (platform_linux.cpp, platform_windows.cpp); only the running OS's file is compiled.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::platform {

// Per-user roaming application data (Linux: $XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user local application data (Linux: $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_app_data_dir();
// The temporary folder (Linux: $TMPDIR, else /tmp).
std::filesystem::path temp_dir();

struct ProcessInfo {
  std::string name;                              // executable name, e.g. "bg3_dx11.exe"
  std::optional<std::filesystem::path> exe_path;  // full path when the system reveals it
};

// The processes running now, in the order the system lists them.
std::vector<ProcessInfo> list_processes();

// Calls `handler` once, on a thread of its own, when the user asks the process to end (SIGINT or
// SIGTERM; Ctrl+C or the console closing on Windows). Call it before any other thread starts.
void on_termination_request(std::function<void()> handler);

}  // namespace tallowmere::platform
