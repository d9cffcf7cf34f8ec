#include "core/discovery.h"

#include <algorithm>
#include <array>

namespace tallowmere {

namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at `i` and sets `len` to its byte length. A byte that does not
// start a valid sequence counts as one non-space character.
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
  if (extra == 0 || i + extra >= s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = extra + 1;
  return c;
}

}  // namespace

std::string trim_unicode(const std::string& text) {
  // Walk forward over leading spaces, remembering where the last non-space ended.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    if (!is_unicode_space(c)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string() : text.substr(begin, end - begin);
}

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
    if (game->exe_path && game->exe_path->has_parent_path() &&
        game->exe_path->parent_path() != *game->exe_path) {
      d.game_bin_dir = game->exe_path->parent_path();
    }
  }
  d.se_dir = resolve_se_dir(se_dir_override);
  return d;
}

}  // namespace tallowmere
