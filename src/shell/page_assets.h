// The page's files as the window's custom scheme serves them: from the program itself, never from
// disk.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <string>

#include "core/app/embedded.h"
#include "protocol/json.h"

namespace tallowmere::shell {

inline constexpr std::string_view PAGE_SCHEME = "tallowmere";
// A URL with a host, so the page has an origin of its own and 'self' in its policy matches it.
inline constexpr std::string_view PAGE_ORIGIN = "tallowmere://app";
inline constexpr std::string_view PAGE_URL = "tallowmere://app/index.html";

struct PageFile {
  std::string_view data;
  std::string_view mime_type;
};

// The file a URL of the page's origin names; none for other origins and unknown paths.
std::optional<PageFile> find_page_file(std::span<const EmbeddedFile> files, std::string_view url);

std::string_view mime_type_for(std::string_view path);

// The id of the element that carries the program's state in the served document.
inline constexpr std::string_view STATE_ELEMENT_ID = "tallowmere-state";

// The page's document with `state` in it, so the page's first paint can already show it: a JSON
// data block (<script type="application/json">, which is never run) just before </head>. The JSON
// is ASCII-only and holds no '<', '>' or '&' (they are written as \u escapes), so no text in the
// state can close the block or start markup. A document without </head> is returned unchanged.
std::string document_with_state(std::string_view html, const Json& state);

}  // namespace tallowmere::shell
