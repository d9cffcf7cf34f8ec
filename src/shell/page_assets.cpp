#include "shell/page_assets.h"

#include <array>
#include <utility>

namespace tallowmere::shell {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TYPES = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  }};
  for (const auto& [ext, type] : TYPES) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageFile> find_page_file(std::span<const EmbeddedFile> files, std::string_view url) {
  if (!url.starts_with(PAGE_ORIGIN)) return std::nullopt;
  std::string_view path = url.substr(PAGE_ORIGIN.size());
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') return std::nullopt;  // another host that merely starts alike
  for (const auto& file : files) {
    if (file.path == path) return PageFile{file.data, mime_type_for(path)};
  }
  return std::nullopt;
}

}  // namespace tallowmere::shell
