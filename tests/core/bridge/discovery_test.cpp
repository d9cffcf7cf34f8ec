/*
 * Checks how the game and the Script Extender folder are found. A ProcessTable is filled by a
 * lister function, find_game_process picks the game from it, resolve_se_dir turns the override
 * text into a folder, and discover joins these steps into one Discovery. The game tests hand the
 * table a made-up process list, so no game has to run. Calls of discover on one table build on
 * each other, because the prefix of a Wine game is kept after it ends. Outside Windows, further
 * tests read real child processes through /proc.
 */
#include "core/bridge/discovery.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <thread>

#ifndef _WIN32
#include "support/process.h"
#endif
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using platform::ProcessInfo;

TEST(FindGameTest, NamesMatchAfterAsciiLowerCasing) {
  struct Case {
    const char* name;
    bool game;
  };
  // Only a difference in case is forgiven: a leading space, a longer ending or an unknown variant
  // is no match.
  const Case cases[] = {
      {"bg3.exe", true},   {"BG3.EXE", true},   {"Bg3_DX11.exe", true},
      {"bg3", true},       {"bg3_dx11", true},  {"bg3.exe.bak", false},
      {"bg3x.exe", false}, {" bg3.exe", false}, {"bg3_dx12.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ProcessTable table([&] {
      return std::vector<ProcessInfo>{{"init", "/sbin/init"}, {c.name, "/games/bin/x"}};
    });
    table.refresh();
    auto found = find_game_process(table);
    EXPECT_EQ(found.has_value(), c.game) << c.name;
  }
}

TEST(FindGameTest, FirstMatchWins) {
  ProcessTable table([] {
    return std::vector<ProcessInfo>{{"bg3.exe", "/first/bg3.exe"}, {"bg3_dx11.exe", "/second/x"}};
  });
  table.refresh();
  auto found = find_game_process(table);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe_path, fs::path("/first/bg3.exe"));
}

class ResolveTest : public test::Sandbox {};

TEST_F(ResolveTest, OverrideRules) {
  // The default folder exists during the override checks, so an empty result for a bad override
  // proves that nothing falls back to it.
  fs::create_directories(default_se_dir());
  fs::create_directories(root() / "my se");
  spit(root() / "a file", "x");

  EXPECT_EQ(resolve_se_dir(""), default_se_dir());
  EXPECT_EQ(resolve_se_dir(" \t "), default_se_dir()) << "blank means no override";
  EXPECT_EQ(resolve_se_dir("  " + (root() / "my se").string() + " \n"), root() / "my se");
  EXPECT_EQ(resolve_se_dir((root() / "a file").string()), std::nullopt);
  EXPECT_EQ(resolve_se_dir((root() / "missing").string()), std::nullopt)
      << "the default is not tried when an override is set";

#ifndef _WIN32
  // Windows lets only privileged users make symbolic links, and Wine cannot make them at all.
  fs::create_directory_symlink(root() / "my se", root() / "link");
  EXPECT_EQ(resolve_se_dir((root() / "link").string()), root() / "link");
#endif

  fs::remove_all(default_se_dir());
  EXPECT_EQ(resolve_se_dir(""), std::nullopt);
#ifndef _WIN32
  // Windows always has the known folder; on Linux it comes from the environment.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_se_dir(""), std::nullopt) << "no local application-data folder";
#endif
}

TEST_F(ResolveTest, DiscoverRefreshesEveryStep) {
  fs::create_directories(default_se_dir());
  // The table's lister captures this list by reference, so changing it between calls plays the
  // game starting, hiding its path and ending.
  std::vector<ProcessInfo> running = {{"bg3_dx11.exe", fs::path("/games/bg3/bin/bg3_dx11.exe")}};
  ProcessTable table([&] { return running; });

  Discovery d = discover(table, "");
  EXPECT_TRUE(d.game_detected);
  EXPECT_EQ(d.game_bin_dir, fs::path("/games/bg3/bin"));
  EXPECT_EQ(d.se_dir, default_se_dir());

  // The name alone is enough to detect the game. The bin folder needs the program's path, so it is
  // left empty here rather than kept from the call before.
  running = {{"BG3.exe", std::nullopt}};
  d = discover(table, "");
  EXPECT_TRUE(d.game_detected);
  EXPECT_FALSE(d.game_bin_dir) << "path not revealed";

  running.clear();
  d = discover(table, "");
  EXPECT_FALSE(d.game_detected);
  EXPECT_FALSE(d.game_bin_dir);
  EXPECT_EQ(d.se_dir, default_se_dir()) << "the folder does not depend on the game";
}

#ifndef _WIN32
// Wine and Steam's prefixes are where the Linux agent looks for a Windows game; the Windows
// agent's process list has tests of its own (tests/platform/platform_windows_test.cpp).
TEST(FindGameTest, WineProgramsByShortNameAndProgramPath) {
  struct Case {
    const char* short_name;
    std::optional<std::vector<std::string>> args;
    bool game;
  };
  // Both the short name and the last part of the first argument must name the game, in any case
  // and with either kind of slash. For instance, an argument ending in Bg3.Exe passes for BG3.EXE,
  // while a process listed as notepad.exe fails although its argument ends in bg3_dx11.exe.
  const Case cases[] = {
      {"bg3_dx11.exe", std::vector<std::string>{"Z:\\games\\bin\\bg3_dx11.exe", "-skip"}, true},
      {"BG3.EXE", std::vector<std::string>{"c:\\GAMES\\Bg3.Exe"}, true},
      {"bg3.exe", std::vector<std::string>{"/games/bin/bg3.exe"}, true},
      {"bg3_dx11.exe", std::vector<std::string>{"C:\\windows\\notepad.exe"}, false},
      {"notepad.exe", std::vector<std::string>{"Z:\\games\\bin\\bg3_dx11.exe"}, false},
      {"bg3_dx11.exe", std::vector<std::string>{}, false},
      {"bg3_dx11.exe", std::nullopt, false},
      {"", std::vector<std::string>{"Z:\\games\\bin\\bg3_dx11.exe"}, false},
  };
  for (const auto& c : cases) {
    std::vector<long> read;
    ProcessTable table(
        [&] {
          return std::vector<ProcessInfo>{{"bash", "/bin/bash", "bash", 10},
                                          {"wine64", "/usr/lib/wine/wine64", c.short_name, 20}};
        },
        [&](long pid) -> std::optional<platform::ProcessStart> {
          read.push_back(pid);
          if (!c.args) return std::nullopt;
          return platform::ProcessStart{*c.args, {"WINEPREFIX=/pfx"}};
        });
    table.refresh();
    auto found = find_game_process(table);
    EXPECT_EQ(found.has_value(), c.game) << c.short_name;
    if (found) {
      EXPECT_TRUE(found->under_wine);
      EXPECT_EQ(found->process.pid, 20);
      EXPECT_EQ(found->prefix, fs::path("/pfx"));
    }
    // Start data may be read only for a process whose short name fits. So bash, pid 10, must not
    // be read, and a fitting pid 20 is read exactly once, even if its arguments then rule it out.
    bool candidate = std::string_view(c.short_name) == "bg3_dx11.exe" ||
                     std::string_view(c.short_name) == "BG3.EXE" ||
                     std::string_view(c.short_name) == "bg3.exe";
    EXPECT_EQ(read, candidate ? std::vector<long>{20} : std::vector<long>{})
        << "only a process listed under a game name is read";
  }
}

// The Script Extender folder's fall-backs, step by step as the player's machine changes: Steam's
// prefix before any game, the running Wine game's prefix, that prefix kept once the game ends,
// the local folder for a native game, and the override above all.
TEST_F(ResolveTest, FallBackOrder) {
  const std::string se_sub = "AppData/Local/Larian Studios/Baldur's Gate 3/Script Extender";
  const fs::path steam_pfx = home() / ".local/share/Steam/steamapps/compatdata/1086940/pfx";
  const fs::path steam_se = steam_pfx / "drive_c/users/steamuser" / se_sub;
  const fs::path game_pfx = root() / "games pfx";
  const fs::path game_se = game_pfx / "drive_c/users/deck" / se_sub;
  fs::create_directories(default_se_dir());
  fs::create_directories(game_se);
  fs::create_directories(game_pfx / "drive_c/users/Public");
  fs::create_directories(root() / "games/bg3/bin");
  fs::create_directories(root() / "override");
  fs::create_directories(game_pfx / "dosdevices");
  // Wine keeps its drive letters as links in dosdevices. This one makes a path on Z: start at the
  // root folder, which is how the game's first argument leads to a real bin folder.
  fs::create_directory_symlink("/", game_pfx / "dosdevices/z:");

  std::vector<ProcessInfo> running;
  ProcessTable table([&] { return running; },
                     [&](long) -> std::optional<platform::ProcessStart> {
                       return platform::ProcessStart{
                           {"Z:" + (root() / "games/bg3/bin/bg3_dx11.exe").string()},
                           {"WINEPREFIX=" + game_pfx.string(), "USER=deck"}};
                     });
  // The program is Wine's loader and only the short name points to the game, so the start data has
  // to be read to get the bin folder and the prefix.
  const ProcessInfo wine_game{"wine64-preloader", "/usr/bin/wine64-preloader", "bg3_dx11.exe", 42};
  const ProcessInfo native_game{"bg3", root() / "native/bg3"};

  struct Step {
    const char* what;
    std::vector<ProcessInfo> running;
    std::string override_text;
    bool game;
    std::optional<fs::path> bin;
    std::optional<fs::path> se;
  };
  // The steps build on each other and must keep this order. The kept prefix of an ended Wine game
  // goes before Steam's, whose folder exists from the second step on. A native game drops the kept
  // prefix, and after that neither prefix is used until the Wine game runs again.
  const Step steps[] = {
      {"no game, no Steam prefix: the local folder", {}, "", false, std::nullopt, default_se_dir()},
      {"no game yet: Steam's prefix", {}, "", false, std::nullopt, steam_se},
      {"a Wine game: its prefix", {wine_game}, "", true, root() / "games/bg3/bin", game_se},
      {"the override wins",
       {wine_game},
       (root() / "override").string(),
       true,
       root() / "games/bg3/bin",
       root() / "override"},
      {"the game ended: its prefix is kept", {}, "", false, std::nullopt, game_se},
      {"a native game: the local folder",
       {native_game},
       "",
       true,
       root() / "native",
       default_se_dir()},
      {"the native game ended: still the local folder",
       {},
       "",
       false,
       std::nullopt,
       default_se_dir()},
      {"the Wine game again", {wine_game}, "", true, root() / "games/bg3/bin", game_se},
  };
  for (const auto& step : steps) {
    // Steam's folder is made just before the second step, since the first one needs it missing.
    // The address comparison works because step is a reference into the array, not a copy.
    if (&step == &steps[1]) fs::create_directories(steam_se);
    running = step.running;
    Discovery d = discover(table, step.override_text);
    EXPECT_EQ(d.game_detected, step.game) << step.what;
    EXPECT_EQ(d.game_bin_dir, step.bin) << step.what;
    EXPECT_EQ(d.se_dir, step.se) << step.what;
  }

  // The last step left the Wine game running, and both the local folder and Steam's still exist,
  // so an empty result shows that neither stands in.
  fs::remove_all(game_se);
  EXPECT_EQ(discover(table, "").se_dir, std::nullopt)
      << "the prefix's folder is missing: the local one is not taken instead";
}

TEST(PlatformTest, ListsRunningProgramsButNotEndedOnes) {
  // A child that has ended but is not yet reaped keeps its pid and short name, but no program: a
  // game in that state is not running.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  const std::string stat_file = "/proc/" + std::to_string(ended) + "/stat";
  auto is_zombie = [&] {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line holds the pid, the name in brackets and then the state. The name may itself contain
    // a bracket, so the last one is searched for; a Z after it marks a process that has ended but
    // is not reaped.
    auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
  };
  for (int i = 0; i < 200 && !is_zombie(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(is_zombie());

  auto self = fs::read_symlink("/proc/self/exe");
  bool found = false;
  bool ended_listed = false;
  // The child is reaped only after this listing. Reaped earlier, it would be gone from /proc and
  // its absence would prove nothing.
  for (const auto& p : platform::list_processes()) {
    if (p.exe_path == self) found = p.name == self.filename().string();
    ended_listed = ended_listed || p.pid == ended;
  }
  ::waitpid(ended, nullptr, 0);
  EXPECT_TRUE(found);
  EXPECT_FALSE(ended_listed);
}
#endif

}  // namespace
}  // namespace tallowmere

namespace tallowmere {
namespace {

#ifndef _WIN32
TEST(PlatformTest, AListerReadsANewProcessAgainAndForgetsAnEndedOne) {
  using namespace std::chrono_literals;
  platform::ProcessLister lister;
  // The shell waits for a line and then replaces itself with sleep, so the pid stays the same
  // while the program changes.
  test::ChildProcess child({"/bin/sh", "-c", "echo ready; read line; exec sleep 30"});
  ASSERT_EQ(child.read_line(10s), "ready");
  auto entry = [&]() -> std::optional<platform::ProcessInfo> {
    for (auto& p : lister()) {
      if (p.pid == child.pid()) return p;
    }
    return std::nullopt;
  };
  auto shell = entry();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->exe_path, fs::canonical("/bin/sh"));

  // Still new to the lister: the program it execs into is seen.
  child.write_line("go");
  const fs::path exe = "/proc/" + std::to_string(child.pid()) + "/exe";
  std::error_code error;
  // Waits about 200 * 10 ms = 2 s at most for the exec, reading the link directly so that the
  // waiting itself makes no listings.
  for (int i = 0; i < 200 && fs::read_symlink(exe, error).filename() != "sleep"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto sleeping = entry();
  ASSERT_TRUE(sleeping);
  EXPECT_EQ(sleeping->name, "sleep");
  EXPECT_EQ(sleeping->short_name, "sleep");

  // With the two listings above, this makes SETTLE_LISTINGS + 2, so the entry is also checked past
  // that number.
  for (unsigned i = 0; i < platform::ProcessLister::SETTLE_LISTINGS; ++i) {
    auto settled = entry();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->exe_path, sleeping->exe_path);
  }
  child.signal(SIGKILL);
  child.wait(10s);
  EXPECT_FALSE(entry()) << "an ended process leaves the list";
}

TEST(PlatformTest, ReadsHowOwnProcessesStartedAndNoOneElses) {
  // The read command keeps the shell alive until its input is closed, and the word after the
  // script is an extra argument that must come back in args.
  test::ChildProcess own({"/bin/sh", "-c", "read line", "tallowmere-arg"},
                         {{"TALLOWMERE_MARK", "1"}});
  // Until the child has exec'd, it still reads like this test; wait for the shell.
  auto start = platform::read_process_start(own.pid());
  for (int i = 0; i < 200 && start && (start->args.empty() || start->args[0] != "/bin/sh"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = platform::read_process_start(own.pid());
  }
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args,
            (std::vector<std::string>{"/bin/sh", "-c", "read line", "tallowmere-arg"}));
  EXPECT_NE(std::find(start->environment.begin(), start->environment.end(), "TALLOWMERE_MARK=1"),
            start->environment.end());
  own.close_stdin();
  own.wait(std::chrono::seconds(10));
  EXPECT_FALSE(platform::read_process_start(own.pid())) << "ended";

  // Another user's process: as root, one started under the "nobody" account; otherwise init.
  std::unique_ptr<test::ChildProcess> other;
  // Pid 1 normally belongs to root, so it is another user's process for anyone but root, who needs
  // a child started under another account.
  long pid = 1;
  if (::geteuid() == 0) {
    other = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "/bin/sh", "-c", "read line"});
    pid = other->pid();
    struct stat st {};
    // setpriv starts as root and switches later. The owner of the /proc folder shows when the
    // switch is done; checked too early, the process would still be root's own.
    for (int i = 0; i < 1000 && (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 ||
                                 st.st_uid != 65534);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(st.st_uid, 65534u);
  }
  EXPECT_FALSE(platform::read_process_start(pid)) << "pid " << pid;
}

#endif

}  // namespace
}  // namespace tallowmere
