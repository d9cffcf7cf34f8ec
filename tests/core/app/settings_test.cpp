/*
 * Checks how the settings file is found, read and written, using real files in the sandbox's
 * folders. load_config gives the defaults as a whole when the file cannot be used, and save_config
 * writes a fixed layout and reports failure as text. The tests plant bytes with spit or save a
 * Config, then compare the whole Config or the whole file, so a single field that is wrongly kept
 * or lost shows up. Checks of owners, mode bits and home variables are built only outside Windows.
 */
#include "core/app/settings.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

class SettingsTest : public test::Sandbox {
 protected:
  fs::path file() const { return config_path(); }
};

TEST_F(SettingsTest, ConfigPathIsUnderRoamingFolder) {
  EXPECT_EQ(config_path(), roaming() / "tallowmere" / "config.json");
}

#ifndef _WIN32
// Linux only: Windows always has the known folder, and its %APPDATA% is closed to other users by
// its ACL rather than by mode bits.
TEST_F(SettingsTest, WithoutAHomeVariableTheAccountsHomeHoldsTheSettings) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(config_path(), fs::path(account->pw_dir) / ".config" / "tallowmere" / "config.json");
}

TEST_F(SettingsTest, SettingsFolderIsCreatedOwnerOnlyAndAnotherUsersFolderIsRefused) {
  ASSERT_TRUE(save_config(file(), Config{}));
  EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);

  // The skip comes after the mode check, so ordinary users still run that half; only root can hand
  // a folder to someone else.
  if (::getuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  const Config mine{"http://127.0.0.1:3000", "my-code", "", "normal"};
  ASSERT_TRUE(save_config(file(), mine));
  // Only the folder changes hands. The file in it keeps its owner and its valid content, so the
  // refusals below must come from the folder's owner alone.
  ASSERT_EQ(::chown(file().parent_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_config(file()), Config{}) << "nothing is read from another user's folder";
  auto saved = save_config(file(), mine);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "the settings folder " + file().parent_path().string() + " belongs to another user");
}
#endif

TEST_F(SettingsTest, UnreadableSettingsGiveDefaultsAndStayUntouched) {
  const Config defaults{"http://127.0.0.1:3000", "", "", "normal"};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A single broken rule voids the whole file: in the wrong-type case the good syncCode is dropped
  // because syncPreset is a number. The very large text is valid JSON with 2 << 20 = 2097152
  // letters, so its size alone rules it out.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not json", "apiBase = x"},
      {"not an object", "[\"a\"]"},
      {"not utf-8", "{\"syncCode\": \"\xff\xfe\"}"},
      {"wrong type voids every key", R"({"syncCode": "abc", "syncPreset": 3})"},
      {"null value", R"({"syncCode": null})"},
      {"repeated key", R"({"syncCode": "a", "syncCode": "b"})"},
      {"trailing text", R"({"syncCode": "a"} x)"},
      {"two values", R"({"syncCode": "a"}{})"},
      {"very large", "{\"syncCode\": \"" + std::string(2 << 20, 'a') + "\"}"},
  };
  for (const auto& c : cases) {
    spit(file(), c.bytes);
    EXPECT_EQ(load_config(file()), defaults) << c.name;
    EXPECT_EQ(slurp(file()), c.bytes) << c.name;
  }
  fs::remove(file());
  EXPECT_EQ(load_config(file()), defaults) << "missing";
}

TEST_F(SettingsTest, PartialAndExtraKeys) {
  spit(file(), " \n{\"syncCode\": \"k3y\", \"theme\": \"dark\"}\n ");
  Config c = load_config(file());
  EXPECT_EQ(c, (Config{"http://127.0.0.1:3000", "k3y", "", "normal"}));
  // Loading ignores the unknown key and saving writes only the keys Config knows, so theme is gone
  // from the file afterwards.
  ASSERT_TRUE(save_config(file(), c));
  EXPECT_EQ(slurp(file()).find("theme"), std::string::npos);
}

TEST_F(SettingsTest, SwitchesReadAsBooleansAndDefaultToOff) {
  struct Case {
    const char* name;
    std::string bytes;
    Config expected;
  };
  Config all_on{"http://127.0.0.1:3000", "k", "", "normal"};
  all_on.close_to_tray = all_on.start_at_login = all_on.auto_session = true;
  Config only_auto{"http://127.0.0.1:3000", "k", "", "normal"};
  only_auto.auto_session = true;
  // The switches stay off unless a row sets them. A switch of the wrong type takes the valid
  // syncCode down with it, so Config{} is expected rather than a Config that still holds k.
  const Case cases[] = {
      {"a file of four keys reads as before",
       R"({"apiBase": "http://127.0.0.1:3000", "syncCode": "k", "seDirOverride": "",
           "syncPreset": "normal"})",
       Config{"http://127.0.0.1:3000", "k", "", "normal"}},
      {"all on", R"({"syncCode": "k", "closeToTray": true, "startAtLogin": true,
                     "autoSession": true})",
       all_on},
      {"one on", R"({"syncCode": "k", "autoSession": true})", only_auto},
      {"a text is not a switch and voids every key", R"({"syncCode": "k", "closeToTray": "true"})",
       Config{}},
      {"nor is a number", R"({"syncCode": "k", "autoSession": 1})", Config{}},
  };
  for (const auto& c : cases) {
    spit(file(), c.bytes);
    EXPECT_EQ(load_config(file()), c.expected) << c.name;
  }
  auto json = to_json(all_on);
  EXPECT_EQ(json["closeToTray"], true);
  EXPECT_EQ(config_from_json(json).value(), all_on) << "get_config's answer is set_config's input";
}

TEST_F(SettingsTest, SaveWritesFixedLayoutOwnerOnly) {
  // The quote and the backslashes test the escaping: one backslash in the folder's path becomes
  // two in the file, which the literal below spells as four.
  Config c{"https://app.example/", "se\"cr\\et", "C:\\Games\\SE", "smooth"};
  c.start_at_login = true;
  fs::remove_all(roaming());  // save creates every missing folder
  ASSERT_TRUE(save_config(file(), c));
  // The text is compared whole, which fixes the key order, the two-space indent, the writing of
  // switches that are off and the lack of a final newline.
  EXPECT_EQ(slurp(file()),
            "{\n  \"apiBase\": \"https://app.example/\",\n  \"syncCode\": \"se\\\"cr\\\\et\",\n"
            "  \"seDirOverride\": \"C:\\\\Games\\\\SE\",\n  \"syncPreset\": \"smooth\",\n"
            "  \"closeToTray\": false,\n  \"startAtLogin\": true,\n  \"autoSession\": false\n}");
#ifndef _WIN32
  // Windows has no mode bits: the user's own %APPDATA% is closed to other users by its ACL.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(load_config(file()), c);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(SettingsTest, SaveFailureCarriesOsError) {
  // A plain file takes the folder's name, so the folder cannot be made. Linux reports this as
  // ENOTDIR, which is number 20.
  spit(roaming() / "tallowmere", "a file where the folder should be");
  auto saved = save_config(file(), Config{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error 20)"), std::string::npos) << saved.error();
}

}  // namespace
}  // namespace tallowmere
