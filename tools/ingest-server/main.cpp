// ingest-server: a stand-in for the companion web app. It offers the three ingest endpoints on
// loopback, inflates and checks snapshot bodies, numbers accepted snapshots, keeps the last
// documents in a folder, and can be told to answer the next requests with given statuses.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fs.h"
#include "protocol/json.h"

namespace {

using tallowmere::Json;
namespace fs = std::filesystem;

constexpr std::size_t MAX_BODY = 64u << 20;       // as sent, before inflating
constexpr std::size_t MAX_INFLATED = 128u << 20;  // bounds a gzip bomb

const char* const USAGE =
    "usage: ingest-server [--port N] [--sync-code CODE] [--store DIR] [--fail-with S1,S2,...]\n"
    "  --port N          listen on 127.0.0.1:N (default 3000; 0 picks a free port)\n"
    "  --sync-code CODE  answer 401 to requests whose x-sync-code differs\n"
    "  --store DIR       keep snapshot.json, live.json and session.log in DIR\n"
    "  --fail-with LIST  answer the next ingest requests with these statuses, in order\n"
    "  --outages E,L     every E seconds, answer 503 to every ingest request for L seconds\n"
    "  --keep-snapshots  keep every accepted snapshot as snapshots/SEQ.json in the store\n"
    "POST /__control with {\"replies\":[503,{\"status\":200,\"body\":\"...\"}]} replaces the\n"
    "scripted answers; every control answer reports {\"received\":N,\"pending\":M}.\n";

// An answer given in place of the endpoint's own; `body` goes out as plain text.
struct Reply {
  int status = 200;
  std::string body;
};

// A web app that goes down now and then: the first outage begins `every` after the start.
struct Outages {
  std::chrono::seconds every{0};
  std::chrono::seconds length{0};
};

struct Options {
  int port = 3000;
  std::optional<std::string> sync_code;
  std::optional<fs::path> store;
  std::deque<Reply> replies;
  std::optional<Outages> outages;
  bool keep_snapshots = false;
};

// Digits only, so signs and spaces, which stol would take, are refused. Nine digits at most keep
// the value within even a 32-bit long (999999999 is below 2147483647).
std::optional<long> parse_seconds(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stol(text);
}

std::optional<int> parse_status(const std::string& text) {
  try {
    std::size_t used = 0;
    const int status = std::stoi(text, &used);
    // stoi stops at the first character it cannot use, so "503x" gives 503 with `used` 3 of 4 and
    // is refused. Empty or overflowing text makes it throw, which also ends in nullopt.
    if (used == text.size() && status >= 100 && status <= 599) return status;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Gives nullopt at the first argument it cannot accept, and main then prints the usage. A repeated
// option overrides the earlier one, except --fail-with, whose statuses add up.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep-snapshots") {
      options.keep_snapshots = true;
      continue;
    }
    // Each option from here on takes a value, so one that stands last on the command line is an
    // error. The flag without a value has to be handled before this.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--port") {
      try {
        std::size_t used = 0;
        options.port = std::stoi(value, &used);
        if (used != value.size() || options.port < 0 || options.port > 65535) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (arg == "--sync-code") {
      options.sync_code = value;
    } else if (arg == "--store") {
      options.store = fs::path(value);
    } else if (arg == "--outages") {
      const std::size_t comma = value.find(',');
      if (comma == std::string::npos) return std::nullopt;
      auto every = parse_seconds(value.substr(0, comma));
      auto length = parse_seconds(value.substr(comma + 1));
      // An outage must be shorter than its period. As a length is never negative, this also
      // refuses a period of 0, by which `in_outage` would otherwise divide.
      if (!every || !length || *length >= *every) return std::nullopt;
      options.outages = Outages{std::chrono::seconds(*every), std::chrono::seconds(*length)};
    } else if (arg == "--fail-with") {
      std::size_t start = 0;
      // With `<=`, the empty item after a trailing comma is still looked at and refused, as is an
      // empty list. "503,429" gives items at 0 and 4, then `start` is 8, past the size of 7, and
      // the loop ends.
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const auto status = parse_status(value.substr(start, comma - start));
        if (!status) return std::nullopt;
        options.replies.push_back({*status, "scripted failure"});
        start = comma + 1;
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The current UTC time as RFC 3339 with milliseconds, e.g. "2026-12-15T10:00:00.123Z".
std::string rfc3339_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  // Splitting at midnight UTC lets the calendar date come from the whole days and the clock time
  // from the remainder.
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                int(hms.subseconds().count()));
  return text;
}

// Request handlers run on httplib's threads, possibly several at once. `mutex_` guards the
// sequence number, the scripted replies and the stored files, while the request counter is atomic.
// Ingest requests all pass through `handle`, which decides whether the endpoint gets to answer;
// control requests bypass it, so they are neither counted nor hit by outages.
class IngestServer {
 public:
  explicit IngestServer(Options options) : options_(std::move(options)) {}

  // The handlers capture `this`, so the object must stay alive and in place for as long as the
  // server serves.
  void install(httplib::Server& server) {
    // httplib's default adds SO_REUSEPORT, which would let a second server share the port and
    // take half of the requests; a busy port must be an error instead.
    server.set_socket_options([](socket_t sock) {
      // On POSIX systems this still lets a restarted server bind while old connections linger in
      // TIME_WAIT.
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    server.set_payload_max_length(MAX_BODY);
    // Taking a content reader leaves the body unread until `handle` asks for it, so an oversized
    // one can be cut off while it inflates. The control endpoint below gets its body ready in
    // `req.body`.
    server.Post("/api/ingest", [this](const auto& req, auto& res, const auto& reader) {
      handle(req, res, reader,
             [this](const auto& r, auto& s, std::string& b) { snapshot(r, s, b); });
    });
    server.Post("/api/ingest/live", [this](const auto& req, auto& res, const auto& reader) {
      handle(req, res, reader, [this](const auto& r, auto& s, std::string& b) { live(r, s, b); });
    });
    server.Post("/api/ingest/session", [this](const auto& req, auto& res, const auto& reader) {
      handle(req, res, reader,
             [this](const auto& r, auto& s, std::string& b) { session(r, s, b); });
    });
    server.Post("/__control",
                [this](const httplib::Request& req, httplib::Response& res) { control(req, res); });
    server.set_logger(
        [this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });
  }

 private:
  using Endpoint = std::function<void(const httplib::Request&, httplib::Response&, std::string&)>;

  static void answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
  }

  // Reads the body (inflated by httplib when it is gzip-encoded) within MAX_INFLATED, then lets
  // a scripted reply, the header checks and the endpoint answer, in that order.
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader, const Endpoint& endpoint) {
    std::string body;
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      // Checked before appending, so `body` never grows past the limit; exactly 128 MiB still
      // passes. Returning false makes the read fail, and `too_large` tells this case from bad data
      // afterwards.
      if (body.size() + n > MAX_INFLATED) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    // Counted before any verdict, so refused requests and those met by an outage are in the
    // control answer's "received" as well.
    ++received_;
    // Comes before the scripted replies, so an outage does not use any of them up.
    if (in_outage()) {
      if (!read) res.set_header("Connection", "close");
      answer(res, 503, "outage");
      return;
    }
    if (auto scripted = next_reply()) {
      // The body may be unread when the request broke; the connection must not be reused then.
      if (!read) res.set_header("Connection", "close");
      answer(res, scripted->status, scripted->body);
      return;
    }
    if (!read) {
      res.set_header("Connection", "close");
      if (res.status == 413) {  // httplib's verdict on the body as sent
        answer(res, 413, "body larger than 64 MiB");
      } else if (too_large) {
        answer(res, 413, "body inflates to more than 128 MiB");
      } else {
        answer(res, 422, "body is not valid gzip data");
      }
      return;
    }
    // The header is required even when no --sync-code was given; only its value goes unchecked
    // then.
    if (!req.has_header("x-sync-code")) return answer(res, 400, "missing x-sync-code header");
    if (options_.sync_code && req.get_header_value("x-sync-code") != *options_.sync_code) {
      return answer(res, 401, "unknown sync code");
    }
    // An exact comparison: a value with parameters, such as "application/json; charset=utf-8",
    // gets 400 too.
    if (req.get_header_value("content-type") != "application/json") {
      return answer(res, 400, "content-type must be application/json");
    }
    endpoint(req, res, body);
  }

  void snapshot(const httplib::Request& req, httplib::Response& res, std::string& body) {
    // The body is already inflated here; the header still tells how it was sent, so a snapshot
    // sent as plain JSON is refused.
    if (req.get_header_value("content-encoding") != "gzip") {
      return answer(res, 400, "content-encoding must be gzip");
    }
    auto doc = tallowmere::parse_json_strict(body);
    if (!doc || !doc->is_object()) return answer(res, 422, "snapshot is not a JSON object");
    std::uint64_t seq = 0;
    {
      // One lock spans the numbering and both writes. Otherwise, of two snapshots arriving
      // together, the one numbered 4 could overwrite snapshot.json after number 5. Refused
      // snapshots use up no number.
      std::lock_guard lock(mutex_);
      seq = ++seq_;
      store("snapshot.json", body);
      if (options_.keep_snapshots) store("snapshots/" + std::to_string(seq) + ".json", body);
    }
    // `log` reads "seq" back out of this body to print it.
    Json summary{{"seq", seq}, {"capturedAt", rfc3339_now()}};
    res.status = 200;
    res.set_content(summary.dump(), "application/json");
  }

  void live(const httplib::Request&, httplib::Response& res, std::string& body) {
    auto doc = tallowmere::parse_json_strict(body);
    if (!doc || !doc->is_object()) return answer(res, 422, "live document is not a JSON object");
    {
      // Keeps two live documents from writing the same file at once; the later one replaces the
      // earlier.
      std::lock_guard lock(mutex_);
      store("live.json", body);
    }
    res.status = 200;
    res.set_content("{\"ok\":true}", "application/json");
  }

  void session(const httplib::Request&, httplib::Response& res, std::string& body) {
    auto doc = tallowmere::parse_json_strict(body);
    const Json* action = nullptr;
    // The size check refuses any further key beside "action". The pointer leads into `doc`, which
    // therefore has to live until the end of the method.
    if (doc && doc->is_object() && doc->size() == 1 && doc->contains("action")) {
      action = &(*doc)["action"];
    }
    static const std::vector<std::string> words{"start", "pause", "resume", "end"};
    // The order matters: the pointer is tested before it is used, and the type before the value is
    // read as a string.
    if (action == nullptr || !action->is_string() ||
        std::find(words.begin(), words.end(), action->get<std::string>()) == words.end()) {
      return answer(res, 422, "expected {\"action\": start, pause, resume or end}");
    }
    if (options_.store) {
      std::lock_guard lock(mutex_);
      // Append mode keeps the earlier actions, and the lock keeps lines of simultaneous requests
      // in one piece.
      std::ofstream out(*options_.store / "session.log", std::ios::app | std::ios::binary);
      out << rfc3339_now() << ' ' << action->get<std::string>() << '\n';
    }
    res.status = 200;
    res.set_content("{\"ok\":true}", "application/json");
  }

  // Called with mutex_ held.
  void store(const std::string& name, const std::string& bytes) {
    // Without --store this does nothing, so callers need not ask. A failed write is only logged,
    // and the request is still accepted.
    if (!options_.store) return;
    auto written = tallowmere::write_file_atomic(*options_.store / name, bytes);
    if (!written) log_line("cannot store " + name + ": " + written.error());
  }

  // With 60,10 the server is up at 5 s (the first period has no outage), down at 65 s (65 % 60 =
  // 5, below 10), up at 75 s and down again at 125 s. No lock is needed, as neither the outages
  // nor the start time change after construction.
  bool in_outage() const {
    if (!options_.outages) return false;
    auto since = std::chrono::steady_clock::now() - started_;
    auto into_period = since % options_.outages->every;
    return since >= options_.outages->every && into_period < options_.outages->length;
  }

  // Takes the oldest scripted reply off the queue, which the three ingest endpoints share. The
  // lock keeps two requests from getting the same one.
  std::optional<Reply> next_reply() {
    std::lock_guard lock(mutex_);
    if (options_.replies.empty()) return std::nullopt;
    Reply reply = options_.replies.front();
    options_.replies.pop_front();
    return reply;
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as {}, which changes nothing and just reports the state.
    auto doc = tallowmere::parse_json_strict(req.body.empty() ? "{}" : req.body);
    if (!doc || !doc->is_object()) return answer(res, 400, "expected a JSON object");
    // Held to the end, so that "pending" describes the very list this request left behind.
    std::lock_guard lock(mutex_);
    if (doc->contains("replies")) {
      const Json& list = (*doc)["replies"];
      if (!list.is_array()) return answer(res, 400, "replies must be a list");
      // Built aside and swapped in only when each item has passed, so a bad item leaves the old
      // replies in place. An empty list clears them.
      std::deque<Reply> replies;
      for (const Json& item : list) {
        Reply reply{0, "scripted failure"};
        // An item is either a bare status or an object with "status" and, if wanted, "body";
        // `status` points at the number in both forms, or is null when the object has none.
        const Json* status = &item;
        if (item.is_object()) {
          status = item.contains("status") ? &item["status"] : nullptr;
          if (item.contains("body")) {
            if (!item["body"].is_string()) return answer(res, 400, "a body must be a string");
            reply.body = item["body"].get<std::string>();
          }
        }
        // The type is tested before the range, so a string or 503.5 is refused without being
        // compared.
        if (status == nullptr || !status->is_number_integer() || *status < 100 || *status > 599) {
          return answer(res, 400, "each reply needs a status from 100 to 599");
        }
        reply.status = status->get<int>();
        replies.push_back(std::move(reply));
      }
      options_.replies = std::move(replies);
    }
    Json state{{"received", received_.load()}, {"pending", options_.replies.size()}};
    res.status = 200;
    res.set_content(state.dump(), "application/json");
  }

  // One line per request; headers (the sync code among them) and bodies are never printed.
  void log(const httplib::Request& req, const httplib::Response& res) {
    // A request line that could not be read (such as the rest of a body cut off above) has none.
    std::string line =
        req.method.empty() ? std::string("malformed request") : req.method + " " + req.path;
    line += " " + std::to_string(res.status);
    if (req.path == "/api/ingest" && res.status == 200) {
      // The number comes from the answer itself. A scripted 200 may hold other text, and its line
      // then goes without one.
      auto summary = tallowmere::parse_json_strict(res.body);
      if (summary && summary->contains("seq")) line += " seq=" + (*summary)["seq"].dump();
    }
    log_line(line);
  }

  // Has a mutex of its own because `store` calls it with `mutex_` held, and locking that again
  // would deadlock. The flush lets a program reading through a pipe see each line at once.
  void log_line(const std::string& line) {
    std::lock_guard lock(print_mutex_);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  // Only `replies` changes while serving, under `mutex_`; the rest stays as parsed.
  Options options_;
  std::mutex mutex_;
  std::mutex print_mutex_;
  // The last number given out. It is not read back from the store, so each run starts at 1 again.
  std::uint64_t seq_ = 0;
  std::atomic<std::uint64_t> received_{0};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// Exits with 2 for bad arguments and 1 when the folder, the port or the serving fails.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  if (options->store) {
    std::error_code ec;
    // Creating the subfolder creates the store above it too; folders that already exist are no
    // error.
    fs::create_directories(*options->store / (options->keep_snapshots ? "snapshots" : ""), ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", options->store->string().c_str(),
                   tallowmere::os_error_text(ec).c_str());
      return 1;
    }
  }
  // Copied out now because `options` is moved from below, and the error message still needs the
  // wanted port.
  const int wanted_port = options->port;
  httplib::Server server;
  IngestServer ingest(std::move(*options));
  ingest.install(server);

  int port = wanted_port;
  if (wanted_port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", wanted_port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", wanted_port);
    return 1;
  }
  // Printed after the bind, so it names the real port even for --port 0. The flush matters when
  // stdout is a pipe, where the line would otherwise sit in the buffer while the server runs.
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
