/*
 * Checks the translation from what a Wine process shows, Windows paths and environment strings, to
 * places on the Linux disk. The fixture builds a small prefix with real drive links, because path
 * mapping and the choice of the prefix user depend on the folders that exist. The tests of
 * wine_prefix() and wine_file_name() work on strings alone and need no fixture. In the tables
 * nullopt stands for input that has no answer.
 */
#include "core/bridge/wine.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

class WineTest : public test::Sandbox {
 protected:
  // A prefix as wineboot leaves it: c: and z: linked, plus a d: pointing at a game disk.
  void SetUp() override {
    Sandbox::SetUp();
    prefix_ = root() / "pfx";
    fs::create_directories(prefix_ / "dosdevices");
    // The mixed case matters: the table asks for PROGRAM FILES, larian and BIN and expects this
    // spelling back. No bg3.exe is created, so the last part comes back as written.
    fs::create_directories(prefix_ / "drive_c" / "Program Files" / "Larian" / "bin");
    fs::create_directories(root() / "disk" / "Games");
    // A relative link target is resolved from the folder holding the link, so this leads to
    // drive_c in the same prefix.
    fs::create_directory_symlink("../drive_c", prefix_ / "dosdevices" / "c:");
    fs::create_directory_symlink("/", prefix_ / "dosdevices" / "z:");
    fs::create_directory_symlink(root() / "disk", prefix_ / "dosdevices" / "d:");
  }
  fs::path prefix_;
};

TEST_F(WineTest, WindowsPathsMapThroughTheDriveLinks) {
  const fs::path c = prefix_ / "drive_c";
  const std::string z = root().string();  // an absolute Linux path, as it appears after z:
  std::string z_windows = z;
  for (char& ch : z_windows) ch = ch == '/' ? '\\' : ch;
  struct Case {
    std::string windows;
    std::optional<fs::path> linux_path;
  };
  // Folders that exist take their spelling from disk, missing ones keep the spelling given, and ..
  // stops at the drive's root, so C:\..\..\bg3.exe is drive_c/bg3.exe. The lone byte E9 is not
  // valid UTF-8 and must pass through unchanged. Refused are network and device paths, a drive
  // with no link, and paths that depend on a current folder or drive, such as C:bg3.exe.
  const Case cases[] = {
      {"C:\\Program Files\\Larian\\bin\\bg3_dx11.exe", c / "Program Files/Larian/bin/bg3_dx11.exe"},
      {"c:/Program Files/Larian/bin/bg3.exe", c / "Program Files/Larian/bin/bg3.exe"},
      {"C:\\PROGRAM FILES\\larian\\BIN\\bg3.exe", c / "Program Files/Larian/bin/bg3.exe"},
      {"C:\\Program Files\\Missing\\bg3.exe", c / "Program Files/Missing/bg3.exe"},
      {"C:\\Program Files\\.\\Larian\\..\\Larian\\bin\\\\bg3.exe",
       c / "Program Files/Larian/bin/bg3.exe"},
      {"C:\\..\\..\\bg3.exe", c / "bg3.exe"},
      {"Z:" + z_windows + "\\disk\\Games\\bg3.exe", root() / "disk/Games/bg3.exe"},
      {"z:" + z + "/disk/Games/bg3.exe", root() / "disk/Games/bg3.exe"},
      {"D:\\games\\bg3.exe", root() / "disk/Games/bg3.exe"},
      {"\\\\?\\C:\\Program Files\\Larian\\bin\\bg3.exe", c / "Program Files/Larian/bin/bg3.exe"},
      {"\\??\\D:\\Games\\bg3.exe", root() / "disk/Games/bg3.exe"},
      {"/opt/games/bg3/bin/bg3.exe", fs::path("/opt/games/bg3/bin/bg3.exe")},
      {"C:\\Program Files\\Larian\\bin\\caf\xe9\\bg3.exe",
       c / "Program Files/Larian/bin/caf\xe9/bg3.exe"},
      {"\\\\server\\share\\bg3.exe", std::nullopt},
      {"//server/share/bg3.exe", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\bg3.exe", std::nullopt},
      {"\\\\.\\C:\\bg3.exe", std::nullopt},
      {"E:\\bg3.exe", std::nullopt},
      {"C:bg3.exe", std::nullopt},
      {"\\Games\\bg3.exe", std::nullopt},
      {"bg3.exe", std::nullopt},
      {"1:\\bg3.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = wine_path_to_linux(prefix_, k.windows);
    ASSERT_EQ(got.has_value(), k.linux_path.has_value()) << k.windows;
    if (got) {
      // Normalising only edits the text, so a result that goes through dosdevices/../drive_c
      // equals one that names drive_c directly.
      EXPECT_EQ(got->lexically_normal(), k.linux_path->lexically_normal()) << k.windows;
    }
  }
}

TEST(WineNamesTest, PrefixFromTheProcessEnvironment) {
  struct Case {
    std::vector<std::string> environment;
    std::optional<fs::path> home;
    std::optional<fs::path> prefix;
  };
  // WINEPREFIX comes before STEAM_COMPAT_DATA_PATH, whose prefix is the pfx folder inside it. A
  // relative or empty WINEPREFIX is passed over. The process's own HOME beats the home argument,
  // so the third case gives /home/deck/.wine and not /root/.wine.
  const Case cases[] = {
      {{"HOME=/home/deck", "WINEPREFIX=/games/pfx",
        "STEAM_COMPAT_DATA_PATH=/steam/compatdata/1086940"},
       "/root",
       "/games/pfx"},
      {{"STEAM_COMPAT_DATA_PATH=/steam/compatdata/1086940", "HOME=/home/deck"},
       "/root",
       "/steam/compatdata/1086940/pfx"},
      {{"WINEPREFIX=relative/pfx", "HOME=/home/deck"}, "/root", "/home/deck/.wine"},
      {{"WINEPREFIX=", "STEAM_COMPAT_DATA_PATH="}, "/root", "/root/.wine"},
      {{"XWINEPREFIX=/nope", "WINEPREFIXX=/nope"}, "/root", "/root/.wine"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wine_prefix(c.environment, c.home), c.prefix)
        << ::testing::PrintToString(c.environment);
  }
}

TEST(WineNamesTest, ProgramFileName) {
  EXPECT_EQ(wine_file_name("Z:\\games\\bin\\bg3_dx11.exe"), "bg3_dx11.exe");
  EXPECT_EQ(wine_file_name("C:/bin/BG3.exe"), "BG3.exe");
  EXPECT_EQ(wine_file_name("/opt/bg3/bin/bg3.exe"), "bg3.exe");
  EXPECT_EQ(wine_file_name("bg3.exe"), "bg3.exe");
  EXPECT_EQ(wine_file_name("C:\\bin\\"), "");
}

TEST_F(WineTest, PrefixUserAndItsScriptExtenderFolder) {
  struct Case {
    std::vector<std::string> users;
    std::string login;
    std::optional<std::string> chosen;
  };
  // steamuser wins over the login name, and without steamuser or a login a sole folder other than
  // Public is taken. Two candidates, such as deck and root with no login, give no answer rather
  // than a guess.
  const Case cases[] = {
      {{"Public", "steamuser"}, "deck", "steamuser"},
      {{"Public", "deck", "steamuser"}, "deck", "steamuser"},
      {{"Public", "deck", "root"}, "deck", "deck"},
      {{"Public", "deck"}, "", "deck"},
      {{"Public", "deck", "root"}, "", std::nullopt},
      {{"Public"}, "deck", std::nullopt},
      {{}, "deck", std::nullopt},
  };
  for (const auto& c : cases) {
    // Users left from the previous case would change the choice. With an empty list the users
    // folder itself stays missing.
    fs::remove_all(prefix_ / "drive_c" / "users");
    for (const auto& u : c.users) fs::create_directories(prefix_ / "drive_c" / "users" / u);
    auto se = prefix_se_dir(prefix_, c.login);
    ASSERT_EQ(se.has_value(), c.chosen.has_value()) << ::testing::PrintToString(c.users);
    if (se) {
      EXPECT_EQ(*se, prefix_ / "drive_c/users" / *c.chosen /
                         "AppData/Local/Larian Studios/Baldur's Gate 3/Script Extender");
    }
  }
  fs::remove_all(prefix_ / "drive_c" / "users");
  fs::create_directories(prefix_ / "drive_c" / "users" / "Public");
  // Counted as a user, this file would be a second candidate beside deck and leave no choice.
  spit(prefix_ / "drive_c" / "users" / "desktop.ini", "");
  fs::create_directories(prefix_ / "drive_c" / "users" / "deck");
  EXPECT_EQ(prefix_user_dir(prefix_, ""), prefix_ / "drive_c/users/deck") << "files are not users";
}

}  // namespace
}  // namespace tallowmere
