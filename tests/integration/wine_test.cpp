// The game as a real Windows program under Wine, the way Proton runs it on Steam Deck and Linux
// desktops: a prefix inside a Steam library of a fake Steam in the sandbox's home folder, the
// program started by its Windows path. Discovery and the headless agent must find the game, its
// bin folder and the Script Extender folder inside the prefix.
//
// Booting a fresh prefix takes Wine tens of seconds, so one prefix is booted per build tree and
// each test's prefix shares its Windows folder (a link) and copies the few files Wine changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "core/app/state.h"
#include "core/bridge/discovery.h"
#include "core/bridge/wine.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> QUIET_WINE = {
    {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"DISPLAY", ""}};

std::map<std::string, std::string> wine_env(const fs::path& prefix) {
  auto env = QUIET_WINE;
  env["WINEPREFIX"] = prefix.string();
  return env;
}

// Runs a Wine tool to its end (wineboot, wineserver -k) with the prefix's environment.
void run_wine(std::vector<std::string> argv, const fs::path& prefix) {
  test::ChildProcess tool(std::move(argv), wine_env(prefix));
  tool.close_stdin();
  ASSERT_EQ(tool.wait(300s), 0) << "a Wine tool failed for " << prefix;
}

// The booted prefix every test's prefix is made from; made once, by whichever test comes first.
fs::path template_prefix() {
  const fs::path prefix = TALLOWMERE_WINE_PREFIX;
  fs::create_directories(prefix.parent_path());
  int lock = ::open((prefix.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  if (!fs::exists(prefix / "system.reg")) {
    const fs::path fresh = prefix.string() + ".new";
    fs::remove_all(fresh);
    run_wine({TALLOWMERE_WINE, "wineboot", "-i"}, fresh);
    run_wine({TALLOWMERE_WINESERVER, "-k"}, fresh);
    fs::rename(fresh, prefix);
  }
  ::close(lock);
  return prefix;
}

class WineGameTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_TRUE(*TALLOWMERE_WINE && *TALLOWMERE_WINE_GAME)
        << "wine64 or x86_64-w64-mingw32-g++ was missing when the build was configured; "
           "scripts/setup installs them";
    const fs::path tmpl = template_prefix();
    ASSERT_TRUE(fs::exists(tmpl / "system.reg"));

    // Steam with its own library and a second one, where the game and its prefix are.
    library_ = root() / "games disk";
    const fs::path steam = home() / ".steam/steam";
    spit(steam / "steamapps/libraryfolders.vdf",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
             "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library_.string() + "\"\n\t}\n}\n");
    bin_ = library_ / "steamapps/common/Baldurs Gate 3/bin";
    fs::create_directories(bin_);
    fs::copy_file(TALLOWMERE_WINE_GAME, bin_ / "bg3_dx11.exe");

    prefix_ = library_ / "steamapps/compatdata/1086940/pfx";
    fs::create_directories(prefix_ / "drive_c");
    for (const char* name : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
      fs::copy(tmpl / name, prefix_ / name);
    }
    fs::copy(tmpl / "dosdevices", prefix_ / "dosdevices", fs::copy_options::copy_symlinks);
    fs::copy(tmpl / "drive_c/users", prefix_ / "drive_c/users",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directory_symlink(tmpl / "drive_c/windows", prefix_ / "drive_c/windows");

    auto se = prefix_se_dir(prefix_, "");
    ASSERT_TRUE(se) << "the prefix has one user folder";
    se_ = *se;
    fs::create_directories(se_);
  }

  void TearDown() override {
    game_.reset();
    run_wine({TALLOWMERE_WINESERVER, "-k"}, prefix_);
    Sandbox::TearDown();
  }

  // Starts the game as Proton does: by its Windows path on drive Z:.
  void start_game() {
    std::string windows = "Z:" + (bin_ / "bg3_dx11.exe").string();
    for (char& c : windows) c = c == '/' ? '\\' : c;
    game_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{TALLOWMERE_WINE, windows},
                                                 wine_env(prefix_));
  }

  fs::path library_, bin_, prefix_, se_;
  std::unique_ptr<test::ChildProcess> game_;
};

TEST_F(WineGameTest, DiscoveryFindsTheGameItsBinFolderAndThePrefixsFolder) {
  // The machine's real process list and start records, narrowed to this test's prefix: other
  // tests may run the stand-in game (named bg3) at the same time.
  ProcessTable table([&] {
    auto all = platform::list_processes();
    std::erase_if(all, [&](const platform::ProcessInfo& p) {
      auto start = platform::read_process_start(p.pid);
      return !start || environment_value(start->environment, "WINEPREFIX") != prefix_.string();
    });
    return all;
  });
  Discovery before = discover(table, "");
  EXPECT_FALSE(before.game_detected);
  EXPECT_EQ(before.se_dir, se_) << "before any game: Steam's prefix for the game";

  start_game();
  Discovery found;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !found.game_detected && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    found = discover(table, "");
  }
  ASSERT_TRUE(found.game_detected) << "Wine never listed bg3_dx11.exe";
  EXPECT_EQ(found.game_bin_dir, bin_);
  EXPECT_EQ(found.se_dir, se_);

  game_.reset();
  Discovery after;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    after = discover(table, "");
    if (!after.game_detected) break;
  }
  EXPECT_FALSE(after.game_detected);
  EXPECT_FALSE(after.game_bin_dir);
  EXPECT_EQ(after.se_dir, se_) << "the game's prefix is kept once it ends";
}

// The headless agent as a player on Linux runs it beside the game: status, the debugger settings
// in the mapped bin folder, and a snapshot written into the prefix uploaded.
class WineHeadlessTest : public WineGameTest {};

TEST_F(WineHeadlessTest, AgentSyncsASnapshotFromThePrefix) {
  test::RecordingWebApp web;
  ASSERT_TRUE(save_config(config_path(), Config{web.base(), "code-1", "", "normal"}));
  spit(bin_ / "DWrite.dll", "the Script Extender's loader");
  start_game();
  test::ChildProcess agent({TALLOWMERE_HEADLESS_PATH});

  auto status_where = [&](const std::function<bool(const Json&)>& match) {
    auto line = agent.read_until(
        [&](const std::string& l) {
          auto j = Json::parse(l);
          return j.value("event", "") == "sync://status" && match(j["payload"]);
        },
        120s);
    return line ? Json::parse(*line)["payload"] : Json();
  };
  // The first status with this game: the agent sees the whole machine, where another test's
  // stand-in game may come and go.
  Json status = status_where([&](const Json& s) { return s["gameBinDir"] == bin_.string(); });
  ASSERT_FALSE(status.is_null()) << "the agent never saw the game";
  EXPECT_EQ(status["gameDetected"], true);
  EXPECT_EQ(status["seDir"], se_.string());
  Json enabled = status_where([&](const Json& s) {
    return s["gameBinDir"] == bin_.string() && s["injectorStatus"] == "debugger-unreachable";
  });
  EXPECT_EQ(enabled["injectorMessage"],
            "Lua debugger enabled in ScriptExtenderSettings.json — restart BG3 to activate "
            "auto-injection");
  auto settings = Json::parse(slurp(bin_ / "ScriptExtenderSettings.json"), nullptr, false);
  EXPECT_EQ(settings.value("EnableLuaDebugger", false), true)
      << "the injector turns the debugger on in the mapped bin folder";
  EXPECT_TRUE(fs::exists(se_ / "divod-avuvuviv-mod.lua"));

  agent.write_line(R"({"id":1,"cmd":"start_session"})");
  ASSERT_TRUE(
      agent.read_until([](const std::string& l) { return l.rfind(R"({"id":1,)", 0) == 0; }, 10s));
  EXPECT_TRUE(fs::exists(se_ / "live-sync.flag"));
  spit(se_ / "divod-avuvuviv.json", R"({"schema":2,"party":[]})");
  Json synced = status_where([](const Json& s) { return !s["lastSeq"].is_null(); });
  EXPECT_EQ(synced["lastSeq"], 1);
  ASSERT_TRUE(web.wait_for(1, "/api/ingest"));
  EXPECT_EQ(web.requests("/api/ingest").at(0).body, R"({"schema":2,"party":[]})");
}

}  // namespace
}  // namespace tallowmere
