// The headless agent as a player keeps it: one copy per user, its log after a session that went
// wrong, and start at login. Real processes, real files, a loopback web app.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/app/settings.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

// No agent starts in a SetUp: a test that needs settings saves them before it calls start(). The
// agent is a local of each test, so it ends before the fixture destroys web_.
class CompanionTest : public test::Sandbox {
 protected:
  // Waits for an answer to get_status, so that a test starting a second copy knows the first one
  // is up.
  std::unique_ptr<test::ChildProcess> start() {
    auto agent =
        std::make_unique<test::ChildProcess>(std::vector<std::string>{TALLOWMERE_HEADLESS_PATH});
    EXPECT_TRUE(call(*agent, {{"id", 0}, {"cmd", "get_status"}}).contains("ok"));
    return agent;
  }
  // The first line that is no event counts as the answer and ids are not compared, so each request
  // must be answered before the next is written. After 10 s without one the check fails and the
  // caller gets a null Json.
  static Json call(test::ChildProcess& agent, const Json& request) {
    agent.write_line(request.dump());
    auto line =
        agent.read_until([](const std::string& l) { return l.rfind("{\"event\"", 0) != 0; }, 10s);
    EXPECT_TRUE(line) << "no answer to " << request.dump();
    return line ? Json::parse(*line) : Json();
  }
  // Runs another copy with no input, as a second start would: its exit status and stderr.
  std::pair<int, std::string> run_another() {
    const fs::path err = root() / "stderr.txt";
    const std::string command = std::string("'") + TALLOWMERE_HEADLESS_PATH +
                                "' </dev/null >/dev/null 2>'" + err.string() + "'";
    // With stdin on /dev/null, a copy that may run meets the end of its input at once and exits,
    // so this call returns. std::system gives a wait status, hence the decoding: on Linux, exit
    // code 1 comes back as 256.
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err)};
  }

  test::RecordingWebApp web_;
};

TEST_F(CompanionTest, ASecondCopyIsRefusedUntilTheFirstEndsHoweverItEnds) {
  auto first = start();
  auto [code, err] = run_another();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Tallowmere is already running.\n");

  // Another user's settings (here: another sandbox's) are another copy's business.
  {
    // The first copy still runs here, so exit status 0 shows that the refusal depends on the
    // configuration directory.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string command = "XDG_CONFIG_HOME='" + elsewhere.string() + "' '" +
                                TALLOWMERE_HEADLESS_PATH + "' </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A crash leaves no lock behind.
  first->signal(SIGKILL);
  // SIGKILL cannot be caught, so the agent cannot clean up; the wait makes sure it is gone before
  // the next copy starts.
  first->wait(10s);
  first.reset();
  auto [after, after_err] = run_another();
  EXPECT_EQ(after, 0) << after_err;
}

TEST_F(CompanionTest, TheLogHoldsTheFailuresAndNoTraceOfTheSyncCode) {
  const std::string code = "tlw_secret 77/x";
  fs::create_directories(default_se_dir());
  ASSERT_TRUE(save_config(config_path(), Config{web_.base(), code, "", "smooth"}));
  // The web app refuses the document echoing the code in every form it could, then the code.
  web_.script("/api/ingest",
              {{400, "bad document from " + code + " (tlw_secret%2077%2Fx) " + Json(code).dump()},
               {401, "unknown code " + code}});
  auto agent = start();
  // The quote after the colon matches a seDir that is a string, not null: start_session is refused
  // until the folder is found.
  agent->read_until(
      [](const std::string& l) { return l.find("\"seDir\":\"") != std::string::npos; }, 15s);
  ASSERT_EQ(call(*agent, {{"id", 1}, {"cmd", "start_session"}})["ok"], nullptr);
  spit(default_se_dir() / "divod-avuvuviv.json", R"({"schema":2,"party":[1]})");
  // Party [1] is to meet the 400 and party [2] the 401. Without this wait the second document
  // could replace the first before its upload.
  ASSERT_TRUE(agent->read_until(
      [](const std::string& l) { return l.find("snapshot rejected") != std::string::npos; }, 15s));
  spit(default_se_dir() / "divod-avuvuviv.json", R"({"schema":2,"party":[2]})");
  ASSERT_TRUE(agent->read_until(
      [](const std::string& l) { return l.find("sync code rejected") != std::string::npos; }, 15s));
  // The player types the code again, with a typo fixed.
  Json config = {{"apiBase", web_.base()}, {"syncCode", code + "8"}, {"syncPreset", "smooth"}};
  // The new code keeps "tlw_", "secret" and "77/x", so the search for traces covers it too.
  ASSERT_EQ(call(*agent, {{"id", 2}, {"cmd", "set_config"}, {"args", {{"config", config}}}})["ok"],
            nullptr);
  ASSERT_EQ(call(*agent, {{"id", 3}, {"cmd", "stop_session"}})["ok"], nullptr);
  agent->close_stdin();
  ASSERT_EQ(agent->wait(10s), 0);

  // The log is read after the exit, so that its last lines, such as "ended", are in it.
  std::string log;
  // Files come in no set order, so the checks look for pieces of text, not for their sequence.
  for (auto& entry : fs::directory_iterator(log_dir())) log += slurp(entry.path());
  for (const char* expected :
       {"tallowmere-headless started: Tallowmere ", "session action: start", "session live",
        "warning error: snapshot rejected: 400 Bad Request: bad document from ***",
        "warning error: sync code rejected", "setting syncCode: changed", "session action: end",
        "ended"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " missing from\n" << log;
  }
  // Fragments also find a partly masked code: "77/x" would show from the plain form, "77%2F" from
  // the percent-encoded one.
  for (const char* trace : {"secret", "tlw_", "77/x", "77%2F"}) {
    EXPECT_EQ(log.find(trace), std::string::npos) << trace << " in\n" << log;
  }
}

TEST_F(CompanionTest, StartAtLoginAppliedByTheHeadlessAgent) {
  const fs::path entry = roaming() / "autostart" / "tallowmere.desktop";
  auto agent = start();
  auto set = [&](bool on) {
    Json config = {{"syncCode", "c"}, {"startAtLogin", on}};
    return call(*agent, {{"id", 1}, {"cmd", "set_config"}, {"args", {{"config", config}}}});
  };
  ASSERT_EQ(set(true)["ok"], nullptr);
  const std::string text = slurp(entry);
  // The entry must start the window program beside the headless agent, not the agent itself: for
  // an agent in /opt/t the line is Exec="/opt/t/tallowmere" --hidden.
  const fs::path window = fs::path(TALLOWMERE_HEADLESS_PATH).parent_path() / "tallowmere";
  EXPECT_NE(text.find("Exec=\"" + window.string() + "\" --hidden\n"), std::string::npos) << text;
  EXPECT_EQ(call(*agent, {{"id", 2}, {"cmd", "get_config"}})["ok"]["startAtLogin"], true);
  ASSERT_EQ(set(false)["ok"], nullptr);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(CompanionTest, WithAutoSessionTheSessionFollowsTheGame) {
  // The folder is there before the game, so finding it alone must not start a session.
  fs::create_directories(default_se_dir());
  Config config{web_.base(), "code-auto", "", "normal"};
  config.auto_session = true;
  ASSERT_TRUE(save_config(config_path(), config));
  auto agent = start();
  ASSERT_TRUE(agent->read_until(
      [](const std::string& l) { return l.find("\"seDir\":\"") != std::string::npos; }, 15s));
  auto actions = [&] {
    std::vector<std::string> bodies;
    for (auto& r : web_.requests("/api/ingest/session")) bodies.push_back(r.body);
    return bodies;
  };
  EXPECT_EQ(actions(), std::vector<std::string>{}) << "no game, no session";

  {
    // The stand-in game: a process named bg3 writing into the Script Extender folder.
    test::ChildProcess game(
        {TALLOWMERE_SE_SIM_PATH, "--data-dir", default_se_dir().string(), "--fixture", "party"});
    ASSERT_TRUE(web_.wait_for(1, "/api/ingest/session", 15s));
    EXPECT_EQ(actions(), std::vector<std::string>{R"({"action":"start"})"});
    EXPECT_TRUE(fs::exists(default_se_dir() / "live-sync.flag"));

    // The player pauses: the game still runs, and the session stays paused.
    ASSERT_EQ(call(*agent, {{"id", 1}, {"cmd", "pause_session"}})["ok"], nullptr);
    ASSERT_TRUE(web_.wait_for(2, "/api/ingest/session", 15s));
    std::this_thread::sleep_for(5s);  // two discovery cycles
    EXPECT_EQ(call(*agent, {{"id", 2}, {"cmd", "get_status"}})["ok"]["sessionPhase"], "paused");
  }  // the game ends (killed)

  ASSERT_TRUE(web_.wait_for(3, "/api/ingest/session", 15s));
  // A restart or a resume during the pause would add an entry and break this exact list.
  EXPECT_EQ(actions(), (std::vector<std::string>{R"({"action":"start"})", R"({"action":"pause"})",
                                                 R"({"action":"end"})"}));
  EXPECT_FALSE(fs::exists(default_se_dir() / "live-sync.flag"));
  EXPECT_EQ(call(*agent, {{"id", 3}, {"cmd", "get_status"}})["ok"]["sessionPhase"], "idle");
}

}  // namespace
}  // namespace tallowmere
