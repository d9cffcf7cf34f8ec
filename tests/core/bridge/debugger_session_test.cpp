#include "core/bridge/debugger_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "core/app/embedded.h"
#include "support/debugger_replies.h"
#include "support/fake_clock.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using namespace test;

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
    const char* kinds[] = {"lost ", "version ", "no answer ", "injected "};
    *os << ", end " << kinds[static_cast<int>(step.end->kind)] << step.end->version << " "
        << step.end->error;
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
// The mod is active: reported so, unless `message` is empty, and the session is over.
Step injected(std::string message) {
  Step step = ended({SessionEnd::Kind::Injected, {}, 0});
  if (!message.empty()) step.reports.push_back({"injected", std::move(message)});
  return step;
}
const std::string LOADED = "capture mod injected — no mod install needed";
const std::string ALREADY_ACTIVE = "capture mod already active (DivodAvuvuviv.pak installed)";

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

// The chunk goes out once the game's Lua state is ready, and the mod's answer ends the session:
// the connection has nothing more to do, and while it stays open the debugger's hook slows every
// line of Lua the game runs.
TEST_F(DebuggerSessionTest, InjectsOnceTheLuaStateIsReadyAndEnds) {
  start();
  EXPECT_EQ(feed(version_info(4)), Step{});
  EXPECT_EQ(feed(lua_state(2, true)), Step{}) << "another context changes nothing";
  EXPECT_EQ(feed(lua_state(1, false)), reported("connected", "waiting for the game's Lua state…"));
  EXPECT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}))
      << "context 1 ready: the chunk goes out at once";
  EXPECT_EQ(feed(value_result(2, "loaded")), injected(LOADED));

  // A mod that a first connection finds loaded was installed.
  session_ = DebuggerSession(4);
  start();
  ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
  EXPECT_EQ(feed(value_result(2, "already-loaded")), injected(ALREADY_ACTIVE));

  // Both notices in one read: the report first, then the request the attempt check sends.
  session_ = DebuggerSession(4);
  start();
  SessionOutput out = session_.receive(
      concat({encode_frame(lua_state(1, false)), encode_frame(lua_state(1, true))}), clock_.now());
  ASSERT_EQ(out.actions.size(), 2u);
  EXPECT_EQ(std::get<InjectorReport>(out.actions[0]),
            (InjectorReport{"connected", "waiting for the game's Lua state…"}));
  EXPECT_EQ(std::get<Bytes>(out.actions[1]), encode_frame(evaluate(2)));
}

// The connection after one that left the mod active looks whether it still is, and says nothing
// while it is: the status keeps saying injected. A level load replaces the Lua state, and the mod
// is loaded into the new one.
TEST_F(DebuggerSessionTest, AConnectionAfterAnInjectionOnlyLooks) {
  for (const char* answer : {"already-loaded", "loaded"}) {
    SCOPED_TRACE(answer);
    session_ = DebuggerSession(4, PreviousSession::Injected);
    SessionOutput out = session_.start();
    ASSERT_EQ(out.actions.size(), 1u) << "no report of a fresh connection";
    EXPECT_EQ(std::get<Bytes>(out.actions[0]), encode_frame(encode_connect_request(4)));
    ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
    EXPECT_EQ(feed(value_result(2, answer)),
              injected(std::string(answer) == "loaded" ? LOADED : ""));
  }
  // The chunk looks at the mod's load guard before it reads the mod's file.
  const std::string chunk(BOOTSTRAP_CHUNK);
  const std::string guard = std::string("if _G.") + MOD_LOADED_GLOBAL;
  EXPECT_LT(chunk.find(guard + " then return \"already-loaded\" end"), chunk.find("LoadFile"));
  EXPECT_NE(std::string(embedded::capture_mod_source)
                .find("_G." + std::string(MOD_LOADED_GLOBAL) + " = true"),
            std::string::npos)
      << "the mod sets the guard the chunk looks at";
}

TEST_F(DebuggerSessionTest, FailedEvaluationsRetryOnTheirSchedule) {
  start();
  ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
  clock_.advance(EVALUATION_TIMEOUT - 1ms);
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
      {[](auto n) { return value_result(n, "error"); }, "injected", LOADED, Millis(0)},
  };
  std::uint64_t number = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(feed(request_status(number + 40, 5)), Step{}) << "a foreign answer changes nothing";
    if (c.retry == Millis(0)) {
      EXPECT_EQ(feed(c.answer(number)), injected(c.message));
      break;
    }
    EXPECT_EQ(feed(c.answer(number)), reported(c.word, c.message));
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

// An evaluation may wait as long as the game holds its answer back (a loading screen): past the
// time limit the session ends so that the next connection asks again, and the status says what it
// waits for until an answer comes.
TEST_F(DebuggerSessionTest, AnEvaluationWaitsNoLongerThanItsTimeLimit) {
  start();
  ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
  clock_.advance(EVALUATION_TIMEOUT - 1ms);
  EXPECT_EQ(tick(), Step{});
  clock_.advance(1ms);
  EXPECT_EQ(tick(), ended({SessionEnd::Kind::NoAnswer, {}, 0}));

  // Each evaluation has its own limit, counted from when it went out; an answer or a notice that
  // the Lua state is gone stops the count.
  session_ = DebuggerSession(4);
  start();
  ASSERT_EQ(feed(lua_state(1, true)), sent({evaluate(2)}));
  clock_.advance(EVALUATION_TIMEOUT - 1ms);
  EXPECT_EQ(feed(request_status(2, 5)),
            reported("connected", "game Lua not ready yet — retrying…"));
  clock_.advance(NOT_READY_RETRY);
  ASSERT_EQ(tick(), sent({evaluate(3)}));
  clock_.advance(EVALUATION_TIMEOUT - 1ms);
  EXPECT_EQ(feed(lua_state(1, false)), reported("connected", "waiting for the game's Lua state…"));
  clock_.advance(EVALUATION_TIMEOUT * 3);
  EXPECT_EQ(tick(), Step{}) << "nothing is awaited while the Lua state is gone";

  // The connection after one that went unanswered keeps saying what it waits for.
  DebuggerSession after(4, PreviousSession::AnswerOverdue);
  SessionOutput out = after.start();
  ASSERT_EQ(out.actions.size(), 2u);
  EXPECT_EQ(std::get<InjectorReport>(out.actions[1]),
            (InjectorReport{"connected", std::string(NO_ANSWER_MESSAGE)}));
  EXPECT_EQ(NO_ANSWER_MESSAGE, "waiting for the game's Lua to answer — retrying…");
}

}  // namespace
}  // namespace tallowmere
