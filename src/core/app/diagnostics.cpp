/*
 * Puts together one plain-text report from the settings, the status, the folders, the Script
 * Extender's debugger keys and the end of the log. Settings and status are copied once at the
 * start, so the report's parts agree on them. What cannot be read becomes a phrase in the text and
 * does not fail the report. The sync code is masked in the settings and scrubbed from the finished
 * text as well.
 */
#include "core/app/diagnostics.h"

#include "core/app/login_start.h"
#include "platform/platform.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

constexpr const char* SE_SETTINGS_FILE = "ScriptExtenderSettings.json";

// The Lua debugger's keys of the Script Extender's settings file, as the file has them.
std::string debugger_settings(const std::optional<fs::path>& game_bin_dir) {
  if (!game_bin_dir) return "unknown (game folder not found)";
  const fs::path file = *game_bin_dir / SE_SETTINGS_FILE;
  auto bytes = read_file(file, MiB);
  if (!bytes) return "cannot read " + path_to_text(file) + ": " + bytes.error();
  auto json = parse_json_strict(*bytes);
  if (!json || !json->is_object()) return path_to_text(file) + " is not a JSON object";
  std::string out;
  for (const auto& [key, value] : json->items()) {
    // Matches the word anywhere in a top-level key, case-sensitively. A file with
    // EnableLuaDebugger true and another key LogFailedCompile gives just "EnableLuaDebugger =
    // true".
    if (key.find("Debugger") == std::string::npos) continue;
    if (!out.empty()) out += ", ";
    // Invalid UTF-8 in a value is replaced, where the default handler would throw.
    out += key + " = " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out.empty() ? "no debugger keys (EnableLuaDebugger is off by default)" : out;
}

std::string or_none(const std::optional<std::string>& v) {
  return v ? *v : "none";
}

}  // namespace

std::string diagnostics_text(const AppHandle& app, const fs::path& config_file) {
  const Config config = app.state->config();
  const StatusSnapshot status = app.state->status();
  Json settings = to_json(config);
  // A code of nothing but white space counts as empty here, as it does in the log's start line.
  settings["syncCode"] = trim_unicode(config.sync_code).empty() ? "(empty)" : "(set, hidden)";
  settings["startAtLogin"] = starts_at_login();
  const fs::path log_dir = app.log ? app.log->dir() : default_log_dir();

  std::string text;
  auto line = [&](const std::string& s) { text += s + "\n"; };
  line("Tallowmere diagnostics");
  line("version: " + std::string(TALLOWMERE_VERSION));
  line("system: " + platform::system_name());
  line("");
  line("settings: " + settings.dump(2, ' ', false, Json::error_handler_t::replace));
  line("status: " + to_json(status).dump(2, ' ', false, Json::error_handler_t::replace));
  line("");
  line("folders:");
  line("  settings file: " + path_to_text(config_file));
  line("  log folder: " + path_to_text(log_dir));
  line("  Script Extender folder: " + or_none(status.se_dir));
  line("  game folder: " + or_none(status.game_bin_dir));
  line("  program: " + path_to_text(platform::executable_path().value_or(fs::path())));
  line("Script Extender debugger settings: " +
       debugger_settings(app.state->discovery().game_bin_dir));
  line("");
  // Lines still queued for the writer thread must reach the file before the files are read back.
  if (app.log) app.log->flush();
  auto lines = last_log_lines(log_dir, DIAGNOSTICS_LOG_LINES);
  line("log (last " + std::to_string(lines.size()) + " lines):");
  for (const auto& l : lines) line(l);
  // Whatever a folder name or a server's answer carried, the code does not leave with the text.
  return scrub(std::move(text), secret_forms(config.sync_code));
}

}  // namespace tallowmere
