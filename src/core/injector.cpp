/*
 * Repeats a pass that places the mod file, connects to the debugger and has it evaluate a small
 * Lua chunk that loads the file. Within a session one thread alternates between reading for at
 * most a tick, handling the decoded messages and deciding whether to send an evaluation. The
 * Session fields carry that decision from message to message, and a new Lua state resets them. A
 * session that ends hands its reason back to the pass, which sets the status and, after a version
 * change, keeps the new version for the next connection.
 */
#include "core/injector.h"

#include <asio.hpp>

#include "core/embedded.h"
#include "core/se_settings.h"

namespace tallowmere {

// The file name in the chunk must equal MOD_FILE_NAME, under which ensure_mod_file writes the mod.
// Failures are returned as text starting with "error:", the prefix that interpret() tests for, so
// neither side can change alone.
const std::string_view BOOTSTRAP_CHUNK =
    "(function()\n"
    "  local src = Ext.IO.LoadFile(\"divod-avuvuviv-mod.lua\")\n"
    "  if src == nil or src == \"\" then return \"error: divod-avuvuviv-mod.lua missing\" end\n"
    "  local fn, err = Ext.Utils.LoadString(src)\n"
    "  if not fn then return \"error: \" .. tostring(err) end\n"
    "  local ok, res = pcall(fn)\n"
    "  if not ok then return \"error: \" .. tostring(res) end\n"
    "  return tostring(res)\n"
    "end)()";

namespace {

std::string socket_error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return std::string(EARLY_EOF);
  return os_error_text(ec);
}

class AsioConnection final : public DebuggerConnection {
 public:
  AsioConnection() : socket_(io_) {}

  Status connect(std::string_view host, std::uint16_t port, Millis timeout) {
    std::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail(os_error_text(ec));
    // would_block marks that the handler has not run yet. If it is still there after run_for, the
    // time limit passed; any other value is the real outcome of the connect.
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

  Status write(const Bytes& frame) override {
    std::error_code ec;
    std::size_t n = asio::write(socket_, asio::buffer(frame), ec);
    if (ec) return fail(socket_error_text(ec));
    if (n < frame.size()) return fail("write zero");
    return {};
  }

  Result<Bytes> read_some(Millis tick) override {
    // One read stays outstanding across ticks, so bytes that arrive after a tick are not lost.
    if (!reading_) {
      reading_ = true;
      socket_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& e,
                                                            std::size_t n) {
        reading_ = false;
        received_.insert(received_.end(), buffer_, buffer_ + n);
        if (e) error_ = e;
      });
    }
    // Once a run finishes its last handler the context counts as stopped, and it would run nothing
    // more without this restart. run_for returns as soon as the read completes, so a full tick
    // passes only when no data comes.
    io_.restart();
    io_.run_for(tick);
    if (!received_.empty()) {
      Bytes out;
      out.swap(received_);
      return out;
    }
    // Checked after the received bytes, so data is handed over before the error is. `error_` is
    // never cleared: once the stream has failed, later calls without data fail too.
    if (error_) return fail(socket_error_text(error_));
    return Bytes{};
  }

 private:
  // Declared before the socket, which is constructed from it and must be destroyed first. The
  // outstanding read also points into `buffer_`, so the buffer has to live as long as the
  // connection.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::uint8_t buffer_[16384];
  bool reading_ = false;
  Bytes received_;
  std::error_code error_;
};

struct Session {
  explicit Session(std::uint64_t version) : announced_version(version) {}
  std::uint64_t announced_version;
  std::uint32_t request_counter = 1;
  bool lua_ready = false;
  bool injected = false;
  // Request numbers start at 2, so 0 means that no answer is awaited.
  std::uint64_t pending = 0;
  // The earliest time for the next evaluation; the distant past means at once.
  MonoTime next_attempt = MonoTime::min();
};

// What an evaluation result means for the user: the status word, the message and whether the mod
// is now active.
struct Verdict {
  bool injected;
  const char* word;
  std::string message;
};

// The order matters: a debugger error wins, then a missing value counts as success, then the
// chunk's own "error:" text is a failure. Any other value, such as "loaded", means that the mod is
// active.
Verdict interpret(const EvaluationResult& r) {
  if (r.error_text) return {false, "error", "mod injection failed: " + *r.error_text};
  if (!r.value_text) return {true, "injected", "capture mod injected — no mod install needed"};
  const std::string& v = *r.value_text;
  if (v.size() >= 6 && v.starts_with("error:")) return {false, "error", "mod injection failed: " + v};
  if (v == "already-loaded") {
    return {true, "injected", "capture mod already active (DivodAvuvuviv.pak installed)"};
  }
  return {true, "injected", "capture mod injected — no mod install needed"};
}

// Handles one decoded message; returns how the session ends when it does.
std::optional<SessionEnd> handle(Session& s, const DebuggerMessage& m, AppState& state,
                                 Clock& clock) {
  if (auto* info = std::get_if<VersionInfo>(&m.body)) {
    // The connection was opened with one version, so a different one ends the session instead of
    // being adopted midway.
    if (info->version != s.announced_version) {
      return SessionEnd{SessionEnd::Kind::VersionChange, {}, info->version};
    }
  } else if (auto* notice = std::get_if<LuaStateNotice>(&m.body)) {
    // Ready or not, the notice means that earlier results no longer hold, so the mod has to be
    // injected again. Clearing `pending` also drops late answers: if request 2 was open and
    // request 3 follows, a reply to 2 matches nothing.
    if (notice->context == LUA_CONTEXT) {
      s.lua_ready = notice->ready;
      s.injected = false;
      s.pending = 0;
      s.next_attempt = MonoTime::min();
      if (!notice->ready) set_injector_status(state, "connected", "waiting for the game's Lua state…");
    }
  } else if (auto* status = std::get_if<RequestStatus>(&m.body)) {
    // Only the answer to the open request counts. A status message in place of a result is treated
    // as a refusal: the next try comes after 3 seconds if Lua was not ready, otherwise after 10.
    if (s.pending != 0 && m.reply_number == s.pending) {
      s.pending = 0;
      if (status->status_code == STATUS_LUA_NOT_READY) {
        set_injector_status(state, "connected", "game Lua not ready yet — retrying…");
        s.next_attempt = clock.now() + NOT_READY_RETRY;
      } else {
        set_injector_status(state, "error",
                            "mod injection rejected (status " +
                                std::to_string(status->status_code) + ")");
        s.next_attempt = clock.now() + FAILURE_RETRY;
      }
    }
  } else if (auto* result = std::get_if<EvaluationResult>(&m.body)) {
    if (s.pending != 0 && m.reply_number == s.pending) {
      s.pending = 0;
      Verdict v = interpret(*result);
      s.injected = v.injected;
      set_injector_status(state, v.word, v.message);
      // Success needs no retry time, because `injected` blocks further attempts until the next Lua
      // state notice.
      if (!v.injected) s.next_attempt = clock.now() + FAILURE_RETRY;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<DebuggerConnection>> connect_debugger(std::string_view host,
                                                             std::uint16_t port, Millis timeout) {
  auto connection = std::make_unique<AsioConnection>();
  if (Status s = connection->connect(host, port, timeout); !s) return fail(s.error());
  return std::unique_ptr<DebuggerConnection>(std::move(connection));
}

void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message) {
  state.update_status(Emit::Yes, [&](StatusSnapshot& s) {
    s.injector_status = word;
    s.injector_message = std::move(message);
  });
}

void ensure_mod_file(const fs::path& se_dir) {
  fs::path path = se_dir / MOD_FILE_NAME;
  auto current = read_file(path);
  // Passes repeat every few seconds, so an up-to-date file is left untouched. A file that is
  // missing or cannot be read falls through to the write.
  if (current && *current == embedded::capture_mod_source) return;
  // A failure shows later, when the bootstrap chunk reports the file missing.
  (void)write_file(path, embedded::capture_mod_source);
}

SessionEnd run_debugger_session(DebuggerConnection& connection, AppState& state, Clock& clock,
                                std::uint64_t version, std::stop_token stop) {
  Session s(version);
  if (Status w = connection.write(encode_frame(encode_connect_request(version))); !w) {
    return {SessionEnd::Kind::Disconnected, w.error()};
  }
  set_injector_status(state, "connected", "connected to the SE Lua debugger");
  FrameReader reader;
  // A quiet connection returns from each read after READ_TICK, so a stop request is noticed within
  // about 500 ms.
  while (!stop.stop_requested()) {
    auto received = connection.read_some(READ_TICK);
    if (!received) return {SessionEnd::Kind::Disconnected, received.error()};
    reader.feed(*received);
    // One read may bring several frames or only part of one, so payloads are taken until none is
    // left before the next read.
    for (;;) {
      auto payload = reader.next_payload();
      if (!payload) return {SessionEnd::Kind::Disconnected, payload.error()};
      if (!*payload) break;
      // Payloads that do not decode are skipped and do not end the session.
      if (auto message = decode_debugger_message(**payload)) {
        if (auto end = handle(s, *message, state, clock)) return *end;
      }
    }
    // The attempt check: one evaluation at a time, and none before its retry time.
    if (s.lua_ready && !s.injected && s.pending == 0 && clock.now() >= s.next_attempt) {
      s.next_attempt = MonoTime::min();
      ++s.request_counter;
      auto frame = encode_frame(encode_evaluate_request(s.request_counter, BOOTSTRAP_CHUNK));
      if (Status w = connection.write(frame); !w) return {SessionEnd::Kind::Disconnected, w.error()};
      // Holds back further evaluations until an answer with this number or a Lua state notice
      // clears it.
      s.pending = s.request_counter;
    }
  }
  return {SessionEnd::Kind::Disconnected, "stopped"};
}

void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop) {
  StatusSnapshot found = app.state->status();
  if (!found.game_detected) return set_injector_status(*app.state, "waiting-game", std::nullopt);
  if (!found.se_dir) {
    return set_injector_status(*app.state, "waiting-game", "Script Extender folder not found");
  }
  // Must come before the session, whose chunk loads this file.
  ensure_mod_file(path_from_text(*found.se_dir));

  auto connection = connect_debugger(DEBUGGER_HOST, injector.port, CONNECT_TIMEOUT);
  if (!connection) {
    // With the game's program folder known, a failed connection also triggers the attempt to
    // enable the debugger setting, and the outcome becomes the message.
    std::string message =
        found.game_bin_dir
            ? debugger_setting_message(enable_lua_debugger(path_from_text(*found.game_bin_dir)))
            : std::string(DEBUGGER_UNREACHABLE_NO_BIN_DIR_MESSAGE);
    return set_injector_status(*app.state, "debugger-unreachable", message);
  }
  SessionEnd end = run_debugger_session(**connection, *app.state, *app.clock,
                                        injector.protocol_version, stop);
  // A requested stop is not a lost connection, so the status stays as it was.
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
  // Lives outside the loop so that a version learned in one pass is used by the next.
  Injector injector;
  while (app.clock->sleep_for(LOOP_PAUSE, stop)) {
    injector_pass(injector, app, stop);
  }
}

}  // namespace tallowmere
