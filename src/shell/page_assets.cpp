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

std::string document_with_state(std::string_view html, const Json& state) {
  auto head_end = html.find("</head>");
  if (head_end == std::string_view::npos) return std::string(html);
  std::string block = "<script type=\"application/json\" id=\"";
  block += STATE_ELEMENT_ID;
  block += "\">";
  for (char c : state.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace)) {
    // Outside strings JSON has none of these, so escaping them keeps the same value.
    switch (c) {
      case '<':
        block += "\\u003c";
        break;
      case '>':
        block += "\\u003e";
        break;
      case '&':
        block += "\\u0026";
        break;
      default:
        block += c;
    }
  }
  block += "</script>";
  std::string document(html.substr(0, head_end));
  document += block;
  document += html.substr(head_end);
  return document;
}

}  // namespace tallowmere::shell
