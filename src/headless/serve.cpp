#include "headless/serve.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app/app.h"
#include "core/app/commands.h"
#include "core/app/embedded.h"
#include "core/app/instance.h"
#include "core/app/log.h"
#include "core/app/request.h"
#include "platform/platform.h"
#include "protocol/json.h"
#include "shell/bridge.h"
#include "shell/page_assets.h"

namespace tallowmere::embedded {
extern const std::span<const EmbeddedFile> page_files;
extern const std::string_view panel_bridge_source;
extern const std::string_view app_icon_png;
}  // namespace tallowmere::embedded

namespace tallowmere::headless {

namespace {

using namespace std::chrono_literals;

constexpr const char* PANEL_BRIDGE_PATH = "/panel-bridge.js";
constexpr const char* PANEL_STYLE_PATH = "/panel.css";
// The page is laid out for the window's 440 pixels and never scrolls there. In a browser tab it
// keeps that width, centred, and scrolls when the tab is shorter than the page.
constexpr const char* PANEL_STYLE =
    "body { overflow: auto; }\n"
    "#app { box-sizing: border-box; max-width: 440px; margin: 0 auto; }\n";
// At most this many pages follow the events at once: each stream holds one of the server's
// threads, and the rest must stay free for commands and files.
constexpr std::size_t MAX_EVENT_STREAMS = 4;
constexpr int SERVER_THREADS = 12;
// A comment line this often keeps a quiet stream open through the browser's idle limits.
constexpr auto KEEP_ALIVE = 15s;
// Events a slow page may fall behind by; older ones go first (each status is whole in itself).
constexpr std::size_t MAX_QUEUED_EVENTS = 64;
constexpr std::size_t MAX_REQUEST_BODY = 1 << 20;

// The policy of the page's own meta tag, plus what only a header can say: no framing anywhere.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string line_of(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- the token -------------------------------------------------------------------------------

std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

// Compares in time that depends only on the lengths, which are no secret.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// $XDG_STATE_HOME/tallowmere, else ~/.local/state/tallowmere.
std::optional<fs::path> state_dir() {
  const char* env = std::getenv("XDG_STATE_HOME");
  if (env && env[0] == '/') return fs::path(env) / "tallowmere";
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / "tallowmere";
}

// Writes `text` into a new file only its owner can read, then renames it over `path`, so no one
// ever sees a half-written or more widely readable file.
bool write_private_file(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// ---- events ------------------------------------------------------------------------------------

class EventStream {
 public:
  void push(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == MAX_QUEUED_EVENTS) lines_.pop_front();
    lines_.push_back(line);
    ready_.notify_one();
  }
  // Ends the stream at its next turn, even while it waits.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The lines queued now, after waiting up to `limit` for one; none once closed.
  std::optional<std::deque<std::string>> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return closed_ || !lines_.empty(); });
    if (closed_) return std::nullopt;
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class EventHub {
 public:
  void publish(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) stream->push(line);
  }
  // A new stream. When as many pages as allowed already follow, the oldest stream ends: a page
  // closed or reloaded a moment ago is only noticed at its next write, and a browser does not
  // open a refused EventSource again.
  std::shared_ptr<EventStream> subscribe() {
    std::lock_guard lock(mutex_);
    if (streams_.size() >= MAX_EVENT_STREAMS) {
      streams_.front()->close();
      streams_.erase(streams_.begin());
    }
    return streams_.emplace_back(std::make_shared<EventStream>());
  }
  void unsubscribe(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_;
};

// ---- requests ----------------------------------------------------------------------------------

struct Refusal {
  int status;
  const char* text;
};

class Panel {
 public:
  Panel(AppHandle app, fs::path config_file, EventHub& hub, std::string token, int port)
      : app_(std::move(app)),
        config_file_(std::move(config_file)),
        hub_(hub),
        token_(std::move(token)),
        cookie_name_("tallowmere_panel_" + std::to_string(port)),
        hosts_{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)} {}

  void install(httplib::Server& server) {
    server.set_default_headers({
        {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(line_of(run(req.body)), "application/json");
    });
    server.Get("/api/events",
               [this](const httplib::Request&, httplib::Response& res) { stream_events(res); });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req.path, res);
    });
  }

 private:
  // Lets a request through to its route, or answers it with a refusal (or the sign-in).
  bool admit(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](Refusal r) {
      res.status = r.status;
      res.set_content(std::string(r.text) + "\n", "text/plain; charset=utf-8");
      return false;
    };
    // A name that resolves to 127.0.0.1 but is not ours is a page of another site rebinding
    // its own name to us.
    std::string host = req.get_header_value("Host");
    if (host != hosts_[0] && host != hosts_[1]) return refuse({403, "Unknown host."});
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      return refuse({403, "Requests from other sites are refused."});
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token_)) {
        return refuse({403, "This panel address is out of date: open the Tallowmere panel again."});
      }
      res.status = 303;
      res.set_header("Set-Cookie",
                     cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Location", "/");
      return false;
    }
    auto cookie = cookie_value(req.get_header_value("Cookie"));
    if (!cookie) return refuse({401, "Open the Tallowmere panel from its menu entry."});
    if (!same_secret(*cookie, token_)) {
      return refuse({403, "This panel session is out of date: open the Tallowmere panel again."});
    }
    if (req.method == "POST" && req.get_header_value("X-Requested-With") != "tallowmere") {
      return refuse({403, "Commands come from the panel's page only."});
    }
    return true;
  }

  std::optional<std::string> cookie_value(std::string_view header) const {
    while (!header.empty()) {
      auto end = header.find(';');
      std::string_view pair = header.substr(0, end);
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > cookie_name_.size() && pair.starts_with(cookie_name_) &&
          pair[cookie_name_.size()] == '=') {
        return std::string(pair.substr(cookie_name_.size() + 1));
      }
    }
    return std::nullopt;
  }

  // One request line in, the answer the agent prints for it out. Commands run one at a time, as
  // they do on the agent's input (and the state a document is served with is read between them).
  Json run(const std::string& body) {
    auto request = parse_request(body);
    if (!request) return answer_error(std::nullopt, request.error());
    if (!request->command) return answer_error(request->id, request->command.error());
    std::lock_guard lock(commands_);
    return answer(request->id,
                  run_command(app_, config_file_, request->command->name, request->command->args));
  }

  void stream_events(httplib::Response& res) {
    auto stream = hub_.subscribe();
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, first](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (std::exchange(*first, false)) {
            out = ": open\n\n";  // the page sees the stream open at once
          } else {
            auto lines = stream->take(KEEP_ALIVE);
            if (!lines) return false;
            for (const auto& line : *lines) out += "data: " + line + "\n\n";
            if (out.empty()) out = ": keep-alive\n\n";
          }
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) { hub_.unsubscribe(stream); });
  }

  void serve_file(const std::string& path, httplib::Response& res) {
    if (path == PANEL_BRIDGE_PATH) {
      res.set_content(std::string(embedded::panel_bridge_source), "text/javascript; charset=utf-8");
      return;
    }
    if (path == PANEL_STYLE_PATH) {
      res.set_content(PANEL_STYLE, "text/css; charset=utf-8");
      return;
    }
    if (path == "/favicon.ico") {  // the tab's icon, asked for by the browser on its own
      res.set_content(embedded::app_icon_png.data(), embedded::app_icon_png.size(), "image/png");
      return;
    }
    auto file = shell::find_page_file(embedded::page_files, std::string(shell::PAGE_ORIGIN) + path);
    if (!file) {
      res.status = 404;
      res.set_content("Not found.\n", "text/plain; charset=utf-8");
      return;
    }
    if (path == "/" || path == "/index.html") {
      res.set_content(document(file->data), std::string(file->mime_type));
      return;
    }
    res.set_content(file->data.data(), file->data.size(), std::string(file->mime_type));
  }

  // The page's document as the window serves it, with the bridge's script ahead of the page's and
  // the tab's style after the page's.
  std::string document(std::string_view html) {
    Json state;
    {
      std::lock_guard lock(commands_);
      state = shell::page_state(app_, config_file_);
    }
    std::string text = shell::document_with_state(html, state);
    auto head_end = text.find("</head>");
    if (head_end != std::string::npos) {
      text.insert(head_end, std::string("<script src=\"") + PANEL_BRIDGE_PATH +
                                "\"></script><link rel=\"stylesheet\" href=\"" + PANEL_STYLE_PATH +
                                "\">");
    }
    return text;
  }

  AppHandle app_;
  fs::path config_file_;
  EventHub& hub_;
  std::string token_;
  std::string cookie_name_;
  std::array<std::string, 2> hosts_;
  std::mutex commands_;
};

}  // namespace

int serve_panel(int port) {
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "tallowmere-headless: --port takes a number from 0 to 65535\n");
    return 2;
  }
  auto token = random_token();
  auto dir = state_dir();
  std::error_code error;
  if (!token || !dir || platform::prepare_private_dir(*dir, error) != platform::PrivateDir::Ready) {
    std::fprintf(stderr, "tallowmere-headless: no private folder for the panel's token%s%s\n",
                 dir ? " in " : "", dir ? dir->c_str() : "");
    return 1;
  }

  const auto config_file = config_path();
  // One copy per user, whichever face it has: two would fight over the game's debugger.
  const auto instance = claim_instance(config_file);
  if (instance.outcome == InstanceClaim::Outcome::Running) {
    std::fprintf(stderr, "%s\n", ALREADY_RUNNING_MESSAGE);
    return 1;
  }
  static EventHub hub;
  const fs::path token_file = *dir / "panel-token";
  // Ending by a signal ends like closing the window; the server's threads end with the process.
  // The handler is set up before the log's writer thread starts, so that the signal comes to it.
  std::promise<AppHandle> made;
  platform::on_termination_request([agent = made.get_future().share(), token_file] {
    ::unlink(token_file.c_str());
    handle_close_request(agent.get());
    std::_Exit(0);
  });
  auto app = make_app(
      config_file,
      [](const std::string& name, const Json& payload) {
        hub.publish(line_of(event_message(name, payload)));
      },
      std::make_shared<Log>(default_log_dir()), "tallowmere-headless");
  if (!instance.error.empty()) {
    log_warning(app, "running without the one-copy lock: " + instance.error);
  }
  made.set_value(app);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  server.set_payload_max_length(MAX_REQUEST_BODY);
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                        : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "tallowmere-headless: cannot listen on 127.0.0.1:%d (in use?)\n", port);
    return 1;
  }
  port = bound;
  Panel panel(app, config_file, hub, *token, port);
  panel.install(server);

  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (!write_private_file(token_file, *token + "\n") ||
      !write_private_file(*dir / "panel-address", address + "\n")) {
    std::fprintf(stderr, "tallowmere-headless: cannot write %s\n", token_file.c_str());
    return 1;
  }
  // The token goes to a terminal only: a service's output ends up in the journal, for others.
  if (::isatty(STDOUT_FILENO)) {
    std::printf("Tallowmere panel: %s?token=%s\n", address.c_str(), token->c_str());
  } else {
    std::printf("Tallowmere panel: %s (its token is in %s)\n", address.c_str(), token_file.c_str());
  }
  std::fflush(stdout);

  start_workers(app);
  server.listen_after_bind();
  std::fprintf(stderr, "tallowmere-headless: the panel server stopped\n");
  return 1;
}

}  // namespace tallowmere::headless
