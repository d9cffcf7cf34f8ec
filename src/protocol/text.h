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

// At most `max_chars` characters of the first line of UTF-8 text, with "…" as the last of them when
// something was cut: what a server or a peer sends may be a whole page, and the status line shows
// one line.
std::string one_line(std::string_view text, std::size_t max_chars = 300);

// A to Z made a to z, every other byte left as it is: for names the system matches without regard
// to case (process names, Wine drive letters and file names, Steam's keys).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// An address as it may appear in a message: without the user and password part
// ("http://user:secret@host/x" becomes "http://host/x"), which must not end up on screen.
std::string url_without_userinfo(std::string_view url);

}  // namespace tallowmere
