// Finding the running game, its bin folder and the Script Extender data folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "platform/platform.h"

namespace tallowmere {

inline constexpr const char* GAME_PROCESS_NAMES[] = {"bg3", "bg3.exe", "bg3_dx11", "bg3_dx11.exe"};

struct Discovery {
  bool game_detected = false;
  std::optional<fs::path> game_bin_dir;
  std::optional<fs::path> se_dir;
};

// The running processes, refreshed at every discovery step. The lister is the platform's unless a
// test gives its own.
class ProcessTable {
 public:
  using Lister = std::function<std::vector<platform::ProcessInfo>()>;
  explicit ProcessTable(Lister lister = platform::list_processes) : lister_(std::move(lister)) {}
  void refresh() { processes_ = lister_(); }
  const std::vector<platform::ProcessInfo>& processes() const { return processes_; }

 private:
  Lister lister_;
  std::vector<platform::ProcessInfo> processes_;
};

// The first process whose name, ASCII-lower-cased, is one of the game's names.
std::optional<platform::ProcessInfo> find_game_process(
    const std::vector<platform::ProcessInfo>& processes);

// The override (trimmed) when it names an existing folder; with a blank override the default
// folder below the local application data, when it exists. Otherwise none.
std::optional<fs::path> resolve_se_dir(const std::string& override_text);

// Refreshes the table, then finds the game and the Script Extender folder. Never fails.
Discovery discover(ProcessTable& processes, const std::string& se_dir_override);

}  // namespace tallowmere
