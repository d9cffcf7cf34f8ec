// The page's files as the window's custom scheme serves them: from the program itself, never from
// disk.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/embedded.h"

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

}  // namespace tallowmere::shell
