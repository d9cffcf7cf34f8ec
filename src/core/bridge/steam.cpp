/*
 * Locates the game's Wine prefix by walking Steam's library folders. steam_game_prefix takes two
 * client folders under the home folder in turn, reads the library list of each and passes the text
 * to parse_library_folders. That has KeyValuesReader turn the text into a tree of KeyValue nodes
 * and then picks the paths out of it. A syntax error anywhere discards the whole tree, and the
 * client folder itself is searched instead.
 */
#include "core/bridge/steam.h"

#include <memory>
#include <string>
#include <utility>

#include "protocol/text.h"

namespace tallowmere {

namespace {

// Valve's KeyValues text: "key" "value" pairs and "key" { … } objects, quoted strings with
// backslash escapes, // comments; keys compare without regard to case.
struct KeyValue {
  std::string key;
  std::string text;
  std::vector<KeyValue> children;
  // Tells an empty object from an empty string: both leave text and children empty.
  bool is_object = false;
};

// A single cursor, pos_, moves forward over a view of the text, so the text must outlive the
// reader.
class KeyValuesReader {
 public:
  explicit KeyValuesReader(std::string_view text) : text_(text) {}

  // The pairs up to the end of the text (top level) or up to the closing brace.
  bool read_object(std::vector<KeyValue>& out, bool top_level) {
    while (true) {
      skip_space();
      // The end of the text is valid only at the top level and a closing brace only inside an
      // object, so an unclosed object and a stray brace both fail.
      if (pos_ == text_.size()) return top_level;
      if (text_[pos_] == '}') {
        ++pos_;
        return !top_level;
      }
      KeyValue kv;
      if (!read_token(kv.key)) return false;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '{') {
        ++pos_;
        kv.is_object = true;
        if (!read_object(kv.children, false)) return false;
      } else if (!read_token(kv.text)) {
        return false;
      }
      out.push_back(std::move(kv));
    }
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        std::size_t end = text_.find('\n', pos_);
        // Stops on the newline itself, which the next round skips as white space.
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else {
        return;
      }
    }
  }

  bool read_token(std::string& out) {
    if (pos_ == text_.size() || text_[pos_] == '{' || text_[pos_] == '}') return false;
    if (text_[pos_] != '"') {
      // An unquoted token also ends at a brace or quote: path{ gives "path" and leaves the brace
      // for read_object.
      std::size_t end = text_.find_first_of(" \t\r\n{}\"", pos_);
      if (end == std::string_view::npos) end = text_.size();
      out.assign(text_.substr(pos_, end - pos_));
      pos_ = end;
      return true;
    }
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // An escaped quote is kept without ending the string, and a doubled backslash becomes one. A
      // backslash that is the text's last character is taken literally, and the string then fails
      // as unfinished.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char e = text_[++pos_];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += c;
      }
    }
    return false;  // the text ends inside a string
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Steam's keys are matched without regard to case.
bool key_is(const KeyValue& kv, std::string_view key) {
  return equal_ignoring_ascii_case(kv.key, key);
}

bool is_number(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<std::vector<fs::path>> parse_library_folders(std::string_view vdf) {
  std::vector<KeyValue> top;
  if (!KeyValuesReader(vdf).read_object(top, true)) return std::nullopt;
  for (const auto& kv : top) {
    if (!kv.is_object || !key_is(kv, "libraryfolders")) continue;
    std::vector<fs::path> out;
    for (const auto& entry : kv.children) {
      if (!is_number(entry.key)) continue;  // "contentstatsid" and the like
      // The older layout: "1" "/mnt/games" gives the path directly.
      if (!entry.is_object) {
        if (!entry.text.empty()) out.emplace_back(entry.text);
        continue;
      }
      for (const auto& field : entry.children) {
        if (!field.is_object && key_is(field, "path") && !field.text.empty()) {
          out.emplace_back(field.text);
          break;
        }
      }
    }
    // An object with no usable entry gives an empty list, not none, so the caller then has no
    // library to search for that client.
    return out;
  }
  return std::nullopt;
}

std::optional<fs::path> steam_game_prefix(const fs::path& home) {
  for (const fs::path& client : {home / ".steam" / "steam", home / ".local" / "share" / "Steam"}) {
    // Holds the client folder until a list parses; a parsed list replaces it rather than adding to
    // it.
    std::vector<fs::path> libraries{client};
    // A list of library folders; a file near the cap is not one.
    if (auto vdf = read_file(client / "steamapps" / "libraryfolders.vdf", 4 * MiB)) {
      if (auto listed = parse_library_folders(vdf.value())) libraries = std::move(*listed);
    }
    for (const auto& library : libraries) {
      fs::path prefix = library / "steamapps" / "compatdata" / GAME_STEAM_APP_ID / "pfx";
      // With an error code, a library that is missing or unreadable is passed over instead of
      // throwing.
      std::error_code ec;
      if (fs::is_directory(prefix, ec)) return prefix;
    }
  }
  return std::nullopt;
}

}  // namespace tallowmere
