// The Windows agent, cross-built and running under Wine as a real Windows process, against the
// Linux stand-ins: the web app on loopback and the stand-in game's debugger on port 9998. A copy
// of the stand-in game's Windows executable runs under Wine as bg3_dx11.exe from a game folder,
// so the agent's discovery finds it by name and path in Windows' own process list.
//
// The Windows suite (ctest --preset windows) runs these with the programs named in
// TALLOWMERE_WINE_RUN (the runner and its prefix), TALLOWMERE_WINDOWS_AGENT and
// TALLOWMERE_FAKE_GAME; without them they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/app/state.h"
#include "protocol/json.h"
#include "support/sandbox.h"
#include "support/watched.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using test::announced_port;
using test::Watched;

// Wine shows the Linux file system as drive Z:.
std::string windows_path(const fs::path& path) {
  std::string out = "Z:" + path.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

class WindowsAgentTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    for (const char* name :
         {"TALLOWMERE_WINE_RUN", "TALLOWMERE_WINDOWS_AGENT", "TALLOWMERE_FAKE_GAME"}) {
      const char* value = std::getenv(name);
      if (!value || !*value) {
        GTEST_SKIP() << name << " is not set: the Windows suite (ctest --preset windows) runs this";
      }
    }
    std::istringstream runner(std::getenv("TALLOWMERE_WINE_RUN"));
    for (std::string word; runner >> word;) wine_.push_back(word);

    web_ = std::make_unique<Watched>(
        std::vector<std::string>{TALLOWMERE_INGEST_SERVER_PATH, "--port", "0", "--sync-code",
                                 "code-win", "--store", (root() / "store").string()});
    const int port = announced_port(*web_, "listening on");
    ASSERT_NE(port, 0) << web_->all();
    ASSERT_TRUE(
        save_config(roaming() / "tallowmere" / "config.json",
                    Config{"http://127.0.0.1:" + std::to_string(port), "code-win", "", "smooth"}));
    fs::create_directories(default_se_dir());

    // The game's bin folder: the executable, and the Script Extender's loader beside it.
    fs::create_directories(bin());
    fs::copy_file(std::getenv("TALLOWMERE_FAKE_GAME"), bin() / "bg3_dx11.exe");
    spit(bin() / "DWrite.dll", "");
  }
  void TearDown() override {
    agent_.reset();
    windows_game_.reset();
    debugger_.reset();
    web_.reset();
    Sandbox::TearDown();
  }

  fs::path bin() const { return root() / "Baldurs Gate 3" / "bin"; }
  fs::path se(const char* name) const { return default_se_dir() / name; }

  std::unique_ptr<Watched> under_wine(const fs::path& exe, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = wine_;
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Watched>(argv, std::map<std::string, std::string>{
                                               {"TALLOWMERE_TEST_ROAMING", windows_path(roaming())},
                                               {"TALLOWMERE_TEST_LOCAL", windows_path(local())}});
  }

  // The stand-in game's debugger on port 9998, where the injector connects; its documents go into
  // the Script Extender folder that the Windows agent finds under its local application data.
  bool start_debugger() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      debugger_ = std::make_unique<Watched>(std::vector<std::string>{
          TALLOWMERE_SE_SIM_PATH, "--data-dir", default_se_dir().string(), "--fixture", "party",
          "--debugger-port", "9998", "--ready-delay", "500"});
      if (debugger_->find_text(0, "sim: debugger: listening on", 5s)) return true;
      debugger_.reset();
      std::this_thread::sleep_for(1s);
    }
    return false;
  }

  std::optional<Json> status_where(const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds limit = 60s) {
    auto found = status_event(*agent_, 0, match, limit);
    if (!found) return std::nullopt;
    return found->second;
  }
  Json call(const Json& request) {
    const std::size_t from = agent_->size();
    agent_->write(request.dump());
    auto at = agent_->find(
        from,
        [&](const std::string& l) {
          auto j = parse_json_strict(l);
          return j && j->is_object() && j->contains("id") && (*j)["id"] == request["id"];
        },
        30s);
    EXPECT_TRUE(at) << "no answer to " << request.dump() << "\n" << agent_->all();
    return at ? Json::parse(agent_->line(*at)) : Json();
  }

  std::vector<std::string> wine_;
  std::unique_ptr<Watched> web_;
  std::unique_ptr<Watched> debugger_;
  std::unique_ptr<Watched> windows_game_;
  std::unique_ptr<Watched> agent_;
};

// This build serves no panel: asked for one, it says so and ends with status 2 instead of
// starting the JSON-lines agent as if nothing had been asked.
TEST_F(WindowsAgentTest, RefusesThePanelItDoesNotHave) {
  agent_ = under_wine(std::getenv("TALLOWMERE_WINDOWS_AGENT"), {"--serve"});
  EXPECT_EQ(agent_->process().wait(30s), 2) << agent_->all();
}

TEST_F(WindowsAgentTest, FindsTheGameInjectsAndSyncsASnapshot) {
  windows_game_ = under_wine(bin() / "bg3_dx11.exe");
  agent_ = under_wine(std::getenv("TALLOWMERE_WINDOWS_AGENT"));

  auto found = status_where([](const Json& s) {
    return s["gameDetected"] == true && s["seDir"].is_string() && s["gameBinDir"].is_string();
  });
  ASSERT_TRUE(found) << agent_->all();
  EXPECT_EQ((*found)["gameBinDir"], windows_path(bin()));
  EXPECT_EQ((*found)["seDir"], windows_path(default_se_dir()));

  // The game runs without its debugger: the agent switches it on in the game's bin folder.
  auto enabled = status_where([](const Json& s) {
    return s["injectorStatus"] == "debugger-unreachable" &&
           s["injectorMessage"] ==
               "Lua debugger enabled in ScriptExtenderSettings.json — restart BG3 to activate "
               "auto-injection";
  });
  ASSERT_TRUE(enabled) << agent_->all();
  auto settings = parse_json_strict(slurp(bin() / "ScriptExtenderSettings.json"));
  ASSERT_TRUE(settings && settings->is_object());
  EXPECT_EQ((*settings)["EnableLuaDebugger"], true);

  // The game "restarted" with its debugger on.
  ASSERT_TRUE(start_debugger()) << "port 9998 is taken by another program";
  auto injected = status_where([](const Json& s) { return s["injectorStatus"] == "injected"; });
  ASSERT_TRUE(injected) << agent_->all() << debugger_->all();

  EXPECT_EQ(call({{"id", 1}, {"cmd", "start_session"}}), (Json{{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(web_->find_text(0, "POST /api/ingest 200 seq=1", 60s)) << web_->all();
  auto synced = status_where([](const Json& s) { return s["lastSeq"] == 1; });
  ASSERT_TRUE(synced) << agent_->all();
  EXPECT_EQ((*synced)["lastError"], nullptr);
  EXPECT_EQ(slurp(root() / "store" / "snapshot.json"), slurp(se("divod-avuvuviv.json")))
      << "the mod's document, byte for byte";
  // The live streamer too: the mod exports the party's live state while the flag is there.
  EXPECT_TRUE(web_->find_text(0, "POST /api/ingest/live 200", 60s)) << web_->all();

  EXPECT_EQ(call({{"id", 2}, {"cmd", "stop_session"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(se("live-sync.flag")));
  agent_->process().close_stdin();
  EXPECT_EQ(agent_->process().wait(30s), 0);
}

}  // namespace
}  // namespace tallowmere
