/*
 * Translates what a Wine process reports into places on the Linux file system. wine_prefix picks
 * the prefix from the process environment; that prefix is then the input for wine_path_to_linux,
 * which follows its drive links, and for prefix_se_dir, which builds on prefix_user_dir. No state
 * is kept between calls, and whatever cannot be resolved comes back as none.
 */
#include "core/bridge/wine.h"

#include <algorithm>

#include "core/bridge/discovery.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// An unset, empty or relative value gives none, so wine_prefix moves on to its next source.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->front() != '/') return std::nullopt;
  return fs::path(*text);
}

// `name` inside `dir` as it is on disk: the exact name when it exists, else the one entry that
// differs from it only in the case of ASCII letters (Wine's own lookup ignores case), else `name`.
fs::path name_on_disk(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // The exact name goes first because a case-sensitive folder can hold both "Bin" and "bin".
  // symlink_status does not follow links, so a dangling link still counts as present.
  if (fs::exists(fs::symlink_status(dir / name, ec))) return dir / name;
  // A folder that cannot be listed ends the loop at once, and the name is used as given.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (equal_ignoring_ascii_case(it->path().filename().string(), name)) return it->path();
  }
  return dir / name;
}

}  // namespace

std::string_view wine_file_name(std::string_view program_path) {
  std::size_t cut = program_path.find_last_of("\\/");
  return cut == std::string_view::npos ? program_path : program_path.substr(cut + 1);
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  for (const auto& entry : environment) {
    // The size check keeps the index of '=' in range, and the '=' check stops HOME from matching
    // HOMEDRIVE=C:. An entry "HOME=" gives an empty string, not none.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> wine_prefix(const std::vector<std::string>& environment,
                                    const std::optional<fs::path>& home) {
  if (auto prefix = absolute_dir(environment_value(environment, "WINEPREFIX"))) return prefix;
  if (auto compat = absolute_dir(environment_value(environment, "STEAM_COMPAT_DATA_PATH"))) {
    return *compat / "pfx";
  }
  if (auto own_home = absolute_dir(environment_value(environment, "HOME")))
    return *own_home / ".wine";
  if (home) return *home / ".wine";
  return std::nullopt;
}

std::optional<fs::path> wine_path_to_linux(const fs::path& prefix, std::string_view path) {
  // Must come before the test for two separators, since "\\?\C:\" starts with two as well.
  if (path.starts_with("\\\\?\\") || path.starts_with("\\??\\")) {
    path.remove_prefix(4);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    return std::nullopt;  // UNC ("\\server\share") or a device ("\\.\")
  } else if (path.starts_with("/")) {
    return fs::path(std::string(path));
  }
  // A drive without a separator, such as "C:bin", is relative to that drive's current folder, so
  // it is refused.
  if (path.size() < 3 || path[1] != ':' || !is_separator(path[2])) return std::nullopt;
  const char letter = ascii_lower(path[0]);
  if (letter < 'a' || letter > 'z') return std::nullopt;  // also "UNC\server\share" after "\\?\"

  const fs::path links = prefix / "dosdevices";
  std::error_code ec;
  fs::path root = fs::read_symlink(links / (std::string(1, letter) + ":"), ec);
  if (ec) return std::nullopt;
  // A relative link target counts from the folder holding the link: "../drive_c" under
  // /p/dosdevices becomes /p/drive_c.
  if (root.is_relative()) root = (links / root).lexically_normal();

  // Names are collected before the disk is consulted, so "a\..\b" comes down to "b" even when "a"
  // does not exist.
  std::vector<std::string> names;
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    // Without a further separator the search gives npos, which min turns into the rest's length.
    // For "bin" the cut is 3, and the removal is held to 3 instead of 4.
    std::size_t cut = std::min(rest.find_first_of("\\/"), rest.size());
    std::string_view name = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();  // never above the drive's root
      continue;
    }
    names.emplace_back(name);
  }

  fs::path out = root;
  // Each name is looked up in the folder found so far, whose case is already corrected.
  for (const auto& name : names) out = name_on_disk(out, name);
  return out;
}

std::optional<fs::path> prefix_user_dir(const fs::path& prefix, std::string_view login) {
  const fs::path users = prefix / "drive_c" / "users";
  std::vector<std::string> names;
  std::error_code ec;
  // A missing users folder leaves the list empty, and the result is none.
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    std::string name = it->path().filename().string();
    if (name != "Public" && fs::is_directory(it->path(), type_ec)) names.push_back(std::move(name));
  }
  for (std::string_view wanted : {std::string_view("steamuser"), login}) {
    if (!wanted.empty() && std::find(names.begin(), names.end(), wanted) != names.end()) {
      return users / std::string(wanted);
    }
  }
  // With several folders and neither preferred name among them, there is no telling which is
  // right, so none is picked.
  if (names.size() == 1) return users / names.front();
  return std::nullopt;
}

std::optional<fs::path> prefix_se_dir(const fs::path& prefix, std::string_view login) {
  auto user = prefix_user_dir(prefix, login);
  if (!user) return std::nullopt;
  fs::path dir = *user / "AppData" / "Local";
  for (const char* name : SE_DATA_SUBPATH) dir /= name;
  return dir;
}

}  // namespace tallowmere
