// The capture mod's way into the game, end to end with real processes: the stand-in game serving
// the Lua debugger, the headless agent whose injector talks to it, and the stand-in web app that
// receives what the injected mod then writes. The stand-in's debugger is first checked on its own,
// with a raw client and the agent's own decoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

#include "core/app/embedded.h"
#include "core/app/state.h"
#include "core/bridge/injector.h"
#include "protocol/debugger_messages.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/watched.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using test::announced_port;
using test::Watched;

const std::string INJECTED = "capture mod injected — no mod install needed";
const std::string ALREADY_ACTIVE = "capture mod already active (DivodAvuvuviv.pak installed)";

// A debugger client speaking raw frames, reading answers with the agent's own decoder.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // A reset, as the agent closes: a graceful close would hold the game's debugger.
  ~RawClient() {
    if (fd_ < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Closes as most programs do: an orderly end of the stream (FIN).
  void close_gracefully() {
    ::close(fd_);
    fd_ = -1;
  }

  void send_raw(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(const Bytes& payload) { send_raw(encode_frame(payload)); }
  void evaluate(std::uint64_t number, std::string_view source) {
    send(encode_evaluate_request(number, source));
  }

  // The next decoded message, or none when nothing (or nothing decodable) came in time.
  std::optional<DebuggerMessage> receive(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto payload = reader_.next_payload();
      if (!payload) return std::nullopt;
      if (*payload) return decode_debugger_message(**payload);
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // True when the server closed the connection within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    reader_.feed({buffer, static_cast<std::size_t>(n)});
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  FrameReader reader_;
};

DebuggerMessage answer(std::uint64_t reply, std::string text) {
  return {reply, EvaluationResult{std::move(text), std::nullopt}};
}
DebuggerMessage notice(bool ready) {
  return {0, LuaStateNotice{LUA_CONTEXT, ready}};
}

class SeSimDebuggerTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    data_ = root() / "se";
    game_ = std::make_unique<Watched>(
        std::vector<std::string>{TALLOWMERE_SE_SIM_PATH, "--step-mode", "--data-dir",
                                 data_.string(), "--debugger-port", "0", "--ready-delay", "1000"});
    port_ = announced_port(*game_, "sim: debugger: listening on");
    ASSERT_NE(port_, 0) << game_->all();
  }
  // A client that has announced version 4 and heard that context 1 is ready.
  std::unique_ptr<RawClient> connect() {
    auto c = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(c->connected());
    c->send(encode_connect_request(4));
    EXPECT_EQ(c->receive(), (DebuggerMessage{1, VersionInfo{4}}));
    EXPECT_EQ(c->receive(), notice(true));
    return c;
  }
  // Sends an evaluation and, once the game has queued it, runs the frame it waits for (the game
  // runs here only the frames "/step" asks for).
  void evaluate_in_frame(RawClient& client, std::uint64_t number, std::string_view source) {
    std::size_t from = game_->size();
    client.evaluate(number, source);
    ASSERT_TRUE(
        game_->find_text(from, "queued #" + std::to_string(number) + " for the next frame", 5s))
        << game_->all();
    game_->write("/step 1");
  }

  fs::path data_;
  std::unique_ptr<Watched> game_;
  int port_ = 0;
};

TEST_F(SeSimDebuggerTest, EvaluatesExpressionsOnlyInTheGamesLuaState) {
  spit(data_ / "note.txt", "from the data folder");
  auto client = connect();
  struct Case {
    std::string source;
    EvaluationResult answer;
  };
  auto value = [](std::string text) { return EvaluationResult{std::move(text), std::nullopt}; };
  auto error = [](std::string text) { return EvaluationResult{std::nullopt, std::move(text)}; };
  const std::vector<Case> cases = {
      {"1 + 2", value("3")},
      {"x = 6", error("debugger:1: unexpected symbol near '='")},  // statements do not run
      {"(function() x = 6 end)()", value("nil")},
      {"x * 7", value("42")},
      {"local t = {1, 2}\nreturn #t", error("debugger:1: unexpected symbol near 'local'")},
      {"Ext.IO.LoadFile('note.txt')", value("from the data folder")},
      {"Ext.IO.LoadFile('../note.txt')", value("nil")},
      {"Ext.Utils.LoadString('return 5 * 5')()", value("25")},
      {"error('boom', 0)", error("boom")},
      {"error({})", error("(error object is a table value)")},
      {"setmetatable({}, {__tostring = function() error('no text', 0) end})", error("no text")},
      {"1 +", error("debugger:1: unexpected symbol near <eof>")},
      {std::string(BOOTSTRAP_CHUNK), value("error: divod-avuvuviv-mod.lua missing")},
  };
  std::uint64_t number = 1;
  for (const auto& c : cases) {
    evaluate_in_frame(*client, ++number, c.source);
    EXPECT_EQ(client->receive(), (DebuggerMessage{number, c.answer})) << c.source;
  }
  ++number;
  client->send(encode_debugger_request(
      {.number = number, .kind = DebuggerRequest::Kind::Evaluate, .context = 2, .source = "1"}));
  EXPECT_EQ(client->receive(), (DebuggerMessage{number, error("no Lua context 2")}));

  spit(data_ / MOD_FILE_NAME, std::string(embedded::capture_mod_source));
  evaluate_in_frame(*client, 30, BOOTSTRAP_CHUNK);
  EXPECT_EQ(client->receive(), answer(30, "loaded"));
  evaluate_in_frame(*client, 31, BOOTSTRAP_CHUNK);
  EXPECT_EQ(client->receive(), answer(31, "already-loaded"));

  // A level load: not ready, a fresh state without the mod's guard once the new state is ready.
  game_->write("/reset");
  EXPECT_EQ(client->receive(), notice(false));
  client->evaluate(15, "1");
  EXPECT_EQ(client->receive(), (DebuggerMessage{15, RequestStatus{STATUS_LUA_NOT_READY}}));
  EXPECT_EQ(client->receive(), notice(true));
  evaluate_in_frame(*client, 16, "__DIVOD_AVUVUVIV_LOADED");
  EXPECT_EQ(client->receive(), answer(16, "nil"));
  evaluate_in_frame(*client, 17, BOOTSTRAP_CHUNK);
  EXPECT_EQ(client->receive(), answer(17, "loaded"));
}

// As in the game, an evaluation waits for the next frame: what the console does in between is
// seen, and a level load before that frame leaves it unrun.
TEST_F(SeSimDebuggerTest, EvaluatesOnTheNextFrame) {
  auto client = connect();
  std::size_t from = game_->size();
  client->evaluate(2, "seen");
  ASSERT_TRUE(game_->find_text(from, "queued #2 for the next frame", 5s)) << game_->all();
  game_->write("/eval seen = 'set between arrival and frame'");
  game_->write("/step 1");
  EXPECT_EQ(client->receive(), answer(2, "set between arrival and frame"));

  from = game_->size();
  client->evaluate(3, "1");
  ASSERT_TRUE(game_->find_text(from, "queued #3 for the next frame", 5s)) << game_->all();
  game_->write("/reset");
  EXPECT_EQ(client->receive(), (DebuggerMessage{3, RequestStatus{STATUS_LUA_NOT_READY}}));
  EXPECT_EQ(client->receive(), notice(false));
  EXPECT_EQ(client->receive(), notice(true));
  game_->write("/step 1");
  evaluate_in_frame(*client, 4, "seen");
  EXPECT_EQ(client->receive(), answer(4, "nil"));  // the new state, and only one answer
}

TEST_F(SeSimDebuggerTest, DropsClientsThatBreakTheProtocolAndServesTheNext) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::string reason;  // as the stand-in prints it
  };
  const std::vector<Case> cases = {
      {"text instead of frames", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       "bad frame length 1819043176"},
      {"a huge length", Bytes{0xff, 0xff, 0xff, 0xff, 1, 2, 3}, "bad frame length 4294967295"},
      {"a length below the header", Bytes{3, 0, 0, 0}, "bad frame length 3"},
      {"a group wire type", encode_frame(Bytes{0x0b, 0x08, 0x01}), "malformed message"},
      {"a length past the end", encode_frame(Bytes{0x3a, 0x7f, 0x08}), "malformed message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t from = game_->size();
    RawClient bad(port_);
    ASSERT_TRUE(bad.connected());
    bad.send_raw(c.bytes);
    EXPECT_TRUE(bad.closed_by_server());
    EXPECT_TRUE(game_->find_text(from, "gone: " + c.reason, 5s)) << game_->all();
  }
  // A frame cut off by the client's going away, a frame of no known request, then a good client.
  {
    RawClient cut(port_);
    cut.send_raw({20, 0, 0, 0, 0x08});
  }
  EXPECT_TRUE(game_->find_text(0, "gone: closed inside a frame", 5s));
  auto client = connect();
  client->send(encode_debugger_request({.number = 2}));
  evaluate_in_frame(*client, 3, "'still here'");
  EXPECT_EQ(client->receive(), (DebuggerMessage{3, EvaluationResult{"still here", std::nullopt}}));
}

// As in the game, one client at a time, and only an error ends a connection: a reset frees the
// debugger at once, while a client that closed gracefully keeps it, line hook on and the next
// client waiting, until one of the debugger's own sends draws a reset.
TEST_F(SeSimDebuggerTest, HoldsAGracefullyClosedClientUntilASendFails) {
  auto hook = [this] {
    std::size_t from = game_->size();
    game_->write("/hook");
    auto at = game_->find_text(from, "sim: hook ", 5s);
    return at ? game_->line(*at) : "";
  };
  {
    auto reset = connect();
    ASSERT_TRUE(game_->find_text(0, "line hook on", 5s)) << game_->all();
    EXPECT_EQ(hook(), "sim: hook on");
  }
  ASSERT_TRUE(game_->find_text(0, "client 1 gone: Connection reset by peer", 5s)) << game_->all();
  EXPECT_EQ(hook(), "sim: hook off");

  auto graceful = connect();
  graceful->close_gracefully();
  auto held = game_->find_text(0, "client 2 closed gracefully", 5s);
  ASSERT_TRUE(held) << game_->all();
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.connected()) << "the connection waits in the listen queue";
  ASSERT_TRUE(game_->find_text(*held, "a client waits: not accepted while client 2 holds", 5s))
      << game_->all();
  EXPECT_EQ(hook(), "sim: hook on");
  EXPECT_EQ(game_->count("client 3 connected"), 0u);

  // A level load makes the debugger send its notices to the closed socket, which resets.
  game_->write("/reset");
  auto gone = game_->find_text(*held, "client 2 gone: reset after its graceful close", 10s);
  ASSERT_TRUE(gone) << game_->all();
  EXPECT_TRUE(game_->find_text(*gone, "client 3 connected", 5s)) << game_->all();
  waiting.send(encode_connect_request(4));
  EXPECT_EQ(waiting.receive(), (DebuggerMessage{1, VersionInfo{4}}));
}

// A context without a Lua state holds what waits for its frame; the first frame of the next state
// runs it. The line hook is set on each new state while a client is connected.
TEST_F(SeSimDebuggerTest, HoldsEvaluationsWhileTheContextHasNoLuaState) {
  auto client = connect();
  game_->write("/unload");
  EXPECT_EQ(client->receive(), notice(false));
  std::size_t from = game_->size();
  client->evaluate(2, "6 * 7");
  ASSERT_TRUE(game_->find_text(from, "evaluate #2: held: the client context has no Lua state", 5s))
      << game_->all();
  game_->write("/step 3");
  EXPECT_EQ(client->receive(500ms), std::nullopt) << "no frame of a Lua state has run";
  game_->write("/reset");
  EXPECT_EQ(client->receive(), notice(true));
  game_->write("/step 1");
  EXPECT_EQ(client->receive(), answer(2, "42"));
  from = game_->size();
  game_->write("/hook");
  EXPECT_TRUE(game_->find_text(from, "sim: hook on", 5s)) << game_->all();
}

// The agent, the stand-in game with the realistic party and the stand-in web app, as a player runs
// them. The injector always connects to port 9998, so these tests need it for the stand-in.
class InjectionTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    web_ = std::make_unique<Watched>(
        std::vector<std::string>{TALLOWMERE_INGEST_SERVER_PATH, "--port", "0", "--sync-code",
                                 "code-e2e", "--store", (root() / "store").string()});
    int port = announced_port(*web_, "listening on");
    ASSERT_NE(port, 0) << web_->all();
    ASSERT_TRUE(save_config(config_path(), Config{"http://127.0.0.1:" + std::to_string(port),
                                                  "code-e2e", "", "smooth"}));
  }
  void TearDown() override {
    agent_.reset();
    game_.reset();
    web_.reset();
    Sandbox::TearDown();
  }

  // Starts the stand-in game on port 9998. CTest runs these tests one at a time (a resource lock),
  // so the port is free unless another program holds it; a few tries cover a previous stand-in
  // that is still closing its listener.
  bool start_game(std::vector<std::string> extra = {}) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> argv = {TALLOWMERE_SE_SIM_PATH,
                                       "--data-dir",
                                       default_se_dir().string(),
                                       "--fixture",
                                       "party",
                                       "--debugger-port",
                                       std::to_string(DEBUGGER_PORT),
                                       "--ready-delay",
                                       "500"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      game_ = std::make_unique<Watched>(argv);
      if (game_->find_text(0, "sim: debugger: listening on", 5s)) return true;
      game_.reset();  // the port is taken: it gave up at once
      std::this_thread::sleep_for(1s);
    }
    return false;
  }
  void start_agent() {
    agent_ = std::make_unique<Watched>(std::vector<std::string>{TALLOWMERE_HEADLESS_PATH});
  }

  // The next status event from `from` on whose payload `match` accepts, with its index.
  std::optional<std::pair<std::size_t, Json>> status_from(
      std::size_t from, const std::function<bool(const Json&)>& match,
      std::chrono::milliseconds limit = 20s) {
    return status_event(*agent_, from, match, limit);
  }
  std::optional<std::pair<std::size_t, Json>> injector_from(std::size_t from,
                                                            const std::string& word,
                                                            const std::string& message) {
    return status_from(from, [&](const Json& s) {
      return s["injectorStatus"] == word && s["injectorMessage"] == message;
    });
  }
  // The agent is injected, with the message of a first load. Another agent on this machine may
  // have had the debugger first and loaded the mod; then the message says the mod is already
  // active.
  std::optional<std::size_t> injected_from(std::size_t from, int our_connections = 1) {
    auto status =
        status_from(from, [](const Json& s) { return s["injectorStatus"] == "injected"; });
    if (!status) return std::nullopt;
    Json message = status->second["injectorMessage"];
    std::string foreign = "client " + std::to_string(our_connections + 1) + " connected";
    if (game_->count(foreign) == 0) {
      EXPECT_EQ(message, INJECTED);
    } else {
      EXPECT_TRUE(message == INJECTED || message == ALREADY_ACTIVE) << message;
    }
    return status->first;
  }
  Json call(const Json& request) {
    std::size_t from = agent_->size();
    agent_->write(request.dump());
    auto at = agent_->find(from, [&](const std::string& l) {
      auto j = parse_json_strict(l);
      return j && j->is_object() && j->contains("id") && (*j)["id"] == request["id"];
    });
    EXPECT_TRUE(at) << "no answer to " << request.dump();
    return at ? Json::parse(agent_->line(*at)) : Json();
  }
  fs::path se(const char* name) const { return default_se_dir() / name; }

  std::unique_ptr<Watched> web_;
  std::unique_ptr<Watched> game_;
  std::unique_ptr<Watched> agent_;
};

TEST_F(InjectionTest, InjectsIntoEveryNewLuaStateAndTheModsDocumentsReachTheWebApp) {
  ASSERT_TRUE(start_game())
      << "port 9998 is taken by another program: the injector connects only there";
  start_agent();

  auto first = injected_from(0);
  ASSERT_TRUE(first) << agent_->all() << game_->all();
  EXPECT_EQ(slurp(se(MOD_FILE_NAME)), std::string(embedded::capture_mod_source));
  auto loaded = game_->find_text(0, "evaluate #2: = loaded", 5s);
  ASSERT_TRUE(loaded) << game_->all();
  EXPECT_EQ(game_->count("[DivodAvuvuviv] loaded."), 1u);

  // Once the mod is in, the agent leaves, and the debugger takes its hook off the game's Lua. Its
  // next pass only finds the mod there.
  auto left = game_->find_text(*loaded, "sim: debugger: line hook off", 5s);
  EXPECT_TRUE(left) << game_->all();
  auto looked = game_->find_text(*loaded, "evaluate #2: = already-loaded", 10s);
  EXPECT_TRUE(looked) << game_->all();
  EXPECT_EQ(game_->count("[DivodAvuvuviv] loaded."), 1u);

  // A level load: the agent's next pass finds the new state without the mod and loads it there.
  std::size_t before_reset = game_->size();
  game_->write("/reset");
  auto reloaded = game_->find_text(before_reset, "evaluate #2: = loaded", 15s);
  ASSERT_TRUE(reloaded) << game_->all() << agent_->all();
  EXPECT_EQ(game_->count("[DivodAvuvuviv] loaded."), 2u);
  ASSERT_TRUE(injected_from(*first)) << agent_->all();

  // A live session: the mod in the new state sees the flag and exports, the agent uploads.
  EXPECT_EQ(call({{"id", 1}, {"cmd", "start_session"}}), (Json{{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(web_->find_text(0, "POST /api/ingest 200 seq=1", 30s)) << web_->all();
  ASSERT_TRUE(web_->find_text(0, "POST /api/ingest/live 200", 10s)) << web_->all();
  auto synced = status_from(0, [](const Json& s) { return s["lastSeq"] == 1; });
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->second["lastError"], nullptr);

  auto stored = parse_json_strict(slurp(root() / "store" / "snapshot.json"));
  ASSERT_TRUE(stored && stored->is_object());
  EXPECT_EQ(slurp(root() / "store" / "snapshot.json"), slurp(se("divod-avuvuviv.json")))
      << "the mod's document, byte for byte";
  std::vector<std::string> names;
  for (const auto& m : (*stored)["party"]["members"]) names.push_back(m.value("name", ""));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Tav");
  auto live = parse_json_strict(slurp(root() / "store" / "live.json"));
  ASSERT_TRUE(live && live->is_object());
  EXPECT_EQ(live->dump(), parse_json_strict(slurp(se("party-live.json")))->dump());

  EXPECT_EQ(call({{"id", 2}, {"cmd", "stop_session"}})["ok"], nullptr);
}

TEST_F(InjectionTest, NegotiatesTheDebuggersProtocolVersion) {
  ASSERT_TRUE(start_game({"--debugger-version", "5"}))
      << "port 9998 is taken by another program: the injector connects only there";
  start_agent();
  auto reconnecting = injector_from(0, "connected", "reconnecting with DBG protocol v5…");
  ASSERT_TRUE(reconnecting) << agent_->all();
  EXPECT_TRUE(game_->find_text(0, " speaks v4"));
  ASSERT_TRUE(injected_from(reconnecting->first, 2)) << agent_->all() << game_->all();
  EXPECT_TRUE(game_->find_text(0, " speaks v5"));
}

// However the agent ends a connection, the game's debugger is free at once: the agent resets every
// connection, and se-sim, like the game, would hold a gracefully closed one ("closed gracefully")
// and accept no other client until one of its own sends failed.
TEST_F(InjectionTest, EveryWayTheAgentEndsAConnectionFreesTheDebugger) {
  struct Way {
    std::string what;
    std::vector<std::string> game_args;
    // Ends the agent's first connection once it is in the state the way needs.
    std::function<void()> end;
    bool agent_exits;
  };
  // The agent stays connected while its evaluation waits for a frame: with no frame running (as
  // in a loading screen), for up to its time limit.
  const std::vector<std::string> no_frames = {"--step-mode"};
  auto waiting_for_answer = [this] {
    return game_->find_text(0, "queued #2 for the next frame", 20s).has_value();
  };
  auto exit_by_signal = [this, waiting_for_answer](int sig) {
    return [this, waiting_for_answer, sig] {
      ASSERT_TRUE(waiting_for_answer()) << game_->all();
      agent_->process().signal(sig);
      EXPECT_NE(agent_->process().wait(10s), -1);
    };
  };
  const std::vector<Way> ways = {
      {"the mod is in: the agent leaves",
       {},
       [this] { ASSERT_TRUE(injected_from(0)) << agent_->all(); },
       false},
      {"the debugger speaks another version",
       {"--debugger-version", "5"},
       [this] {
         EXPECT_TRUE(injector_from(0, "connected", "reconnecting with DBG protocol v5…"))
             << agent_->all();
       },
       false},
      {"the debugger ends its side (an eof)", no_frames,
       [this, waiting_for_answer] {
         ASSERT_TRUE(waiting_for_answer()) << game_->all();
         game_->write("/debugger eof");
         EXPECT_TRUE(injector_from(0, "waiting-game", "debugger connection lost: early eof"))
             << agent_->all();
       },
       false},
      {"an evaluation past its time limit", no_frames,
       [this, waiting_for_answer] {
         EXPECT_TRUE(waiting_for_answer()) << game_->all();
         EXPECT_TRUE(injector_from(0, "connected", std::string(NO_ANSWER_MESSAGE)))
             << agent_->all();
       },
       false},
      {"the agent's end of input (its window closed)", no_frames,
       [this, waiting_for_answer] {
         ASSERT_TRUE(waiting_for_answer()) << game_->all();
         agent_->process().close_stdin();
         EXPECT_EQ(agent_->process().wait(10s), 0);
       },
       true},
      {"SIGTERM", no_frames, exit_by_signal(SIGTERM), true},
      {"SIGKILL (as a crash)", no_frames, exit_by_signal(SIGKILL), true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_TRUE(start_game(way.game_args))
        << "port 9998 is taken by another program: the injector connects only there";
    start_agent();
    ASSERT_TRUE(game_->find_text(0, "client 1 connected", 20s)) << game_->all();
    way.end();
    auto gone = game_->find_text(0, "client 1 gone: ", 5s);
    if (!gone) {
      ADD_FAILURE() << "the debugger still holds the agent's connection\n" << game_->all();
      agent_.reset();
      game_.reset();
      continue;
    }
    if (way.agent_exits) {
      RawClient next(DEBUGGER_PORT);
      EXPECT_TRUE(next.connected());
      EXPECT_TRUE(game_->find_text(*gone, "client 2 connected", 2s)) << game_->all();
    } else {
      // The agent's next pass, after its pause.
      EXPECT_TRUE(game_->find_text(*gone, "client 2 connected", 10s)) << game_->all();
    }
    EXPECT_EQ(game_->count("closed gracefully"), 0u) << game_->all();
    agent_.reset();
    game_.reset();
  }
}

}  // namespace
}  // namespace tallowmere
