#include "core/bridge/se_settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/fs.h"

namespace tallowmere {

namespace {

constexpr char kSettingsName[] = "ScriptExtenderSettings.json";
constexpr char kBackupName[] = "ScriptExtenderSettings.json.bak";
// A settings file holds a few dozen keys; anything near this is not one.
constexpr std::size_t kMaxSettingsBytes = 4 * MiB;
constexpr char kKey[] = "EnableLuaDebugger";
// Far beyond any real settings file; keeps the recursive writer off the end of the stack.
constexpr std::size_t kMaxDepth = 512;

// A parsed JSON value that keeps each number as written, so that integers beyond 64 bits and
// decimals with many digits come out of the rewrite with the same value.
struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  explicit Node(Kind k = Kind::Null) : kind(k) {}

  Kind kind;
  bool boolean = false;
  std::string text;  // a number as written, or a string's decoded content
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // in file order until written
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n{Node::Kind::Boolean};
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) { return number(std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return number(std::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& as_written) {
    return number(as_written);
  }
  bool string(json::string_t& value) {
    Node n{Node::Kind::String};
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& key) {
    Open& top = stack_.back();
    if (!top.keys.insert(key).second && !repeated_key_) repeated_key_ = key;
    top.key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  Node& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  const std::optional<std::string>& repeated_key() const { return repeated_key_; }

 private:
  struct Open {
    Node node;
    std::string key;
    std::set<std::string> keys;
  };

  bool number(std::string text) {
    Node n{Node::Kind::Number};
    n.text = std::move(text);
    return add(std::move(n));
  }

  bool add(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (Open& top = stack_.back(); top.node.kind == Node::Kind::Array) {
      top.node.items.push_back(std::move(node));
    } else {
      top.node.members.emplace_back(std::move(top.key), std::move(node));
    }
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Open{Node{kind}, {}, {}});
    return true;
  }

  bool close() {
    Node node = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(node));
  }

  std::vector<Open> stack_;
  Node root_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::optional<std::string> repeated_key_;
};

void indent(std::string& out, std::size_t depth) {
  out.append(2 * depth, ' ');
}

void write_string(std::string& out, const std::string& text) {
  // The parser accepted only valid UTF-8, so the strict escaper cannot fail here.
  out += nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false);
}

// Two-space pretty print with members in ascending byte order of their keys.
void write_node(std::string& out, Node& node, std::size_t depth) {
  switch (node.kind) {
    case Node::Kind::Null:
      out += "null";
      return;
    case Node::Kind::Boolean:
      out += node.boolean ? "true" : "false";
      return;
    case Node::Kind::Number:
      out += node.text;
      return;
    case Node::Kind::String:
      write_string(out, node.text);
      return;
    case Node::Kind::Array:
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        indent(out, depth + 1);
        write_node(out, node.items[i], depth + 1);
        out += i + 1 < node.items.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += "]";
      return;
    case Node::Kind::Object:
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      std::sort(node.members.begin(), node.members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "{\n";
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        indent(out, depth + 1);
        write_string(out, node.members[i].first);
        out += ": ";
        write_node(out, node.members[i].second, depth + 1);
        out += i + 1 < node.members.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += "}";
      return;
  }
}

// `position` counts the bytes read up to and including the offending one.
std::string line_and_column(std::string_view text, std::size_t position) {
  std::string_view before = text.substr(0, position > 0 ? position - 1 : 0);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_break = before.rfind('\n');
  std::size_t column =
      before.size() - (last_break == std::string_view::npos ? 0 : last_break + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

struct Settings {
  Node object{Node::Kind::Object};
  std::optional<std::string> repeated_key;
};

// The file's object, or the reason the file must be left alone.
Result<Settings> parse_settings(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nothing to keep in an empty file, so it is as good as a missing one.
  if (only_white_space(text)) return Settings{};
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.too_deep()) return fail(std::string(kSettingsName) + " is nested too deeply");
    return fail(std::string(kSettingsName) + " is not valid JSON (" +
                line_and_column(text, builder.error_position()) + ")");
  }
  if (builder.root().kind != Node::Kind::Object) {
    return fail(std::string(kSettingsName) + " does not hold a JSON object");
  }
  return Settings{std::move(builder.root()), builder.repeated_key()};
}

// With the key given twice, the last one counts, as with most JSON readers.
bool is_true(const Node& settings) {
  auto last = std::find_if(settings.members.rbegin(), settings.members.rend(),
                           [](const auto& m) { return m.first == kKey; });
  return last != settings.members.rend() && last->second.kind == Node::Kind::Boolean &&
         last->second.boolean;
}

}  // namespace

Result<LuaDebuggerSetting> enable_lua_debugger(const std::filesystem::path& bin_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(bin_dir / "DWrite.dll", ec)) {
    return LuaDebuggerSetting::ScriptExtenderMissing;
  }

  fs::path path = bin_dir / kSettingsName;
  fs::file_status status = fs::status(path, ec);
  bool exists = status.type() != fs::file_type::not_found;
  Node settings{Node::Kind::Object};
  std::optional<std::string> original;
  if (exists) {
    Result<std::string> text = read_file(path, kMaxSettingsBytes);
    if (!text) return fail(text.error());
    Result<Settings> parsed = parse_settings(*text);
    if (!parsed) return fail(parsed.error());
    if (is_true(parsed->object)) return LuaDebuggerSetting::AlreadyEnabled;
    if (parsed->repeated_key) {
      // Rewriting would keep only one of the values.
      return fail(std::string(kSettingsName) + " holds the key " +
                  nlohmann::json(*parsed->repeated_key).dump(-1, ' ', false) + " more than once");
    }
    // The replacing rename would go through a read-only file; respect it as a write would.
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
      return fail(os_error_text(std::make_error_code(std::errc::permission_denied)));
    }
    settings = std::move(parsed->object);
    original = std::move(*text);
  }

  Node enabled{Node::Kind::Boolean};
  enabled.boolean = true;
  auto member = std::find_if(settings.members.begin(), settings.members.end(),
                             [](const auto& m) { return m.first == kKey; });
  if (member != settings.members.end()) {
    member->second = std::move(enabled);
  } else {
    settings.members.emplace_back(kKey, std::move(enabled));
  }

  std::string bytes;
  write_node(bytes, settings, 0);
  // The player's own file is kept once, as it was before our first change to it.
  if (original && !fs::exists(fs::symlink_status(bin_dir / kBackupName, ec))) {
    if (Result<void> saved = write_file_atomic(bin_dir / kBackupName, *original); !saved) {
      return fail("couldn't keep a backup of " + std::string(kSettingsName) + ": " + saved.error());
    }
  }
  if (Result<void> written = write_file_atomic(path, bytes); !written) return fail(written.error());
  return LuaDebuggerSetting::Enabled;
}

std::string debugger_setting_message(const Result<LuaDebuggerSetting>& outcome) {
  if (!outcome) return "couldn't enable the SE Lua debugger: " + outcome.error();
  switch (*outcome) {
    case LuaDebuggerSetting::ScriptExtenderMissing:
      return "Script Extender (DWrite.dll) not found in the game's bin folder — install bg3se "
             "first";
    case LuaDebuggerSetting::AlreadyEnabled:
      return "waiting for the Script Extender Lua debugger (port 9998)…";
    case LuaDebuggerSetting::Enabled:
      return "Lua debugger enabled in ScriptExtenderSettings.json — restart BG3 to activate "
             "auto-injection";
  }
  return {};
}

}  // namespace tallowmere
