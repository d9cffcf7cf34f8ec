/*
 * Looks for the running game and the Script Extender folder independently, so either can be found
 * without the other. discover refreshes the process table before searching it, as the table
 * otherwise holds the previous listing.
 */
#include "core/discovery.h"

#include "core/text.h"

#include <algorithm>
#include <array>

namespace tallowmere {

std::optional<platform::ProcessInfo> find_game_process(
    const std::vector<platform::ProcessInfo>& processes) {
  for (const auto& p : processes) {
    std::string name = p.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const char* game : GAME_PROCESS_NAMES) {
      if (name == game) return p;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_se_dir(const std::string& override_text) {
  std::error_code ec;
  std::string trimmed = trim_unicode(override_text);
  if (!trimmed.empty()) {
    fs::path p = path_from_text(trimmed);
    if (fs::is_directory(p, ec)) return p;
    // An override that is not a folder gives none; it does not fall back to the default folder.
    return std::nullopt;
  }
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  fs::path p = *local / "Larian Studios" / "Baldur's Gate 3" / "Script Extender";
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

Discovery discover(ProcessTable& processes, const std::string& se_dir_override) {
  processes.refresh();
  Discovery d;
  if (auto game = find_game_process(processes.processes())) {
    d.game_detected = true;
    // A root path is its own parent, so it yields no bin folder. The game still counts as detected
    // when its path is unknown.
    if (game->exe_path && game->exe_path->has_parent_path() &&
        game->exe_path->parent_path() != *game->exe_path) {
      d.game_bin_dir = game->exe_path->parent_path();
    }
  }
  d.se_dir = resolve_se_dir(se_dir_override);
  return d;
}

}  // namespace tallowmere
