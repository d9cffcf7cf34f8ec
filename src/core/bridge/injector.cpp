#include "core/bridge/injector.h"

#include <asio.hpp>

#include "core/app/embedded.h"
#include "core/bridge/se_settings.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

// The file's name goes into the chunk from MOD_FILE_NAME, the one place that names it.
const std::string BOOTSTRAP_TEXT = std::string(
                                       "(function()\n"
                                       "  local src = Ext.IO.LoadFile(\"") +
                                   MOD_FILE_NAME +
                                   "\")\n"
                                   "  if src == nil or src == \"\" then return \"error: " +
                                   MOD_FILE_NAME +
                                   " missing\" end\n"
                                   "  local fn, err = Ext.Utils.LoadString(src)\n"
                                   "  if not fn then return \"error: \" .. tostring(err) end\n"
                                   "  local ok, res = pcall(fn)\n"
                                   "  if not ok then return \"error: \" .. tostring(res) end\n"
                                   "  return tostring(res)\n"
                                   "end)()";

}  // namespace

const std::string_view BOOTSTRAP_CHUNK = BOOTSTRAP_TEXT;

namespace {

std::string socket_error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return std::string(EARLY_EOF);
  return os_error_text(ec);
}

// The socket to the debugger. Reads wait at most one tick; bytes arriving later are kept.
class DebuggerSocket {
 public:
  DebuggerSocket() : socket_(io_) {}

  Result<void> connect(std::string_view host, std::uint16_t port, Millis timeout) {
    std::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail(os_error_text(ec));
    std::error_code result = asio::error::would_block;
    socket_.async_connect({address, port}, [&](const std::error_code& e) { result = e; });
    io_.run_for(timeout);
    if (result == asio::error::would_block) {
      socket_.close(ec);
      io_.run();  // lets the cancelled handler finish before `result` goes out of scope
      return fail(os_error_text(std::make_error_code(std::errc::timed_out)));
    }
    if (result) return fail(os_error_text(result));
    io_.restart();
    return {};
  }

  // Bounded like a read: a peer that stops reading cannot hold the injector.
  Result<void> write(const Bytes& frame) {
    bool done = false;
    std::error_code result;
    std::size_t n = 0;
    asio::async_write(socket_, asio::buffer(frame),
                      [&](const std::error_code& e, std::size_t written) {
                        done = true;
                        result = e;
                        n = written;
                      });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    if (!done) {
      std::error_code ignored;
      socket_.close(ignored);
      // The cancelled handlers run before `done` and `result` go out of scope.
      io_.restart();
      while (!done && io_.run_one() > 0) {
      }
      return fail(os_error_text(std::make_error_code(std::errc::timed_out)));
    }
    if (result) return fail(socket_error_text(result));
    if (n < frame.size()) return fail("write zero");
    return {};
  }

  // The bytes that arrived within `tick` (empty when none did), or the error that ended the stream.
  Result<Bytes> read_some(Millis tick) {
    // One read stays outstanding across ticks, so bytes that arrive after a tick are not lost.
    if (!reading_) {
      reading_ = true;
      socket_.async_read_some(asio::buffer(buffer_),
                              [this](const std::error_code& e, std::size_t n) {
                                reading_ = false;
                                received_.insert(received_.end(), buffer_, buffer_ + n);
                                if (e) error_ = e;
                              });
    }
    io_.restart();
    io_.run_for(tick);
    if (!received_.empty()) {
      Bytes out;
      out.swap(received_);
      return out;
    }
    if (error_) return fail(socket_error_text(error_));
    return Bytes{};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::uint8_t buffer_[16384];
  bool reading_ = false;
  Bytes received_;
  std::error_code error_;
};

// What an evaluation result means for the user: the status word, the message and whether the mod
// is now active.
struct Verdict {
  bool injected;
  const char* word;
  std::string message;
};

Verdict interpret(const EvaluationResult& r) {
  if (r.error_text) return {false, "error", "mod injection failed: " + *r.error_text};
  if (!r.value_text) return {true, "injected", "capture mod injected — no mod install needed"};
  const std::string& v = *r.value_text;
  if (v.size() >= 6 && v.starts_with("error:"))
    return {false, "error", "mod injection failed: " + v};
  if (v == "already-loaded") {
    return {true, "injected", "capture mod already active (DivodAvuvuviv.pak installed)"};
  }
  return {true, "injected", "capture mod injected — no mod install needed"};
}

// Carries out a session's actions in order; how the session ended, if it did.
std::optional<SessionEnd> carry_out(SessionOutput out, DebuggerSocket& socket, AppState& state) {
  for (auto& action : out.actions) {
    if (const auto* frame = std::get_if<Bytes>(&action)) {
      if (Result<void> w = socket.write(*frame); !w) {
        return SessionEnd{SessionEnd::Kind::Disconnected, w.error()};
      }
    } else {
      auto& report = std::get<InjectorReport>(action);
      set_injector_status(state, report.word, std::move(report.message));
    }
  }
  return std::move(out.end);
}

// Talks to one connection until it breaks or the debugger asks for another protocol version.
SessionEnd run_debugger_session(DebuggerSocket& socket, AppState& state, Clock& clock,
                                std::uint64_t version, std::stop_token stop) {
  DebuggerSession session(version);
  if (auto end = carry_out(session.start(), socket, state)) return *end;
  while (!stop.stop_requested()) {
    auto received = socket.read_some(READ_TICK);
    if (!received) return {SessionEnd::Kind::Disconnected, received.error()};
    if (auto end = carry_out(session.receive(*received, clock.now()), socket, state)) return *end;
  }
  return {SessionEnd::Kind::Disconnected, "stopped"};
}

}  // namespace

void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message) {
  if (message) message = one_line(*message);
  bool changed = false;
  state.update_status(Emit::No, [&](StatusSnapshot& s) {
    changed = s.injector_status != word || s.injector_message != message;
    s.injector_status = word;
    s.injector_message = std::move(message);
  });
  // A peer that repeats itself thousands of times a second must not flood the page.
  if (changed) state.emit_status();
}

void ensure_mod_file(const fs::path& se_dir) {
  fs::path path = se_dir / MOD_FILE_NAME;
  auto current = read_file(path, MiB);
  if (current && *current == embedded::capture_mod_source) return;
  // A failure shows later, when the bootstrap chunk reports the file missing.
  (void)write_file_atomic(path, embedded::capture_mod_source);
}

std::string unreachable_message(const std::optional<fs::path>& game_bin_dir) {
  if (!game_bin_dir) return std::string(DEBUGGER_UNREACHABLE_NO_BIN_DIR_MESSAGE);
  return debugger_setting_message(enable_lua_debugger(*game_bin_dir));
}

SessionOutput DebuggerSession::start() {
  SessionOutput out;
  out.actions.emplace_back(encode_frame(encode_connect_request(announced_version_)));
  out.actions.emplace_back(InjectorReport{"connected", "connected to the SE Lua debugger"});
  return out;
}

SessionOutput DebuggerSession::receive(std::span<const std::uint8_t> bytes, MonoTime now) {
  SessionOutput out;
  reader_.feed(bytes);
  for (;;) {
    auto payload = reader_.next_payload();
    if (!payload) {
      out.end = SessionEnd{SessionEnd::Kind::Disconnected, payload.error()};
      return out;
    }
    if (!*payload) break;
    if (auto message = decode_debugger_message(**payload)) {
      if (auto end = handle(*message, now, out)) {
        out.end = std::move(end);
        return out;
      }
    }
  }
  attempt(now, out);
  return out;
}

std::optional<SessionEnd> DebuggerSession::handle(const DebuggerMessage& m, MonoTime now,
                                                  SessionOutput& out) {
  auto report = [&](const char* word, std::string message) {
    out.actions.emplace_back(InjectorReport{word, std::move(message)});
  };
  if (auto* info = std::get_if<VersionInfo>(&m.body)) {
    if (info->version != announced_version_) {
      return SessionEnd{SessionEnd::Kind::VersionChange, {}, info->version};
    }
  } else if (auto* notice = std::get_if<LuaStateNotice>(&m.body)) {
    if (notice->context == LUA_CONTEXT) {
      lua_ready_ = notice->ready;
      injected_ = false;
      pending_ = 0;
      next_attempt_ = MonoTime::min();
      if (!notice->ready) report("connected", "waiting for the game's Lua state…");
    }
  } else if (auto* status = std::get_if<RequestStatus>(&m.body)) {
    if (pending_ != 0 && m.reply_number == pending_) {
      pending_ = 0;
      if (status->status_code == STATUS_LUA_NOT_READY) {
        report("connected", "game Lua not ready yet — retrying…");
        next_attempt_ = now + NOT_READY_RETRY;
      } else {
        report("error",
               "mod injection rejected (status " + std::to_string(status->status_code) + ")");
        next_attempt_ = now + FAILURE_RETRY;
      }
    }
  } else if (auto* result = std::get_if<EvaluationResult>(&m.body)) {
    if (pending_ != 0 && m.reply_number == pending_) {
      pending_ = 0;
      Verdict v = interpret(*result);
      injected_ = v.injected;
      report(v.word, v.message);
      if (!v.injected) next_attempt_ = now + FAILURE_RETRY;
    }
  }
  return std::nullopt;
}

// One evaluation at a time, and none before its retry time.
void DebuggerSession::attempt(MonoTime now, SessionOutput& out) {
  if (!lua_ready_ || injected_ || pending_ != 0 || now < next_attempt_) return;
  next_attempt_ = MonoTime::min();
  ++request_counter_;
  out.actions.emplace_back(
      encode_frame(encode_evaluate_request(request_counter_, BOOTSTRAP_CHUNK)));
  pending_ = request_counter_;
}

void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop) {
  Discovery found = app.state->discovery();
  if (!found.game_detected) return set_injector_status(*app.state, "waiting-game", std::nullopt);
  if (!found.se_dir) {
    return set_injector_status(*app.state, "waiting-game", "Script Extender folder not found");
  }
  ensure_mod_file(*found.se_dir);

  DebuggerSocket socket;
  if (!socket.connect(DEBUGGER_HOST, injector.port, CONNECT_TIMEOUT)) {
    return set_injector_status(*app.state, "debugger-unreachable",
                               unreachable_message(found.game_bin_dir));
  }
  SessionEnd end =
      run_debugger_session(socket, *app.state, *app.clock, injector.protocol_version, stop);
  if (stop.stop_requested()) return;
  if (end.kind == SessionEnd::Kind::VersionChange) {
    injector.protocol_version = end.version;
    set_injector_status(*app.state, "connected",
                        "reconnecting with DBG protocol v" + std::to_string(end.version) + "…");
  } else {
    set_injector_status(*app.state, "waiting-game", "debugger connection lost: " + end.error);
  }
}

void run_injector(const AppHandle& app, std::stop_token stop) {
  Injector injector;
  run_cycles(*app.clock, LOOP_PAUSE, stop, [&] { injector_pass(injector, app, stop); });
}

}  // namespace tallowmere
