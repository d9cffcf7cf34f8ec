// Text helpers for what comes from outside: servers, the game, the file system.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere {

// The text with each maximal ill-formed UTF-8 subpart replaced by U+FFFD, the substitution Unicode
// recommends, so that anything shown to the user is valid JSON text.
std::string to_valid_utf8(std::string_view text);

// Removes Unicode white space at both ends of UTF-8 text.
std::string trim_unicode(const std::string& text);

}  // namespace tallowmere
