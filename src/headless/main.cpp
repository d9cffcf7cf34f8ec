// tallowmere-headless: the agent without a window, driven by one JSON object per line.
//   stdin:  {"id": 1, "cmd": "get_status"}, {"id": 2, "cmd": "set_config", "args": {"config": {…}}}
//   stdout: {"id": 1, "ok": <result>} or {"id": 1, "error": "<text>"}, in order, and
//           {"event": "sync://status", "payload": {…}} for every status event.
// End of stdin, SIGINT or SIGTERM does what closing the window does, then exits with status 0.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/app.h"
#include "core/commands.h"
#include "core/json.h"
#include "platform/platform.h"

namespace {

using tallowmere::Json;

std::mutex out_mutex;

void write_line(const Json& value) {
  std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json reply(const Json* id, const char* key, Json value) {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out[key] = std::move(value);
  return out;
}

Json handle_line(const tallowmere::AppHandle& app, const tallowmere::fs::path& config_file,
                 const std::string& line) {
  auto request = tallowmere::parse_json_strict(line);
  if (!request) return reply(nullptr, "error", "not a JSON object");
  if (!request->is_object()) return reply(nullptr, "error", "not a JSON object");
  const Json* id = request->contains("id") ? &(*request)["id"] : nullptr;
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return reply(id, "error", "missing \"cmd\" (a command name)");
  }
  Json args = request->value("args", Json::object());
  if (!args.is_object()) return reply(id, "error", "\"args\" must be a JSON object");
  auto result = tallowmere::run_command(app, config_file, cmd->get<std::string>(), args);
  return result ? reply(id, "ok", *result) : reply(id, "error", result.error());
}

}  // namespace

int main() {
  const auto config_file = tallowmere::config_path();
  auto app = tallowmere::make_app(config_file, [](const std::string& name, const Json& payload) {
    write_line(Json{{"event", name}, {"payload", payload}});
  });

  // Both ways out end the same way; the workers are not awaited, like a closing window.
  auto shut_down = [state = app.state] {
    static std::once_flag once;
    std::call_once(once, [&] {
      tallowmere::handle_close_request(*state);
      std::lock_guard lock(out_mutex);
      std::fflush(stdout);
      std::_Exit(0);
    });
  };
  tallowmere::platform::on_termination_request(shut_down);
  tallowmere::start_workers(app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    write_line(handle_line(app, config_file, line));
  }
  shut_down();
}
