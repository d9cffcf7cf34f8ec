/*
 * Looks through the process list for the game and derives two folders from it: the one that holds
 * its executable and the Script Extender's data folder. discover() drives a step: it refreshes the
 * table, searches it, works out the folders and stores a found game in the table. That stored game
 * is the only state carried between steps, so the same ProcessTable must be passed each time for
 * its prefix to outlive the game.
 */
#include "core/bridge/discovery.h"

#include "core/bridge/steam.h"
#include "core/bridge/wine.h"
#include "protocol/text.h"

#include <algorithm>

namespace tallowmere {

namespace {

bool is_game_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::any_of(std::begin(GAME_PROCESS_NAMES), std::end(GAME_PROCESS_NAMES),
                     [&](const char* game) { return lower == game; });
}

// The game under Wine: the kernel lists it by the Windows program's name, and its first argument
// is that program's path. Only then are its arguments and environment read.
std::optional<GameProcess> as_wine_game(const ProcessTable& table, const platform::ProcessInfo& p) {
  if (!is_game_name(p.short_name)) return std::nullopt;
  auto start = table.start_of(p.pid);
  // The short name alone is not enough: a process whose start cannot be read, or that has no
  // arguments, is passed over.
  if (!start || start->args.empty() || !is_game_name(wine_file_name(start->args.front()))) {
    return std::nullopt;
  }
  GameProcess game{p, true, std::nullopt, wine_prefix(start->environment, platform::home_dir()),
                   environment_value(start->environment, "USER").value_or("")};
  // Without a prefix exe_path stays empty: the game still counts as detected, but no bin folder
  // follows from it.
  if (game.prefix) game.exe_path = wine_path_to_linux(*game.prefix, start->args.front());
  return game;
}

}  // namespace

std::optional<GameProcess> find_game_process(const ProcessTable& table) {
  for (const auto& p : table.processes()) {
    if (is_game_name(p.name)) return GameProcess{p, false, p.exe_path, std::nullopt, ""};
    if (auto game = as_wine_game(table, p)) return game;
  }
  return std::nullopt;
}

std::optional<fs::path> local_se_dir() {
  auto dir = platform::local_app_data_dir();
  if (!dir) return std::nullopt;
  for (const char* name : SE_DATA_SUBPATH) *dir /= name;
  return dir;
}

std::optional<fs::path> default_se_dir(const std::optional<GameProcess>& running,
                                       const std::optional<GameProcess>& last_seen,
                                       const std::optional<fs::path>& home) {
  // A known game settles the answer: if it has no prefix, the local folder is used and Steam's
  // prefix is not tried.
  const auto& game = running ? running : last_seen;
  if (game) {
    if (game->prefix) return prefix_se_dir(*game->prefix, game->login);
    return local_se_dir();
  }
  if (home) {
    if (auto prefix = steam_game_prefix(*home)) return prefix_se_dir(*prefix, "");
  }
  return local_se_dir();
}

std::optional<fs::path> resolve_se_dir(const std::string& override_text,
                                       const std::optional<fs::path>& default_dir) {
  std::error_code ec;
  std::string trimmed = trim_unicode(override_text);
  // An override that names no existing folder yields none rather than falling back to the default.
  if (!trimmed.empty()) {
    fs::path p = path_from_text(trimmed);
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
  }
  if (default_dir && fs::is_directory(*default_dir, ec)) return default_dir;
  return std::nullopt;
}

Discovery discover(ProcessTable& processes, const std::string& se_dir_override) {
  processes.refresh();
  Discovery d;
  auto game = find_game_process(processes);
  if (game) {
    d.game_detected = true;
    const auto& exe = game->exe_path;
    // A bare file name has no parent, and a root is its own parent; neither gives a bin folder.
    // "/games/bin/bg3" gives "/games/bin".
    if (exe && exe->has_parent_path() && exe->parent_path() != *exe)
      d.game_bin_dir = exe->parent_path();
  }
  if (trim_unicode(se_dir_override).empty()) {
    d.se_dir =
        resolve_se_dir("", default_se_dir(game, processes.last_game(), platform::home_dir()));
  } else {
    // Passing nullopt keeps the default argument, a local_se_dir() call, from being evaluated.
    d.se_dir = resolve_se_dir(se_dir_override, std::nullopt);
  }
  if (game) processes.remember(*game);
  return d;
}

}  // namespace tallowmere
