// Steam's own Wine prefix for the game (Proton keeps one per game in each library), so the Script
// Extender folder can be shown before the game first starts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/fs.h"

namespace tallowmere {

inline constexpr const char* GAME_STEAM_APP_ID = "1086940";

// The library folders a libraryfolders.vdf lists, in the file's order: the "path" of each entry
// of its "libraryfolders" object, or an entry's own text in the older layout. None when the text
// is not a well-formed KeyValues document with that object.
std::optional<std::vector<fs::path>> parse_library_folders(std::string_view vdf);

// The game's prefix, steamapps/compatdata/1086940/pfx, in the first Steam library that has it
// as a folder. The Steam client's folders are ~/.steam/steam, then ~/.local/share/Steam; the
// libraries of each are the ones its steamapps/libraryfolders.vdf lists, or the client folder
// itself when that file is missing or broken.
std::optional<fs::path> steam_game_prefix(const fs::path& home);

}  // namespace tallowmere
