#include "core/bridge/injector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/app/embedded.h"
#include "protocol/protobuf.h"
#include "support/agent.h"
#include "support/process.h"
#include "support/socket.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

// What a debugger sends.
Bytes lua_state(std::uint64_t context, bool ready) {
  return encode_debugger_message({0, LuaStateNotice{context, ready}});
}
Bytes version_info(std::uint64_t v) {
  return encode_debugger_message({0, VersionInfo{v}});
}
Bytes value_result(std::uint64_t reply, std::string_view value) {
  return encode_debugger_message({reply, EvaluationResult{std::string(value), std::nullopt}});
}
Bytes error_result(std::uint64_t reply, std::string_view error) {
  return encode_debugger_message({reply, EvaluationResult{std::nullopt, std::string(error)}});
}
Bytes request_status(std::uint64_t reply, std::uint64_t code) {
  return encode_debugger_message({reply, RequestStatus{code}});
}

// A scripted debugger on a loopback port: it accepts one client at a time, reads its frames and
// sends what the test tells it to.
class FakeDebugger {
 public:
  FakeDebugger() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t n = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &n);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 4);
  }
  ~FakeDebugger() {
    hang_up();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  // The next frame's payload from the client, or none when nothing came in time.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 5s) {
    Bytes header = read_exactly(4, limit);
    if (header.size() < 4) return std::nullopt;
    std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
    return read_exactly(length - 4, limit);
  }
  void send(const Bytes& payload) { send_raw(encode_frame(payload)); }
  void send_raw(const Bytes& bytes) {
    ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Sends as much of `pending` as the socket takes now, without waiting, and drops what went out.
  void send_some(Bytes& pending) {
    ssize_t n = ::send(client_, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
  }
  // For connections accepted later: a small receive window, so a client's unread bytes pile up
  // in its own send buffer sooner.
  void shrink_receive_buffer() {
    int size = 4096;
    ASSERT_EQ(::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  void hang_up() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  Bytes read_exactly(std::size_t n, std::chrono::milliseconds limit) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{client_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      std::uint8_t buf[4096];
      ssize_t got = ::read(client_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

Bytes evaluate(std::uint64_t number) {
  return encode_evaluate_request(number, BOOTSTRAP_CHUNK);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class InjectorTest : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    injector_.port = debugger_.port();
  }
  void TearDown() override {
    stop_.request_stop();
    if (session_.valid()) session_.wait();
    AgentTest::TearDown();
  }
  void game(bool running, bool folder, std::optional<fs::path> bin) {
    state().publish_discovery(
        Discovery{running, std::move(bin), folder ? std::optional(se_dir()) : std::nullopt},
        Emit::No);
  }
  std::pair<std::string, Json> injector_state() {
    auto s = state().status();
    return {s.injector_status, s.injector_message ? Json(*s.injector_message) : Json()};
  }
  // Runs a pass in the background and accepts its connection, checking the connect request.
  void start_pass(std::uint64_t version = 4) {
    session_ = std::async(std::launch::async,
                          [this] { injector_pass(injector_, app_, stop_.get_token()); });
    ASSERT_TRUE(debugger_.accept());
    EXPECT_EQ(debugger_.receive(), encode_connect_request(version));
  }
  void wait_for_status(const std::string& word, const std::string& message) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (injector_state() != std::pair<std::string, Json>{word, message} &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(injector_state(), (std::pair<std::string, Json>{word, message}));
  }

  FakeDebugger debugger_;
  Injector injector_;
  std::stop_source stop_;
  std::future<void> session_;
};

TEST_F(InjectorTest, WaitsForGameAndFolder) {
  game(false, true, "/games/bin");
  injector_pass(injector_, app_, stop_.get_token());
  EXPECT_EQ(injector_state(), (std::pair<std::string, Json>{"waiting-game", nullptr}));
  game(true, false, "/games/bin");
  injector_pass(injector_, app_, stop_.get_token());
  EXPECT_EQ(injector_state(),
            (std::pair<std::string, Json>{"waiting-game", "Script Extender folder not found"}));
  EXPECT_EQ(event_count(), 2u);
  EXPECT_FALSE(fs::exists(se_dir() / MOD_FILE_NAME));
}

TEST_F(InjectorTest, ModFileIsWrittenOnlyWhenDifferent) {
  fs::path mod = se_dir() / MOD_FILE_NAME;
  ensure_mod_file(se_dir());
  EXPECT_EQ(slurp(mod), std::string(embedded::capture_mod_source));
  EXPECT_TRUE(std::string(embedded::capture_mod_source).ends_with("\r\n"));

  auto old_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(mod, old_time);
  ensure_mod_file(se_dir());
  EXPECT_EQ(fs::last_write_time(mod), old_time) << "identical file left alone";

  std::string source(embedded::capture_mod_source);
  for (std::string changed : {source.substr(0, source.size() - 2), "X" + source.substr(1)}) {
    spit(mod, changed);
    ensure_mod_file(se_dir());
    EXPECT_EQ(slurp(mod), source);
  }
}

TEST_F(InjectorTest, UnreachableDebuggerChecksSettings) {
  fs::path bin = root() / "bin";
  fs::create_directories(bin);
  struct Step {
    std::function<void()> arrange;
    std::optional<fs::path> bin_dir;
    std::string message;
  };
  const Step steps[] = {
      {[] {}, std::nullopt,
       "SE Lua debugger unreachable — set \"EnableLuaDebugger\": true in "
       "bin\\ScriptExtenderSettings.json and restart BG3"},
      {[] {}, bin,
       "Script Extender (DWrite.dll) not found in the game's bin folder — install bg3se first"},
      {[&] { spit(bin / "DWrite.dll", ""); }, bin,
       "Lua debugger enabled in ScriptExtenderSettings.json — restart BG3 to activate "
       "auto-injection"},
      {[] {}, bin, "waiting for the Script Extender Lua debugger (port 9998)…"},
  };
  for (const auto& step : steps) {
    step.arrange();
    EXPECT_EQ(unreachable_message(step.bin_dir), step.message);
  }
  EXPECT_EQ(slurp(bin / "ScriptExtenderSettings.json"), "{\n  \"EnableLuaDebugger\": true\n}");
}

// The whole loop over a real loopback connection: a refused connection, a session that ends with
// a version change, the next one that injects, and a connection the debugger closes.
TEST_F(InjectorTest, PassesOverLoopback) {
  game(true, true, std::nullopt);
  injector_.port = static_cast<std::uint16_t>(test::free_port());
  injector_pass(injector_, app_, stop_.get_token());
  EXPECT_EQ(injector_state(),
            (std::pair<std::string, Json>{
                "debugger-unreachable",
                "SE Lua debugger unreachable — set \"EnableLuaDebugger\": true in "
                "bin\\ScriptExtenderSettings.json and restart BG3"}));
  EXPECT_TRUE(fs::exists(se_dir() / MOD_FILE_NAME)) << "the mod is placed before connecting";

  injector_.port = debugger_.port();
  start_pass(4);
  wait_for_status("connected", "connected to the SE Lua debugger");
  debugger_.send(version_info(5));
  session_.wait();
  EXPECT_EQ(injector_state(),
            (std::pair<std::string, Json>{"connected", "reconnecting with DBG protocol v5…"}));
  debugger_.hang_up();

  start_pass(5);
  debugger_.send(lua_state(1, true));
  EXPECT_EQ(debugger_.receive(), evaluate(2));
  debugger_.send(value_result(2, "loaded"));
  wait_for_status("injected", "capture mod injected — no mod install needed");
  debugger_.hang_up();
  wait_for_status("waiting-game", "debugger connection lost: early eof");
  session_.wait();
  start_pass(5);
}

// What one call of a session asked for: the payloads of the frames to write, the reports, and
// the end.
struct Step {
  std::vector<Bytes> sent;
  std::vector<InjectorReport> reports;
  std::optional<SessionEnd> end;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& step, std::ostream* os) {
  *os << "{sent";
  for (const auto& payload : step.sent) {
    auto request = decode_debugger_request(payload);
    *os << " #" << (request ? request->number : 0);
  }
  *os << ", reports";
  for (const auto& r : step.reports)
    *os << " [" << r.word << ": " << r.message.value_or("null") << "]";
  if (step.end) {
    *os << ", end " << (step.end->kind == SessionEnd::Kind::VersionChange ? "version " : "lost ")
        << step.end->version << " " << step.end->error;
  }
  *os << "}";
}

Step sent(std::vector<Bytes> payloads) {
  return {std::move(payloads), {}, std::nullopt};
}
Step reported(std::string word, std::string message) {
  return {{}, {{std::move(word), std::move(message)}}, std::nullopt};
}
Step ended(SessionEnd end) {
  return {{}, {}, std::move(end)};
}

class DebuggerSessionTest : public ::testing::Test {
 protected:
  static Step unpack(SessionOutput out) {
    Step step;
    for (auto& action : out.actions) {
      if (auto* frame = std::get_if<Bytes>(&action)) {
        FrameReader reader;
        reader.feed(*frame);
        auto payload = reader.next_payload();
        EXPECT_TRUE(payload.ok() && payload->has_value() && !reader.mid_frame())
            << "one whole frame";
        if (payload.ok() && payload->has_value()) step.sent.push_back(std::move(**payload));
      } else {
        step.reports.push_back(std::get<InjectorReport>(action));
      }
    }
    step.end = std::move(out.end);
    return step;
  }
  Step start() { return unpack(session_.start()); }
  Step feed_raw(const Bytes& bytes) { return unpack(session_.receive(bytes, clock_.now())); }
  Step feed(const Bytes& payload) { return feed_raw(encode_frame(payload)); }
  // A read tick without bytes.
  Step tick() { return feed_raw({}); }

  test::FakeClock clock_;
  DebuggerSession session_{4};
};

TEST_F(DebuggerSessionTest, ConnectRequestThenConnected) {
  for (std::uint64_t version : {4u, 5u}) {
    SessionOutput out = DebuggerSession(version).start();
    ASSERT_EQ(out.actions.size(), 2u);
    EXPECT_EQ(std::get<Bytes>(out.actions[0]), encode_frame(encode_connect_request(version)));
    EXPECT_EQ(std::get<InjectorReport>(out.actions[1]),
              (InjectorReport{"connected", "connected to the SE Lua debugger"}))
        << "reported once the request is written";
    EXPECT_FALSE(out.end);
  }
}

TEST_F(DebuggerSessionTest, InjectsIntoEveryReadyLuaState) {
  start();
  EXPECT_EQ(feed(version_info(4)), Step{});
  EXPECT_EQ(feed(lua_state(2, true)), Step{}) << "another context changes nothing";
  EXPECT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}))
      << "context 1 ready: the chunk goes out at once";
  EXPECT_EQ(feed(value_result(2, "loaded")),
            reported("injected", "capture mod injected — no mod install needed"));
  clock_.advance(FAILURE_RETRY * 2);
  EXPECT_EQ(tick(), Step{}) << "nothing more while injected";

  EXPECT_EQ(feed(lua_state(1, false)), reported("connected", "waiting for the game's Lua state…"));
  EXPECT_EQ(feed(lua_state(1, true)), sent({evaluate(3)}));
  EXPECT_EQ(feed(value_result(3, "already-loaded")),
            reported("injected", "capture mod already active (DivodAvuvuviv.pak installed)"));

  // Both notices in one read: the report first, then the request the attempt check sends.
  SessionOutput out = session_.receive(
      concat({encode_frame(lua_state(1, false)), encode_frame(lua_state(1, true))}), clock_.now());
  ASSERT_EQ(out.actions.size(), 2u);
  EXPECT_EQ(std::get<InjectorReport>(out.actions[0]),
            (InjectorReport{"connected", "waiting for the game's Lua state…"}));
  EXPECT_EQ(std::get<Bytes>(out.actions[1]), encode_frame(evaluate(4)));
}

TEST_F(DebuggerSessionTest, FailedEvaluationsRetryOnTheirSchedule) {
  start();
  ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
  clock_.advance(FAILURE_RETRY * 3);
  EXPECT_EQ(tick(), Step{}) << "no new request while one is unanswered";
  struct Case {
    std::function<Bytes(std::uint64_t)> answer;
    std::string word, message;
    Millis retry;  // 0: success, no retry
  };
  const Case cases[] = {
      {[](auto n) { return request_status(n, 5); }, "connected",
       "game Lua not ready yet — retrying…", NOT_READY_RETRY},
      {[](auto n) { return request_status(n, 7); }, "error", "mod injection rejected (status 7)",
       FAILURE_RETRY},
      {[](auto n) { return error_result(n, "boom"); }, "error", "mod injection failed: boom",
       FAILURE_RETRY},
      {[](auto n) { return value_result(n, "error: divod-avuvuviv-mod.lua missing"); }, "error",
       "mod injection failed: error: divod-avuvuviv-mod.lua missing", FAILURE_RETRY},
      {[](auto n) { return value_result(n, "error"); }, "injected",
       "capture mod injected — no mod install needed", Millis(0)},
  };
  std::uint64_t number = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(feed(request_status(number + 40, 5)), Step{}) << "a foreign answer changes nothing";
    EXPECT_EQ(feed(c.answer(number)), reported(c.word, c.message));
    if (c.retry == Millis(0)) break;
    clock_.advance(c.retry - 1ms);
    EXPECT_EQ(tick(), Step{}) << "too early";
    clock_.advance(1ms);
    ++number;
    ASSERT_EQ(tick(), sent({evaluate(number)}));
  }
}

TEST_F(DebuggerSessionTest, AnotherVersionEndsTheSession) {
  start();
  EXPECT_EQ(feed_raw(concat({encode_frame(version_info(5)), encode_frame(lua_state(1, true))})),
            ended({SessionEnd::Kind::VersionChange, {}, 5}))
      << "nothing after the version info is handled";
  DebuggerSession fresh(4);
  fresh.start();
  EXPECT_EQ(unpack(fresh.receive(encode_frame(encode_debugger_message({1, VersionInfo{}})),
                                 clock_.now())),
            ended({SessionEnd::Kind::VersionChange, {}, 0}))
      << "a version info without a version names version 0";
}

TEST_F(InjectorTest, APeerThatRepeatsItselfIsHeardOnce) {
  game(true, true, std::nullopt);
  start_pass();
  wait_for_status("connected", "connected to the SE Lua debugger");
  debugger_.send(lua_state(1, false));
  wait_for_status("connected", "waiting for the game's Lua state…");
  std::size_t events = event_count();
  for (int i = 0; i < 2000; ++i) debugger_.send(lua_state(1, false));
  debugger_.send(lua_state(2, true));  // a notice that changes nothing, read after the others
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(event_count(), events) << "an unchanged status is not sent again";
}

// A debugger that stops reading: every Lua state that turns ready again makes the session send
// the bootstrap chunk, until both sockets' buffers are full and a write has to wait. The write
// gives up, the pass ends with the connection lost, and the next pass connects afresh.
TEST_F(InjectorTest, APeerThatNeverReadsCannotHoldTheInjector) {
  game(true, true, std::nullopt);
  debugger_.shrink_receive_buffer();
  start_pass();
  const Bytes again = concat({encode_frame(lua_state(1, false)), encode_frame(lua_state(1, true))});
  Bytes pending;
  // Far beyond the write limit: a writer without one would still be waiting then.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (session_.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    if (pending.empty()) pending = again;
    debugger_.send_some(pending);
    std::this_thread::sleep_for(100us);
  }
  debugger_.hang_up();
  session_.wait();
  EXPECT_EQ(injector_state(),
            (std::pair<std::string, Json>{
                "waiting-game", "debugger connection lost: " +
                                    os_error_text(std::make_error_code(std::errc::timed_out))}));
  start_pass();
}

TEST_F(InjectorTest, PeerTextsAreCutToOneLine) {
  game(true, true, std::nullopt);
  start_pass();
  debugger_.send(lua_state(1, true));
  ASSERT_EQ(debugger_.receive(), evaluate(2));
  debugger_.send(error_result(2, "boom\nstack traceback:\n  [C]: in ?"));
  wait_for_status("error", "mod injection failed: boom…");
  clock_->advance(FAILURE_RETRY);
  ASSERT_EQ(debugger_.receive(), evaluate(3));
  debugger_.send(error_result(3, std::string(1000, 'x')));
  std::string cut = "mod injection failed: " + std::string(300 - 22 - 1, 'x') + "…";
  wait_for_status("error", cut);
}

TEST_F(DebuggerSessionTest, SilentOrBrokenDebugger) {
  start();
  clock_.advance(FAILURE_RETRY);
  EXPECT_EQ(tick(), Step{}) << "no evaluation before context 1 is ready";
  EXPECT_EQ(feed_raw({0x01, 0x00, 0x10, 0x00}),  // 1048577
            ended({SessionEnd::Kind::Disconnected, "bad frame length 1048577", 0}));

  // A frame split across read ticks still arrives whole; garbage payloads are skipped.
  session_ = DebuggerSession(4);
  start();
  EXPECT_EQ(feed({0x1b, 0x00}), Step{});  // a group wire type: malformed, ignored
  Bytes frame = encode_frame(lua_state(1, true));
  EXPECT_EQ(feed_raw(Bytes(frame.begin(), frame.begin() + 3)), Step{});
  EXPECT_EQ(tick(), Step{});
  EXPECT_EQ(feed_raw(Bytes(frame.begin() + 3, frame.end())), sent({evaluate(2)}));
}

}  // namespace
}  // namespace tallowmere
