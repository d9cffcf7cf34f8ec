// The headless agent as a real process, driven by JSON lines, against a loopback web app and a
// Script Extender folder in the sandbox. Worker cycles run in real time here (2 s, 250 ms).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/app/state.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

class HeadlessTest : public test::Sandbox {
 protected:
  // The folder and the settings must be there before the agent starts. The base ends in a slash,
  // yet the tests look for paths such as /api/ingest, so the agent must not join them into
  // //api/ingest.
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(default_se_dir());
    ASSERT_TRUE(save_config(config_path(), Config{web_.base() + "/", "code-1", "", "smooth"}));
    agent_ =
        std::make_unique<test::ChildProcess>(std::vector<std::string>{TALLOWMERE_HEADLESS_PATH});
  }

  // Answers are told from events by how the line begins. Use it only when no earlier answer is
  // unread, or that one would be taken for this request's.
  Json call(const Json& request) {
    agent_->write_line(request.dump());
    auto line =
        agent_->read_until([](const std::string& l) { return l.rfind("{\"event\"", 0) != 0; }, 10s);
    EXPECT_TRUE(line) << "no answer to " << request.dump();
    return line ? Json::parse(*line) : Json();
  }
  // The next status event that `match` accepts.
  Json status_where(const std::function<bool(const Json&)>& match,
                    std::chrono::seconds limit = 15s) {
    auto line = agent_->read_until(
        [&](const std::string& l) {
          // Each line read here must be JSON, as parse throws on anything else. An answer has no
          // "event", so value() gives "" and the payload is not looked at.
          auto j = Json::parse(l);
          return j.value("event", "") == "sync://status" && match(j["payload"]);
        },
        limit);
    EXPECT_TRUE(line);
    return line ? Json::parse(*line)["payload"] : Json();
  }
  fs::path se(const char* name) const { return default_se_dir() / name; }

  test::RecordingWebApp web_;
  // Declared after web_, so it is destroyed first and the agent does not outlive the web app it
  // talks to.
  std::unique_ptr<test::ChildProcess> agent_;
};

TEST_F(HeadlessTest, WholeSessionOverJsonLines) {
  Json first = call({{"id", 1}, {"cmd", "get_status"}});
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["ok"]["sessionPhase"], "idle");
  // Pins the number of status fields: adding or removing one has to change this.
  EXPECT_EQ(first["ok"].size(), 10u);

  status_where([](const Json& s) { return s["seDir"].is_string(); });
  EXPECT_EQ(call({{"id", "s"}, {"cmd", "start_session"}}), (Json{{"id", "s"}, {"ok", nullptr}}));
  std::string flag = test::Sandbox::slurp(se("live-sync.flag"));
  // These are the intervals that go with the "smooth" preset saved in SetUp; the closing brace
  // makes them the last members of their object.
  EXPECT_NE(flag.find(R"("liveMs":500,"fullMs":5000})"), std::string::npos) << flag;
  ASSERT_TRUE(web_.wait_for(1, "/api/ingest/session"));

  spit(se("divod-avuvuviv.json"), R"({"schema":2,"party":[]})");
  Json synced = status_where([](const Json& s) { return !s["lastSeq"].is_null(); });
  EXPECT_EQ(synced["lastSeq"], 1);
  EXPECT_EQ(synced["lastSyncAt"], "2026-12-15T10:00:01Z");
  EXPECT_EQ(synced["snapshotFilePresent"], true);
  auto upload = web_.requests("/api/ingest").at(0);
  // The body equals the plain document though it was sent as gzip, so the recording web app stores
  // it unpacked.
  EXPECT_EQ(upload.body, R"({"schema":2,"party":[]})");
  EXPECT_EQ(upload.headers["content-encoding"], "gzip");
  EXPECT_EQ(upload.headers["x-sync-code"], "code-1");

  spit(se("party-live.json"), R"({"mono":1})");
  // Wait before the next write: the agent could otherwise see only {"mono":2}, and the count of
  // two would not be reached.
  ASSERT_TRUE(web_.wait_for(1, "/api/ingest/live"));
  spit(se("party-live.json"), R"({"mono":2})");
  ASSERT_TRUE(web_.wait_for(2, "/api/ingest/live"));

  EXPECT_EQ(call({{"id", 2}, {"cmd", "pause_session"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(se("live-sync.flag")));
  EXPECT_EQ(call({{"id", 3}, {"cmd", "resume_session"}})["ok"], nullptr);
  EXPECT_NE(test::Sandbox::slurp(se("live-sync.flag")), flag) << "a new time stamp";
  EXPECT_EQ(call({{"id", 4}, {"cmd", "stop_session"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(se("live-sync.flag")));
  ASSERT_TRUE(web_.wait_for(4, "/api/ingest/session"));
  // A multiset checks that each action arrived exactly once and leaves the order of arrival open.
  std::multiset<std::string> actions;
  for (auto& r : web_.requests("/api/ingest/session")) actions.insert(r.body);
  EXPECT_EQ(actions, (std::multiset<std::string>{R"({"action":"start"})", R"({"action":"pause"})",
                                                 R"({"action":"resume"})", R"({"action":"end"})"}));
}

TEST_F(HeadlessTest, BadLinesGetErrorsAndTheAgentGoesOn) {
  // An agent that finds no Script Extender folder, so that starting a session is refused.
  agent_.reset();
  // The agent from SetUp goes first: it may have found the folder already, and a second copy with
  // the same settings would be refused.
  fs::remove_all(default_se_dir());
  agent_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{TALLOWMERE_HEADLESS_PATH});
  struct Case {
    std::string line;
    Json answer;
  };
  // A line that is no JSON object has no id to give back, so the first two answers hold the error
  // alone; the others repeat the id.
  const Case cases[] = {
      {"garbage", {{"error", "not a JSON object"}}},
      {"[1,2]", {{"error", "not a JSON object"}}},
      {R"({"id":7})", {{"id", 7}, {"error", "missing \"cmd\" (a command name)"}}},
      {R"({"id":8,"cmd":"launch"})", {{"id", 8}, {"error", "unknown command launch"}}},
      {R"({"id":9,"cmd":"set_config","args":[]})",
       {{"id", 9}, {"error", "\"args\" must be a JSON object"}}},
      {R"({"id":10,"cmd":"start_session"})",
       {{"id", 10}, {"error", "Script Extender folder not found yet"}}},
  };
  for (const auto& c : cases) {
    agent_->write_line(c.line);
    auto line =
        agent_->read_until([](const std::string& l) { return l.rfind("{\"event\"", 0) != 0; }, 10s);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(Json::parse(*line), c.answer) << c.line;
  }
  // "smooth" comes from SetUp: the refused set_config with args [] has left the settings as they
  // were.
  EXPECT_EQ(call({{"id", 11}, {"cmd", "get_config"}})["ok"]["syncPreset"], "smooth");
}

TEST_F(HeadlessTest, EveryWayOutRemovesTheFlagAndExitsZero) {
  struct Case {
    const char* name;
    std::function<void(test::ChildProcess&)> end;
  };
  const Case cases[] = {
      {"end of input", [](test::ChildProcess& p) { p.close_stdin(); }},
      {"SIGTERM", [](test::ChildProcess& p) { p.signal(SIGTERM); }},
      {"SIGINT", [](test::ChildProcess& p) { p.signal(SIGINT); }},
      {"SIGHUP", [](test::ChildProcess& p) { p.signal(SIGHUP); }},
      // The next status event finds nobody reading.
      {"stdout closed", [](test::ChildProcess& p) { p.close_stdout(); }},
      // Nobody reads: the agent blocks writing answers, with its output lock held.
      {"SIGTERM while stdout is full",
       [](test::ChildProcess& p) {
         // Nothing reads the answers. A Linux pipe holds 64 KiB by default, which 400 answers of
         // 164 bytes fill (65,600 bytes); the pause gives the agent time to get stuck before the
         // signal.
         for (int i = 0; i < 400; ++i) p.write_line(R"({"cmd":"get_status"})");
         std::this_thread::sleep_for(500ms);
         p.signal(SIGTERM);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!agent_) {
      agent_ =
          std::make_unique<test::ChildProcess>(std::vector<std::string>{TALLOWMERE_HEADLESS_PATH});
    }
    status_where([](const Json& s) { return s["seDir"].is_string(); });
    ASSERT_EQ(call({{"id", 1}, {"cmd", "start_session"}})["ok"], nullptr);
    // Without this check, the missing flag at the end could also mean that it was never written.
    ASSERT_TRUE(fs::exists(se("live-sync.flag")));
    c.end(*agent_);
    // SIGTERM, SIGINT, SIGHUP and a write to a closed pipe (SIGPIPE) end a process by default, so
    // 0 means the agent turns each into an orderly exit.
    EXPECT_EQ(agent_->wait(10s), 0);
    EXPECT_FALSE(fs::exists(se("live-sync.flag")));
    agent_.reset();
  }
}

TEST_F(HeadlessTest, EndingRightAfterAnActionStillTellsTheWebApp) {
  status_where([](const Json& s) { return s["seDir"].is_string(); });
  ASSERT_EQ(call({{"id", 1}, {"cmd", "start_session"}})["ok"], nullptr);
  // With the start received first, the end must be the entry at index 1 below.
  ASSERT_TRUE(web_.wait_for(1, "/api/ingest/session"));
  // The command and the end of input arrive together: the agent ends as soon as it can.
  agent_->write_line(R"({"id":2,"cmd":"stop_session"})");
  agent_->close_stdin();
  EXPECT_EQ(agent_->wait(10s), 0);
  auto actions = web_.requests("/api/ingest/session");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].body, R"({"action":"end"})");
}

TEST_F(HeadlessTest, FilesThatAreNoRegularFilesDoNotStallTheAgent) {
  status_where([](const Json& s) { return s["seDir"].is_string(); });
  ASSERT_EQ(call({{"id", 1}, {"cmd", "start_session"}})["ok"], nullptr);
  // Opening a FIFO for reading blocks until a writer opens it, and none does here, so a plain open
  // would hang the agent's worker.
  ASSERT_EQ(::mkfifo(se("divod-avuvuviv.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(se("party-live.json").c_str(), 0600), 0);
  fs::remove(se("live-sync.flag"));
  ASSERT_EQ(::mkfifo(se("live-sync.flag").c_str(), 0600), 0);
  // A changed preset rewrites the flag of the live session.
  EXPECT_EQ(
      call({{"id", 2},
            {"cmd", "set_config"},
            {"args",
             {{"config",
               {{"apiBase", web_.base()}, {"syncCode", "code-1"}, {"syncPreset", "normal"}}}}}}),
      (Json{{"id", 2}, {"ok", nullptr}}));
  // The agent must have put a regular file in the FIFO's place, as writing into the FIFO would
  // wait for a reader.
  EXPECT_TRUE(is_plain_file(se("live-sync.flag")));
  // Two whole cycles of the sync worker pass over the FIFOs.
  status_where([](const Json&) { return true; });
  status_where([](const Json&) { return true; });

  // The FIFOs go first, since writing to them would block the test itself.
  fs::remove(se("divod-avuvuviv.json"));
  fs::remove(se("party-live.json"));
  spit(se("divod-avuvuviv.json"), R"({"schema":2,"party":[]})");
  spit(se("party-live.json"), R"({"mono":1})");
  EXPECT_TRUE(web_.wait_for(1, "/api/ingest"));
  EXPECT_TRUE(web_.wait_for(1, "/api/ingest/live"));
  EXPECT_EQ(call({{"id", 3}, {"cmd", "get_status"}})["ok"]["sessionPhase"], "live");
}

TEST_F(HeadlessTest, OversizedDocumentsAreNotSent) {
  status_where([](const Json& s) { return s["seDir"].is_string(); });
  ASSERT_EQ(call({{"id", 1}, {"cmd", "start_session"}})["ok"], nullptr);
  // 8 + 1,048,576 + 2 = 1,048,586 bytes, ten more than 1 MiB.
  spit(se("party-live.json"), R"({"pad":")" + std::string(1 << 20, 'x') + R"("})");
  { std::ofstream snapshot(se("divod-avuvuviv.json"), std::ios::binary); }
  // 64 × 1,048,576 + 1 = 67,108,865 bytes, one over the limit. The stream above is closed by its
  // block, so the file exists before it is resized.
  fs::resize_file(se("divod-avuvuviv.json"), (64u << 20) + 1);  // sparse: costs no disk
  Json reported = status_where([](const Json& s) { return s["lastError"].is_string(); });
  EXPECT_EQ(reported["lastError"],
            "snapshot not uploaded: divod-avuvuviv.json is larger than 64 MiB");

  spit(se("party-live.json"), R"({"mono":2})");
  ASSERT_TRUE(web_.wait_for(1, "/api/ingest/live"));
  auto live = web_.requests("/api/ingest/live");
  ASSERT_EQ(live.size(), 1u) << "the 1 MiB document is not sent";
  EXPECT_EQ(live[0].body, R"({"mono":2})");
  EXPECT_TRUE(web_.requests("/api/ingest").empty());
}

TEST_F(HeadlessTest, SettingsReachedThroughALinkStayBehindIt) {
  fs::path dir = config_path().parent_path();
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << "created owner-only";
  // The running agent now finds a link at its settings path. Saving by renaming a new file over
  // that path would replace the link, so the save has to go to the target.
  fs::rename(config_path(), roaming() / "dotfiles-config.json");
  fs::create_symlink(roaming() / "dotfiles-config.json", config_path());
  EXPECT_EQ(
      call({{"id", 1}, {"cmd", "set_config"}, {"args", {{"config", {{"syncCode", "new-code"}}}}}}),
      (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_TRUE(fs::is_symlink(config_path()));
  EXPECT_NE(slurp(roaming() / "dotfiles-config.json").find("\"new-code\""), std::string::npos);
  EXPECT_EQ(fs::status(roaming() / "dotfiles-config.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HeadlessTest, ClosingBeforeAnyFolderTouchesNothing) {
  // Other ways out remove the flag from this folder; with the folder gone, the agent must neither
  // fail nor create it again.
  fs::remove_all(default_se_dir());
  agent_->close_stdin();
  EXPECT_EQ(agent_->wait(10s), 0);
  EXPECT_FALSE(fs::exists(default_se_dir()));
}

}  // namespace
}  // namespace tallowmere
