/*
 * Checks how the running game and its Script Extender folder are found. Process lists are handed
 * in as plain data or through a lambda, so no game has to run, and the folders are made in the
 * sandbox; the last test reads the real process list instead. discover() joins both lookups, and
 * the folder is found whether or not the game runs.
 */
#include "core/discovery.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

using platform::ProcessInfo;

TEST(FindGameTest, NamesMatchAfterAsciiLowerCasing) {
  struct Case {
    const char* name;
    bool game;
  };
  // The whole name has to match, so a suffix, a leading space or a near name such as bg3_dx12.exe
  // is turned down.
  const Case cases[] = {
      {"bg3.exe", true},     {"BG3.EXE", true},     {"Bg3_DX11.exe", true}, {"bg3", true},
      {"bg3_dx11", true},    {"bg3.exe.bak", false}, {"bg3x.exe", false},   {" bg3.exe", false},
      {"bg3_dx12.exe", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto found = find_game_process({{"init", "/sbin/init"}, {c.name, "/games/bin/x"}});
    EXPECT_EQ(found.has_value(), c.game) << c.name;
  }
}

TEST(FindGameTest, FirstMatchWins) {
  auto found = find_game_process({{"bg3.exe", "/first/bg3.exe"}, {"bg3_dx11.exe", "/second/x"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe_path, fs::path("/first/bg3.exe"));
}

class ResolveTest : public test::Sandbox {};

TEST_F(ResolveTest, OverrideRules) {
  fs::create_directories(default_se_dir());
  fs::create_directories(root() / "my se");
  spit(root() / "a file", "x");

  EXPECT_EQ(resolve_se_dir(""), default_se_dir());
  EXPECT_EQ(resolve_se_dir(" \t "), default_se_dir()) << "blank means no override";
  EXPECT_EQ(resolve_se_dir("  " + (root() / "my se").string() + " \n"), root() / "my se");
  EXPECT_EQ(resolve_se_dir((root() / "a file").string()), std::nullopt);
  EXPECT_EQ(resolve_se_dir((root() / "missing").string()), std::nullopt)
      << "the default is not tried when an override is set";

  // The link counts as a folder and comes back as given, not as its target.
  fs::create_directory_symlink(root() / "my se", root() / "link");
  EXPECT_EQ(resolve_se_dir((root() / "link").string()), root() / "link");

  fs::remove_all(default_se_dir());
  EXPECT_EQ(resolve_se_dir(""), std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_se_dir(""), std::nullopt) << "no local application-data folder";
}

TEST_F(ResolveTest, DiscoverRefreshesEveryStep) {
  fs::create_directories(default_se_dir());
  std::vector<ProcessInfo> running = {{"bg3_dx11.exe", fs::path("/games/bg3/bin/bg3_dx11.exe")}};
  // The lambda reads running by reference, so changing the list below changes what the next
  // discover() sees.
  ProcessTable table([&] { return running; });

  Discovery d = discover(table, "");
  EXPECT_TRUE(d.game_detected);
  EXPECT_EQ(d.game_bin_dir, fs::path("/games/bg3/bin"));
  EXPECT_EQ(d.se_dir, default_se_dir());

  // The name alone is enough to detect the game; without a path there is no bin folder to derive.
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

TEST(PlatformTest, ListsThisProcessWithItsPath) {
  // On Linux this link names the running binary, which gives the expected path without using the
  // code under test.
  auto self = fs::read_symlink("/proc/self/exe");
  bool found = false;
  for (const auto& p : platform::list_processes()) {
    if (p.exe_path == self) found = p.name == self.filename().string();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tallowmere
