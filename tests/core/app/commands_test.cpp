/*
 * Sends commands by name through run_command and checks what each one leaves behind: its answer,
 * the session phase, the flag file in the Script Extender folder, the saved settings and the
 * actions posted to the test server. A session can start only once the folder is published and a
 * sync code is set, so the tests arrange or withhold these first. Posts arrive in the background,
 * so a test waits for the expected total before it reads them. The failure tests put a file or
 * folder in the way of a write and check that the state stays as it was.
 */
#include "core/app/commands.h"

#include "core/app/login_start.h"

#include <gtest/gtest.h>

#include "support/agent.h"

namespace tallowmere {
namespace {

class CommandsTest : public test::AgentTest {
 protected:
  Result<Json> run(const std::string& name, const Json& args = Json::object()) {
    return run_command(app_, config_path(), name, args);
  }
  fs::path flag() const { return se_dir() / "live-sync.flag"; }
  // Session actions run in the background; this waits for `count` of them and returns the words.
  std::vector<std::string> actions(std::size_t count) {
    // The count is a total since the test began, not a number of new posts. EXPECT is used because
    // ASSERT can't leave a function that returns a value.
    EXPECT_TRUE(web_.wait_for(count, "/api/ingest/session"));
    std::vector<std::string> words;
    for (auto& r : web_.requests("/api/ingest/session")) words.push_back(r.body);
    return words;
  }
  // Runs a command that posts an action and waits for the post, so posts arrive in order.
  void settled(const std::string& command) {
    // Counted before the command runs: a post that came in ahead of the count would leave the wait
    // one short. Use this only for commands that do post, or the wait can't be met.
    std::size_t posted = web_.requests("/api/ingest/session").size();
    ASSERT_TRUE(run(command));
    actions(posted + 1);
  }
  // Reaches the wanted phase from any other. stop_session posts even while idle, so it can be
  // waited for as a first step, and Paused is reached through Live because pausing an idle session
  // does nothing. The folder comes first since start_session needs it.
  void go(SessionPhase phase) {
    publish_se_dir(se_dir());
    settled("stop_session");
    if (phase != SessionPhase::Idle) settled("start_session");
    if (phase == SessionPhase::Paused) settled("pause_session");
  }
};

TEST_F(CommandsTest, PhaseTable) {
  struct Case {
    SessionPhase before;
    const char* command;
    const char* after;
    bool flag_after;
    const char* action;  // nullptr: nothing posted
  };
  // Three phases by four commands. Start and stop post even when the phase stays the same, while
  // pause and resume post only when they change it.
  const Case cases[] = {
      {SessionPhase::Idle, "start_session", "live", true, "start"},
      {SessionPhase::Idle, "pause_session", "idle", false, nullptr},
      {SessionPhase::Idle, "resume_session", "idle", false, nullptr},
      {SessionPhase::Idle, "stop_session", "idle", false, "end"},
      {SessionPhase::Live, "start_session", "live", true, "start"},
      {SessionPhase::Live, "pause_session", "paused", false, "pause"},
      {SessionPhase::Live, "resume_session", "live", true, nullptr},
      {SessionPhase::Live, "stop_session", "idle", false, "end"},
      {SessionPhase::Paused, "start_session", "live", true, "start"},
      {SessionPhase::Paused, "pause_session", "paused", false, nullptr},
      {SessionPhase::Paused, "resume_session", "live", true, "resume"},
      {SessionPhase::Paused, "stop_session", "idle", false, "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(phase_name(c.before)) + " + " + c.command);
    go(c.before);
    // Taken after go, so that the posts made on the way to the starting phase are not counted as
    // the command's own.
    std::size_t posted = web_.requests("/api/ingest/session").size();
    std::string flag_before = fs::exists(flag()) ? slurp(flag()) : "";

    auto result = run(c.command);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
    EXPECT_EQ(state().status().session_phase, c.after);
    EXPECT_EQ(fs::exists(flag()), c.flag_after);
    if (c.action) {
      auto words = actions(posted + 1);
      EXPECT_EQ(words.back(), std::string("{\"action\":\"") + c.action + "\"}");
    } else {
      EXPECT_EQ(web_.requests("/api/ingest/session").size(), posted);
      // Only resuming a live session gets here: it posts nothing and must not rewrite the flag, so
      // the content is compared and not just the file's presence.
      if (c.flag_after) {
        EXPECT_EQ(slurp(flag()), flag_before) << "flag untouched";
      }
    }
  }
}

TEST_F(CommandsTest, StartChecksCodeBeforeFolder) {
  // A code of blanks counts as none. The folder is unknown here as well, so the error text shows
  // which check comes first.
  set_config([](Config& c) { c.sync_code = " \t "; });
  auto r = run("start_session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "enter a sync code first");

  set_config([](Config& c) { c.sync_code = "code"; });
  r = run("start_session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Script Extender folder not found yet");
  EXPECT_EQ(state().phase(), SessionPhase::Idle);
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(CommandsTest, StartWritesPresetFlagAndClearsError) {
  publish_se_dir(se_dir());
  set_config([](Config& c) { c.sync_preset = "smooth"; });
  // Seeds one field that a start must clear and one that it must leave alone.
  state().update_status(Emit::No, [](StatusSnapshot& s) {
    s.last_error = "old trouble";
    s.game_detected = true;
  });
  ASSERT_TRUE(run("start_session"));
  // The closing brace is part of the searched text, so fullMs must also be the last key.
  EXPECT_NE(slurp(flag()).find("\"liveMs\":500,\"fullMs\":5000}"), std::string::npos);
  auto status = run("get_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["sessionPhase"], "live");
  EXPECT_TRUE((*status)["lastError"].is_null());
  EXPECT_EQ((*status)["gameDetected"], true) << "discovery fields keep their values";
}

TEST_F(CommandsTest, FlagWriteFailureKeepsPhase) {
  // A folder that isn't empty stands at the flag's own path, so a file can't be written there. The
  // phase must stay idle and nothing may be posted, so a start may do neither before the flag is
  // written.
  fs::create_directories(flag() / "blocker");
  publish_se_dir(se_dir());
  auto r = run("start_session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(state().phase(), SessionPhase::Idle);
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(CommandsTest, ResumeNeedsFolderButNoCode) {
  go(SessionPhase::Paused);
  // With the code cleared, the only thing left to refuse the resume is the missing folder. The
  // refusal keeps the session paused, so the same command works once the folder is back.
  set_config([](Config& c) { c.sync_code = ""; });
  publish_se_dir(std::nullopt);
  auto r = run("resume_session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Script Extender folder not found yet");
  EXPECT_EQ(state().phase(), SessionPhase::Paused);

  publish_se_dir(se_dir());
  ASSERT_TRUE(run("resume_session"));
  EXPECT_EQ(state().phase(), SessionPhase::Live);
  EXPECT_TRUE(fs::exists(flag()));
}

TEST_F(CommandsTest, StopWhileIdleRemovesLeftoverFlag) {
  publish_se_dir(se_dir());
  // The phase is idle although a flag exists, so stop_session must remove the file without relying
  // on the phase.
  spit(flag(), "left from a crash");
  ASSERT_TRUE(run("stop_session"));
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(actions(1).back(), R"({"action":"end"})");
  ASSERT_TRUE(run("stop_session")) << "a flag already gone is fine";
}

TEST_F(CommandsTest, SetConfigSavesAndRewritesFlagOnlyWhenLive) {
  auto set = [&](Json config) { return run("set_config", Json{{"config", std::move(config)}}); };

  go(SessionPhase::Paused);
  ASSERT_TRUE(set({{"syncCode", "abc"}, {"syncPreset", "relaxed"}}));
  EXPECT_FALSE(fs::exists(flag())) << "paused: no flag";
  auto got = run("get_config");
  ASSERT_TRUE(got);
  EXPECT_EQ(
      got->dump(),
      R"({"apiBase":"http://127.0.0.1:3000","syncCode":"abc","seDirOverride":"","syncPreset":"relaxed",)"
      R"("closeToTray":false,"startAtLogin":false,"autoSession":false})")
      << "a missing apiBase takes the default";
  // The file and the settings in memory must agree after a save.
  EXPECT_EQ(load_config(config_path()), state().config());

  ASSERT_TRUE(run("resume_session"));
  // The preset was saved while paused and no flag was written then; resuming writes one from the
  // current settings, where relaxed gives a liveMs of 0.
  EXPECT_NE(slurp(flag()).find("\"liveMs\":0,"), std::string::npos);
  // apiBase is given again because a key left out goes back to its default instead of keeping its
  // value. The session is live now, so saving alone must bring liveMs from 0 to 500 in the flag.
  ASSERT_TRUE(set({{"apiBase", web_.base()}, {"syncCode", "abc"}, {"syncPreset", "smooth"}}));
  EXPECT_NE(slurp(flag()).find("\"liveMs\":500,"), std::string::npos);
}

TEST_F(CommandsTest, SetConfigFailuresLeaveSettings) {
  Config before = state().config();
  struct Case {
    Json args;
    std::string error;
  };
  // From the outside in: no config key, a config that isn't an object, then an object with a field
  // of the wrong type. The messages are compared whole.
  const Case cases[] = {
      {Json::object(), "command set_config missing required key config"},
      {{{"config", "text"}},
       "invalid args `config` for command `set_config`: "
       "settings must be a JSON object"},
      {{{"config", {{"syncCode", 5}}}},
       "invalid args `config` for command `set_config`: "
       "syncCode must be a string"},
  };
  for (const auto& c : cases) {
    auto r = run("set_config", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A plain file takes the place of the settings folder, so the save fails. The new code must then
  // not show up in memory either.
  spit(roaming() / "tallowmere", "a file where the folder should be");
  auto r = run("set_config", Json{{"config", {{"syncCode", "new"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(state().config(), before);
}

TEST_F(CommandsTest, StartAtLoginIsWhatTheSystemHolds) {
  const fs::path entry = roaming() / "autostart" / "tallowmere.desktop";
  auto set = [&](bool on) {
    return run("set_config", Json{{"config", {{"syncCode", "code-123"}, {"startAtLogin", on}}}});
  };
  auto reported = [&] { return run("get_config").value()["startAtLogin"]; };

  ASSERT_TRUE(set(true));
  const std::string text = slurp(entry);
  // The line breaks on both sides make this match a whole line of the entry, with the program's
  // path in quotes.
  EXPECT_NE(text.find("\nExec=\"" + window_program().string() + "\" --hidden\n"), std::string::npos)
      << text;
  EXPECT_EQ(reported(), true);

  // Switched off outside the program (a desktop's session settings): get_config says so.
  spit(entry, text + "Hidden=true\n");
  // The settings in memory still say on, so the answer must come from the entry itself.
  EXPECT_EQ(reported(), false);
  ASSERT_TRUE(set(true)) << "on again replaces the switched-off entry";
  // Equal to the first text, so the Hidden line is gone and nothing else was added.
  EXPECT_EQ(slurp(entry), text);

  ASSERT_TRUE(set(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(reported(), false);
  ASSERT_TRUE(set(false)) << "off when already off";

  // A system that refuses keeps everything as it was, config.json included.
  const std::string saved = slurp(config_path());
  // The folder has to go first, so that a file can take its name and block the entry.
  fs::remove_all(roaming() / "autostart");
  spit(roaming() / "autostart", "a file where the folder should be");
  auto refused = set(true);
  ASSERT_FALSE(refused);
  // Only the start of the message is fixed; the system's own reason follows it.
  EXPECT_EQ(refused.error().rfind("couldn't change start at login: ", 0), 0u) << refused.error();
  EXPECT_EQ(slurp(config_path()), saved);
  EXPECT_FALSE(state().config().start_at_login);
}

TEST_F(CommandsTest, DiagnosticsTellAllButTheSyncCode) {
  // The log is attached before set_config, so the settings change can be logged and later found in
  // the diagnostics.
  app_.log = std::make_shared<Log>(root() / "logs");
  const fs::path bin = root() / "game" / "bin";
  spit(bin / "ScriptExtenderSettings.json",
       R"({"CreateConsole":true,"EnableLuaDebugger":true,"LuaDebuggerPort":9998})");
  state().publish_discovery(Discovery{true, bin, se_dir()}, Emit::No, [&](StatusSnapshot& s) {
    // A server's answer that echoes the code back.
    s.last_error = "snapshot rejected: 400 Bad Request: unknown code code-123";
  });
  ASSERT_TRUE(
      run("set_config",
          Json{{"config",
                {{"apiBase", web_.base()}, {"syncCode", "code-123"}, {"syncPreset", "smooth"}}}}));
  auto text = run("get_diagnostics");
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->is_string());
  const std::string t = text->get<std::string>();
  for (const std::string& part :
       {std::string("version: " TALLOWMERE_VERSION), std::string("system: "),
        std::string("\"syncCode\": \"(set, hidden)\""), std::string("\"syncPreset\": \"smooth\""),
        std::string("\"sessionPhase\": \"idle\""), "settings file: " + config_path().string(),
        "log folder: " + (root() / "logs").string(), "Script Extender folder: " + se_dir().string(),
        std::string("Script Extender debugger settings: EnableLuaDebugger = true, "
                    "LuaDebuggerPort = 9998\n"),
        std::string("setting syncPreset: \"smooth\""), std::string("unknown code ***")}) {
    EXPECT_NE(t.find(part), std::string::npos) << part << " missing from\n" << t;
  }
  // Searches the whole text, since the code could slip in through the settings, the last error or
  // the log lines.
  EXPECT_EQ(t.find("code-123"), std::string::npos) << t;
  EXPECT_EQ(t.find("CreateConsole"), std::string::npos) << "only the debugger's settings";
}

TEST_F(CommandsTest, UnknownCommandIsNamed) {
  auto r = run("format_disk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown command format_disk");
}

}  // namespace
}  // namespace tallowmere
