#include "core/bridge/se_settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/fs.h"
#include "protocol/json_tree.h"

namespace tallowmere {

namespace {

constexpr char SETTINGS_NAME[] = "ScriptExtenderSettings.json";
constexpr char BACKUP_NAME[] = "ScriptExtenderSettings.json.bak";
// A settings file holds a few dozen keys; anything near this is not one.
constexpr std::size_t MAX_SETTINGS_BYTES = 4 * MiB;
constexpr char DEBUGGER_KEY[] = "EnableLuaDebugger";

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The file's object, or the reason the file must be left alone.
Result<JsonTree> parse_settings(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nothing to keep in an empty file, so it is as good as a missing one.
  if (only_white_space(text)) return JsonTree{JsonNode{JsonNode::Kind::Object}, std::nullopt};
  Result<JsonTree> tree = parse_json_tree(text);
  if (!tree) return fail(std::string(SETTINGS_NAME) + " " + tree.error());
  if (tree->root.kind != JsonNode::Kind::Object) {
    return fail(std::string(SETTINGS_NAME) + " does not hold a JSON object");
  }
  return tree;
}

// With the key given twice, the last one counts, as with most JSON readers.
bool is_true(const JsonNode& settings) {
  auto last = std::find_if(settings.members.rbegin(), settings.members.rend(),
                           [](const auto& m) { return m.first == DEBUGGER_KEY; });
  return last != settings.members.rend() && last->second.kind == JsonNode::Kind::Boolean &&
         last->second.boolean;
}

}  // namespace

Result<LuaDebuggerSetting> enable_lua_debugger(const std::filesystem::path& bin_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(bin_dir / "DWrite.dll", ec)) {
    return LuaDebuggerSetting::ScriptExtenderMissing;
  }

  fs::path path = bin_dir / SETTINGS_NAME;
  fs::file_status status = fs::status(path, ec);
  bool exists = status.type() != fs::file_type::not_found;
  JsonNode settings{JsonNode::Kind::Object};
  std::optional<std::string> original;
  if (exists) {
    Result<std::string> text = read_file(path, MAX_SETTINGS_BYTES);
    if (!text) return fail(text.error());
    Result<JsonTree> parsed = parse_settings(*text);
    if (!parsed) return fail(parsed.error());
    if (is_true(parsed->root)) return LuaDebuggerSetting::AlreadyEnabled;
    if (parsed->repeated_key) {
      // Rewriting would keep only one of the values.
      return fail(std::string(SETTINGS_NAME) + " holds the key " +
                  nlohmann::json(*parsed->repeated_key).dump(-1, ' ', false) + " more than once");
    }
    // The replacing rename would go through a read-only file; respect it as a write would.
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
      return fail(os_error_text(std::make_error_code(std::errc::permission_denied)));
    }
    settings = std::move(parsed->root);
    original = std::move(*text);
  }

  JsonNode enabled{JsonNode::Kind::Boolean};
  enabled.boolean = true;
  auto member = std::find_if(settings.members.begin(), settings.members.end(),
                             [](const auto& m) { return m.first == DEBUGGER_KEY; });
  if (member != settings.members.end()) {
    member->second = std::move(enabled);
  } else {
    settings.members.emplace_back(DEBUGGER_KEY, std::move(enabled));
  }

  const std::string bytes = write_json_tree(settings);
  // The player's own file is kept once, as it was before our first change to it.
  if (original && !fs::exists(fs::symlink_status(bin_dir / BACKUP_NAME, ec))) {
    if (Result<void> saved = write_file_atomic(bin_dir / BACKUP_NAME, *original); !saved) {
      return fail("couldn't keep a backup of " + std::string(SETTINGS_NAME) + ": " + saved.error());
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
