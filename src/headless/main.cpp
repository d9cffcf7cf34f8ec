// tallowmere-headless: the agent without a window, driven by one JSON object per line.
//   stdin:  {"id": 1, "cmd": "get_status"}, {"id": 2, "cmd": "set_config", "args": {"config": {…}}}
//   stdout: {"id": 1, "ok": <result>} or {"id": 1, "error": "<text>"}, in order, and
//           {"event": "sync://status", "payload": {…}} for every status event.
// End of stdin, a closed stdout, SIGINT, SIGTERM or SIGHUP does what closing the window does, then
// exits with status 0.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/app.h"
#include "core/app/commands.h"
#include "core/app/instance.h"
#include "core/app/request.h"
#ifdef TALLOWMERE_PANEL
#include "headless/serve.h"
#endif
#include "platform/platform.h"
#include "protocol/json.h"

namespace {

using tallowmere::Json;

std::mutex out_mutex;

// False when the line could not be written whole: the reader of stdout has gone.
bool write_line(const Json& value) {
  std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(out_mutex);
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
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

// Every way out ends the same way; the workers are not awaited, like a closing window. Nothing
// here takes out_mutex: a writer blocked on a full stdout holds it, and every line written has
// already been flushed.
[[noreturn]] void shut_down(const tallowmere::AppHandle& app) {
  static std::once_flag once;
  std::call_once(once, [&] { tallowmere::handle_close_request(app); });
  std::_Exit(0);
}

#ifdef TALLOWMERE_PANEL
// --serve [--port N]: the panel for the browser instead of JSON lines. None: JSON lines.
std::optional<int> panel_port(int argc, char** argv) {
  bool serve = false;
  int port = tallowmere::headless::DEFAULT_PANEL_PORT;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0) {
      serve = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      std::string_view text = argv[++i];
      int value = -1;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      port = error == std::errc() && end == text.data() + text.size() ? value : -1;
    } else {
      std::fprintf(stderr, "usage: tallowmere-headless [--serve [--port N]]\n");
      std::exit(2);
    }
  }
  return serve ? std::optional(port) : std::nullopt;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TALLOWMERE_PANEL
  if (auto port = panel_port(argc, argv)) {
    tallowmere::platform::ignore_broken_pipe();
    return tallowmere::headless::serve_panel(*port);
  }
#else
  // This build has no panel, and so no options: one given is refused, not passed over.
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "usage: tallowmere-headless (this build has no panel: no --serve)\n");
    return 2;
  }
#endif
  tallowmere::platform::ignore_broken_pipe();
#ifdef _WIN32
  // Lines end in "\n" on every system: stdout would otherwise turn each into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const auto config_file = tallowmere::config_path();
  // One copy per user: a second would fight the first over the game's debugger.
  const auto instance = tallowmere::claim_instance(config_file);
  if (instance.outcome == tallowmere::InstanceClaim::Outcome::Running) {
    std::fprintf(stderr, "%s\n", tallowmere::ALREADY_RUNNING_MESSAGE);
    return EXIT_FAILURE;
  }
  // The signals go to one waiting thread only if it is set up before any other thread starts (the
  // log's writer is one); a signal that comes before the agent is made waits for it.
  std::promise<tallowmere::AppHandle> made;
  tallowmere::platform::on_termination_request(
      [agent = made.get_future().share()] { shut_down(agent.get()); });
  auto log = std::make_shared<tallowmere::Log>(tallowmere::default_log_dir());
  // The sink needs the handle it belongs to, to shut down when stdout has gone.
  auto handle = std::make_shared<std::optional<tallowmere::AppHandle>>();
  auto app = tallowmere::make_app(
      config_file,
      [handle](const std::string& name, const Json& payload) {
        if (!write_line(tallowmere::event_message(name, payload)) && *handle) shut_down(**handle);
      },
      log, "tallowmere-headless");
  if (!instance.error.empty()) {
    tallowmere::log_warning(app, "running without the one-copy lock: " + instance.error);
  }
  *handle = app;

  made.set_value(app);
  tallowmere::start_workers(app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!write_line(handle_line(app, config_file, line))) break;
  }
  shut_down(app);
}
