// tallowmere-headless: the agent without a window, driven by one JSON object per line.
//   stdin:  {"id": 1, "cmd": "get_status"}, {"id": 2, "cmd": "set_config", "args": {"config": {…}}}
//   stdout: {"id": 1, "ok": <result>} or {"id": 1, "error": "<text>"}, in order, and
//           {"event": "sync://status", "payload": {…}} for every status event.
// End of stdin, SIGINT or SIGTERM does what closing the window does, then exits with status 0.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/commands.h"
#include "core/json.h"
#include "core/request.h"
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

Json handle_line(const tallowmere::AppHandle& app, const tallowmere::fs::path& config_file,
                 const std::string& line) {
  auto request = tallowmere::parse_request(line);
  if (!request) return tallowmere::answer_error(std::nullopt, request.error());
  if (!request->command) return tallowmere::answer_error(request->id, request->command.error());
  const auto& command = *request->command;
  return tallowmere::answer(request->id,
                            tallowmere::run_command(app, config_file, command.name, command.args));
}

}  // namespace

int main() {
  const auto config_file = tallowmere::config_path();
  auto app = tallowmere::make_app(config_file, [](const std::string& name, const Json& payload) {
    write_line(tallowmere::event_message(name, payload));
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
