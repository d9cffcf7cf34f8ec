// The Script Extender's settings file in the game's bin folder: switching its Lua debugger on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace tallowmere {

enum class LuaDebuggerSetting {
  ScriptExtenderMissing,  // no "DWrite.dll" file in the bin folder; nothing was looked at
  AlreadyEnabled,         // "EnableLuaDebugger" is already true; nothing was written
  Enabled,                // the key is now true and the file was written
};

// Makes sure "ScriptExtenderSettings.json" in `bin_dir` holds "EnableLuaDebugger": true, keeping
// every other setting. A file that cannot be read, is not JSON or is not an object is left as it
// is and the error names the problem; so does a file that cannot be replaced.
Result<LuaDebuggerSetting> enable_lua_debugger(const std::filesystem::path& bin_dir);

// The injector's message for the outcome of enable_lua_debugger.
std::string debugger_setting_message(const Result<LuaDebuggerSetting>& outcome);

// The injector's message when the game's bin folder is unknown, so no check can be made.
inline constexpr std::string_view DEBUGGER_UNREACHABLE_NO_BIN_DIR_MESSAGE =
    "SE Lua debugger unreachable — set \"EnableLuaDebugger\": true in "
    "bin\\ScriptExtenderSettings.json and restart BG3";

}  // namespace tallowmere
