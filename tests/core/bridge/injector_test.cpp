#include "core/bridge/injector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "core/app/embedded.h"
#include "protocol/protobuf.h"
#include "support/agent.h"
#include "support/debugger_replies.h"
#include "support/process.h"
#include "support/socket.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using namespace test;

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
  // True when the client ended the connection with a reset, not with an orderly close, within the
  // limit. What it sent before is read past.
  bool reset_by_client(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{client_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      std::uint8_t buf[4096];
      ssize_t got = ::read(client_, buf, sizeof buf);
      if (got < 0) return errno == ECONNRESET;
      if (got == 0) return false;
    }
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
// a version change, the next one that injects and leaves, one that finds the mod still there, and
// a connection the debugger closes.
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
  ASSERT_EQ(session_.wait_for(5s), std::future_status::ready)
      << "the pass leaves once the mod is in";
  EXPECT_TRUE(debugger_.reset_by_client());
  debugger_.hang_up();

  // The next pass only looks, and the status stays as it is.
  const std::size_t events = event_count();
  start_pass(5);
  debugger_.send(lua_state(1, true));
  EXPECT_EQ(debugger_.receive(), evaluate(2));
  debugger_.send(value_result(2, "already-loaded"));
  ASSERT_EQ(session_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(debugger_.reset_by_client());
  EXPECT_EQ(injector_state(), (std::pair<std::string, Json>{
                                  "injected", "capture mod injected — no mod install needed"}));
  EXPECT_EQ(event_count(), events) << "nothing for the page to draw again";
  debugger_.hang_up();

  start_pass(5);
  debugger_.hang_up();
  wait_for_status("waiting-game", "debugger connection lost: early eof");
  session_.wait();
  start_pass(5);
  wait_for_status("connected", "connected to the SE Lua debugger");
}

// An evaluation the game holds back, as in a loading screen: past its time limit the pass ends
// with a reset that the debugger sees at once, and the next connection keeps saying what the
// injector waits for until the answer comes.
TEST_F(InjectorTest, AnUnansweredEvaluationEndsTheConnection) {
  game(true, true, std::nullopt);
  start_pass();
  debugger_.send(lua_state(1, true));
  ASSERT_EQ(debugger_.receive(), evaluate(2));
  clock_->advance(EVALUATION_TIMEOUT);
  ASSERT_EQ(session_.wait_for(5s), std::future_status::ready);
  const std::pair<std::string, Json> waiting{"connected", std::string(NO_ANSWER_MESSAGE)};
  EXPECT_EQ(injector_state(), waiting);
  EXPECT_TRUE(debugger_.reset_by_client());
  debugger_.hang_up();

  start_pass();
  debugger_.send(lua_state(1, true));
  ASSERT_EQ(debugger_.receive(), evaluate(2));
  EXPECT_EQ(injector_state(), waiting) << "not announced as a fresh connection";
  debugger_.send(value_result(2, "loaded"));
  wait_for_status("injected", "capture mod injected — no mod install needed");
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

}  // namespace
}  // namespace tallowmere
