// Finding the running game, its bin folder and the Script Extender data folder, natively or under
// Wine (Proton).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/fs.h"

namespace tallowmere {

inline constexpr const char* GAME_PROCESS_NAMES[] = {"bg3", "bg3.exe", "bg3_dx11", "bg3_dx11.exe"};
inline constexpr const char* SE_DATA_SUBPATH[] = {"Larian Studios", "Baldur's Gate 3",
                                                  "Script Extender"};

struct Discovery {
  bool game_detected = false;
  std::optional<fs::path> game_bin_dir;
  std::optional<fs::path> se_dir;
};

// The game's process as found: a native one, or a Windows program under Wine with its prefix.
struct GameProcess {
  platform::ProcessInfo process;
  bool under_wine = false;
  std::optional<fs::path> exe_path;  // as a Linux path; for Wine mapped through the prefix
  std::optional<fs::path> prefix;    // the Wine prefix
  std::string login;                 // the Wine process's $USER, which names its prefix user
};

// The running processes, refreshed at every discovery step, and the game last seen, whose Wine
// prefix keeps giving the Script Extender folder while the game is not running. The lister and
// the reader of a process's start are the platform's unless a test gives its own.
class ProcessTable {
 public:
  using Lister = std::function<std::vector<platform::ProcessInfo>()>;
  using StartReader = std::function<std::optional<platform::ProcessStart>(long pid)>;
  explicit ProcessTable(Lister lister = platform::ProcessLister(),
                        StartReader start_reader = platform::read_process_start)
      : lister_(std::move(lister)), start_reader_(std::move(start_reader)) {}
  void refresh() { processes_ = lister_(); }
  const std::vector<platform::ProcessInfo>& processes() const { return processes_; }
  std::optional<platform::ProcessStart> start_of(long pid) const { return start_reader_(pid); }

  // The last game seen; none before the first.
  const std::optional<GameProcess>& last_game() const { return last_game_; }
  void remember(const GameProcess& game) { last_game_ = game; }

 private:
  Lister lister_;
  StartReader start_reader_;
  std::vector<platform::ProcessInfo> processes_;
  std::optional<GameProcess> last_game_;
};

// The first process, in the table's order, that is the game: its executable's name is one of the
// game's names after ASCII lower-casing, or it is a Wine process whose short name and whose
// program (the file name at the end of its first argument) both are.
std::optional<GameProcess> find_game_process(const ProcessTable& table);

// The Script Extender folder below the local application data, where the game keeps it when it
// runs natively. Whether it exists is not checked.
std::optional<fs::path> local_se_dir();

// Where the Script Extender folder is when no override is set: inside the Wine prefix of the game
// running now or, with none running, of the last one seen; before any game is seen, inside
// Steam's own prefix for the game when that exists below `home`; otherwise below the local
// application data.
std::optional<fs::path> default_se_dir(const std::optional<GameProcess>& running,
                                       const std::optional<GameProcess>& last_seen,
                                       const std::optional<fs::path>& home);

// The override (trimmed) when it names an existing folder; with a blank override the default
// folder, when it exists. Otherwise none.
std::optional<fs::path> resolve_se_dir(const std::string& override_text,
                                       const std::optional<fs::path>& default_dir = local_se_dir());

// Refreshes the table, then finds the game and the Script Extender folder. Never fails.
Discovery discover(ProcessTable& processes, const std::string& se_dir_override);

}  // namespace tallowmere
