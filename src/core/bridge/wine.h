// The game under Wine (Proton on Steam Deck and Linux desktops): which prefix a Wine process uses,
// where its Windows paths lie on Linux, and where the Script Extender keeps its folder inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fs.h"

namespace tallowmere {

// The file name at the end of a program path as Wine shows it (after the last '\' or '/').
std::string_view wine_file_name(std::string_view program_path);

// The value of `name` in an environment of "NAME=value" entries, or none.
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name);

// The prefix a Wine process runs in, from its environment: WINEPREFIX, else STEAM_COMPAT_DATA_PATH
// + "/pfx" (Proton), else ~/.wine of the process's HOME or, when it has none, of `home`. Only
// absolute paths count, as Wine itself refuses relative ones.
std::optional<fs::path> wine_prefix(const std::vector<std::string>& environment,
                                    const std::optional<fs::path>& home);

// A program path as Wine shows it, as a Linux path: a Unix path (Wine was started with one) as it
// is; a Windows path with a drive letter ("C:\", "c:/", "\\?\C:\", "\??\C:\") through the prefix's
// drive link dosdevices/<letter>:, with "." and ".." resolved as Windows does and each name taken
// as it is on disk when only its case differs. None for UNC and device paths, relative paths and
// drives the prefix has no link for. Bytes that are not UTF-8 pass through unchanged, as Wine
// passes them to the file system.
std::optional<fs::path> wine_path_to_linux(const fs::path& prefix, std::string_view program_path);

// The Windows user folder inside a prefix (drive_c/users/<user>): "steamuser" (Proton's) when
// present, else the one named `login` (Wine names it after the Linux user), else the only folder
// besides "Public". None when none of these picks one.
std::optional<fs::path> prefix_user_dir(const fs::path& prefix, std::string_view login);

// The Script Extender folder of the prefix's user: its local application data
// (AppData/Local) joined with the game's three folder names. Whether it exists is not checked.
std::optional<fs::path> prefix_se_dir(const fs::path& prefix, std::string_view login);

}  // namespace tallowmere
