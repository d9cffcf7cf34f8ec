/*
 * Runs enable_lua_debugger on a bin folder inside a sandbox and checks the result it returns, the
 * exact bytes left in ScriptExtenderSettings.json and the files left around it. The fixture puts a
 * DWrite.dll in place first, since without one the call reports ScriptExtenderMissing and goes no
 * further. A test then writes the settings text it needs, makes the call, and compares the folder
 * with what it expects. Outcomes fall into three groups: rewritten with a backup, already enabled
 * and left alone, or refused with an error and left alone. The last test covers the wording shown
 * for these outcomes.
 */
#include "core/bridge/se_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// The whole file expected when no other member exists: two-space indent, bare line feeds and no
// line break after the closing brace.
const char ENABLED_ONLY[] = "{\n  \"EnableLuaDebugger\": true\n}";
// The UTF-8 byte-order mark. It is accepted in front of the JSON, stays when nothing is written,
// and is gone from a rewritten file, though the backup still has it.
const char BOM[] = "\xEF\xBB\xBF";

// Gives each test a bin folder that passes for one with the Script Extender installed, but has no
// settings file yet.
class SeSettingsTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    bin_ = root() / "bin";
    // Being a regular file is what counts here, not the content: an empty DWrite.dll does as well
    // in the injector tests, while a folder of that name does not.
    spit(bin_ / "DWrite.dll", "MZ");
  }
  fs::path settings() const { return bin_ / "ScriptExtenderSettings.json"; }
  fs::path backup() const { return bin_ / "ScriptExtenderSettings.json.bak"; }
  // Names of files and folders alike, in a set so that the order of the directory listing does not
  // matter. Comparing the full set also catches a temporary file left behind by a write.
  std::set<std::string> bin_entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path bin_;
};

// With no earlier file there is nothing to back up, so the folder gains the settings file and no
// .bak.
TEST_F(SeSettingsTest, MissingFileIsCreatedWithTheOneKey) {
  auto result = enable_lua_debugger(bin_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, LuaDebuggerSetting::Enabled);
  EXPECT_EQ(slurp(settings()), ENABLED_ONLY);
  // 31 bytes: 2 for the brace and line feed, 2 spaces, 19 for the quoted key, 2 for colon and
  // space, 4 for true, 2 for the line feed and brace. A carriage return or a final line break
  // would change the count.
  EXPECT_EQ(slurp(settings()).size(), 31u);
  EXPECT_EQ(bin_entries(), (std::set<std::string>{"DWrite.dll", "ScriptExtenderSettings.json"}));

  // The second call reads what the first one wrote, which shows that the written form is
  // recognised as enabled.
  auto again = enable_lua_debugger(bin_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, LuaDebuggerSetting::AlreadyEnabled);
}

struct RewriteCase {
  const char* name;
  std::string before;
  LuaDebuggerSetting outcome;
  std::string after;  // empty: the file keeps its bytes
};

// Only a JSON true counts as enabled: the string "true", the number 1 and null are replaced like
// false. An empty or blank file is treated like {}.
TEST_F(SeSettingsTest, RewritesAndKeptFiles) {
  const std::vector<RewriteCase> cases = {
      {"false among other members", "{\"Zeta\": 1, \"EnableLuaDebugger\": false, \"Alpha\": \"x\"}",
       LuaDebuggerSetting::Enabled,
       "{\n  \"Alpha\": \"x\",\n  \"EnableLuaDebugger\": true,\n  \"Zeta\": 1\n}"},
      {"already true, members out of order",
       "{\"Zeta\":1,\r\n\t\"EnableLuaDebugger\" : true, \"Alpha\":[ ]}  \n",
       LuaDebuggerSetting::AlreadyEnabled, ""},
      {"string \"true\"", "{\"EnableLuaDebugger\": \"true\"}", LuaDebuggerSetting::Enabled,
       ENABLED_ONLY},
      {"number 1", "{\"EnableLuaDebugger\": 1}", LuaDebuggerSetting::Enabled, ENABLED_ONLY},
      {"null", "{\"EnableLuaDebugger\": null}", LuaDebuggerSetting::Enabled, ENABLED_ONLY},
      {"key missing", "{}", LuaDebuggerSetting::Enabled, ENABLED_ONLY},
      {"empty file", "", LuaDebuggerSetting::Enabled, ENABLED_ONLY},
      {"white space only", " \r\n\t", LuaDebuggerSetting::Enabled, ENABLED_ONLY},
      {"byte-order mark, false", std::string(BOM) + "{\"EnableLuaDebugger\": false, \"A\": 1}",
       LuaDebuggerSetting::Enabled, "{\n  \"A\": 1,\n  \"EnableLuaDebugger\": true\n}"},
      {"byte-order mark, already true", std::string(BOM) + "{\"EnableLuaDebugger\":true}",
       LuaDebuggerSetting::AlreadyEnabled, ""},
      {"keys in byte order", "{\"a\": 1, \"\xC3\xA9\": 2, \"_\": 3, \"Z\": 4, \"B\": 5, \"\": 6}",
       LuaDebuggerSetting::Enabled,
       "{\n  \"\": 6,\n  \"B\": 5,\n  \"EnableLuaDebugger\": true,\n  \"Z\": 4,\n  \"_\": 3,\n"
       "  \"a\": 1,\n  \"\xC3\xA9\": 2\n}"},
      {"nested values keep their values and get the same layout",
       "{\"Log\": {\"Level\": 3, \"Channels\": [\"Lua\", {\"b\": null, \"a\": true}, [], {}],"
       " \"Empty\": {}}, \"EnableLuaDebugger\": false}",
       LuaDebuggerSetting::Enabled,
       "{\n"
       "  \"EnableLuaDebugger\": true,\n"
       "  \"Log\": {\n"
       "    \"Channels\": [\n"
       "      \"Lua\",\n"
       "      {\n"
       "        \"a\": true,\n"
       "        \"b\": null\n"
       "      },\n"
       "      [],\n"
       "      {}\n"
       "    ],\n"
       "    \"Empty\": {},\n"
       "    \"Level\": 3\n"
       "  }\n"
       "}"},
      {"numbers beyond 64 bits and long decimals keep their digits",
       "{\"Big\": 123456789012345678901234567890, \"Max\": 18446744073709551615,"
       " \"Min\": -9223372036854775808, \"Pi\": 3.14159265358979323846264338327950288,"
       " \"Exp\": 1E5, \"Half\": 0.50, \"Neg\": -2.5e-3}",
       LuaDebuggerSetting::Enabled,
       "{\n"
       "  \"Big\": 123456789012345678901234567890,\n"
       "  \"EnableLuaDebugger\": true,\n"
       "  \"Exp\": 1E5,\n"
       "  \"Half\": 0.50,\n"
       "  \"Max\": 18446744073709551615,\n"
       "  \"Min\": -9223372036854775808,\n"
       "  \"Neg\": -2.5e-3,\n"
       "  \"Pi\": 3.14159265358979323846264338327950288\n"
       "}"},
      {"strings: standard escapes, non-ASCII as is",
       "{\"Path\": \"C:\\\\Games\\/BG3\", \"Q\": \"say \\\"hi\\\"\\n\\t\\u0001\","
       " \"Name\": \"\\u00e9l\\u00e8ve \xE2\x80\x94 \\ud83d\\ude00\"}",
       LuaDebuggerSetting::Enabled,
       "{\n"
       "  \"EnableLuaDebugger\": true,\n"
       "  \"Name\": \"\xC3\xA9l\xC3\xA8ve \xE2\x80\x94 \xF0\x9F\x98\x80\",\n"
       "  \"Path\": \"C:\\\\Games/BG3\",\n"
       "  \"Q\": \"say \\\"hi\\\"\\n\\t\\u0001\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and an existing backup is not replaced, so one left from an
    // earlier case would fail both the folder listing and the backup comparison. Removing a file
    // that is not there is no error.
    fs::remove(backup());
    spit(settings(), c.before);
    auto result = enable_lua_debugger(bin_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.outcome);
    EXPECT_EQ(slurp(settings()), c.after.empty() ? c.before : c.after);
    if (c.after.empty()) {
      EXPECT_EQ(bin_entries(),
                (std::set<std::string>{"DWrite.dll", "ScriptExtenderSettings.json"}));
    } else {
      EXPECT_EQ(bin_entries(), (std::set<std::string>{"DWrite.dll", "ScriptExtenderSettings.json",
                                                      "ScriptExtenderSettings.json.bak"}));
      // The backup is a byte copy of the old file, with its original layout, member order and
      // byte-order mark.
      EXPECT_EQ(slurp(backup()), c.before);
    }
  }
}

// A rewrite would drop comments or repeated members, or guess at broken text, so such files give
// an error and keep their bytes.
TEST_F(SeSettingsTest, FilesThatWouldLoseSettingsAreRefusedAndKept) {
  struct Case {
    std::string before;
    std::string error;
  };
  // The brackets balance, so this is valid JSON and only its depth of 600 arrays inside an object
  // can be the reason for refusal.
  const std::string deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
  // Positions count from 1 and point at the first byte that does not fit. In {"A": 1,} that is the
  // closing brace at column 9; in the seven-byte {"A": 1 it is column 8, just past the end. The
  // cut-off byte-order mark fails at column 3, where its third byte should be. With repeated keys,
  // the one whose repetition is met first is named: "k" repeats inside "x" before
  // "EnableLuaDebugger" does. That file also starts with the setting at true, which is not enough
  // to accept it.
  const std::vector<Case> cases = {
      {"// settings\n{\"A\": 1}",
       "ScriptExtenderSettings.json is not valid JSON (line 1, column 1)"},
      {"{\"A\": 1,}", "ScriptExtenderSettings.json is not valid JSON (line 1, column 9)"},
      {"{\"A\":\n 1,\n  \"B\" 2}",
       "ScriptExtenderSettings.json is not valid JSON (line 3, column 7)"},
      {"{\"A\": 1", "ScriptExtenderSettings.json is not valid JSON (line 1, column 8)"},
      {"{} {}", "ScriptExtenderSettings.json is not valid JSON (line 1, column 4)"},
      {"{\"A\": \"\xFF\"}", "ScriptExtenderSettings.json is not valid JSON (line 1, column 8)"},
      {"\xEF\xBB{}", "ScriptExtenderSettings.json is not valid JSON (line 1, column 3)"},
      {"[{\"EnableLuaDebugger\": false}]",
       "ScriptExtenderSettings.json does not hold a JSON object"},
      {"true", "ScriptExtenderSettings.json does not hold a JSON object"},
      {"\"{}\"", "ScriptExtenderSettings.json does not hold a JSON object"},
      {"{\"A\": 1, \"A\": 2}", "ScriptExtenderSettings.json holds the key \"A\" more than once"},
      {"{\"EnableLuaDebugger\": true, \"x\": {\"k\": 1, \"k\": 2}, \"EnableLuaDebugger\": false}",
       "ScriptExtenderSettings.json holds the key \"k\" more than once"},
      {deep, "ScriptExtenderSettings.json is nested too deeply"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the deeply nested case is 1207 long.
    SCOPED_TRACE(c.before.substr(0, 60));
    spit(settings(), c.before);
    auto result = enable_lua_debugger(bin_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(debugger_setting_message(result), "couldn't enable the SE Lua debugger: " + c.error);
    EXPECT_EQ(slurp(settings()), c.before);
  }
}

// The counterpart to the refusal above: a repeated "A" is only a problem when a rewrite would have
// to drop one of the two.
TEST_F(SeSettingsTest, RepeatedKeysDoNotMatterWhenNothingIsWritten) {
  const std::string before = "{\"A\": 1, \"A\": 2, \"EnableLuaDebugger\": true}";
  spit(settings(), before);
  auto result = enable_lua_debugger(bin_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, LuaDebuggerSetting::AlreadyEnabled);
  EXPECT_EQ(slurp(settings()), before);
}

TEST_F(SeSettingsTest, ScriptExtenderMissingTouchesNothing) {
  // A value of false would call for a rewrite, so unchanged bytes show that the DWrite.dll check
  // comes before any write.
  const std::string before = "{\"EnableLuaDebugger\": false}";
  fs::remove(bin_ / "DWrite.dll");
  spit(settings(), before);
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "DWrite.dll is a folder" : "no DWrite.dll");
    if (as_folder) fs::create_directory(bin_ / "DWrite.dll");
    auto result = enable_lua_debugger(bin_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, LuaDebuggerSetting::ScriptExtenderMissing);
    EXPECT_EQ(slurp(settings()), before);
  }
  // A bin folder that does not exist is the same ordinary outcome, not an error, and the call must
  // not create it.
  auto missing_bin = enable_lua_debugger(root() / "no-such-folder");
  ASSERT_TRUE(missing_bin.ok());
  EXPECT_EQ(*missing_bin, LuaDebuggerSetting::ScriptExtenderMissing);
  EXPECT_FALSE(fs::exists(root() / "no-such-folder"));
}

TEST_F(SeSettingsTest, UnreadableFileIsAnError) {
  // A folder under the settings file's name exists but cannot be read as a file. It must not be
  // taken for a missing file, which would be created.
  fs::create_directory(settings());
  auto result = enable_lua_debugger(bin_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(settings()));
}

TEST_F(SeSettingsTest, ReadOnlyFileIsAnErrorAndStaysUnchanged) {
  const std::string before = "{\"EnableLuaDebugger\": false}";
  spit(settings(), before);
  // On POSIX systems a rename needs write permission on the folder, not on the file it replaces,
  // so replacing the file that way would not by itself respect this mode.
  fs::permissions(settings(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto result = enable_lua_debugger(bin_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_EQ(debugger_setting_message(result),
            "couldn't enable the SE Lua debugger: Permission denied (os error 13)");
  EXPECT_EQ(slurp(settings()), before);
}

TEST_F(SeSettingsTest, ReplacesTheFileWholeAndKeepsItsPermissions) {
  const std::string before = "{\"EnableLuaDebugger\": false}";
  spit(settings(), before);
  // Owner-only access differs from what a newly created file commonly gets, so a replacement that
  // forgot to copy the permissions would show.
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
  // What the system made of them: Windows has only a read-only attribute, so it reads back 0666.
  const fs::perms kept = fs::status(settings()).permissions();
#ifndef _WIN32
  EXPECT_EQ(kept, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A second name for the old file: a rename leaves it holding the old bytes, an in-place write
  // would change them.
  fs::create_hard_link(settings(), root() / "old-settings");
  auto result = enable_lua_debugger(bin_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, LuaDebuggerSetting::Enabled);
  EXPECT_EQ(slurp(settings()), ENABLED_ONLY);
  EXPECT_EQ(slurp(root() / "old-settings"), before);
  EXPECT_EQ(fs::status(settings()).permissions(), kept);
  EXPECT_EQ(bin_entries(), (std::set<std::string>{"DWrite.dll", "ScriptExtenderSettings.json",
                                                  "ScriptExtenderSettings.json.bak"}));
}

#ifndef _WIN32
// Windows lets only privileged users make symbolic links, and Wine cannot make them at all.
TEST_F(SeSettingsTest, TheFirstBackupIsKeptAndALinkedFileIsChangedAtItsDestination) {
  // "Mine" marks the player's own first version: it has to survive the rewrite and is absent from
  // the text written later.
  const std::string players = R"({"EnableLuaDebugger": false, "Mine": 1})";
  fs::create_directories(root() / "profile");
  spit(root() / "profile" / "settings.json", players);
  fs::create_symlink(root() / "profile" / "settings.json", settings());
  ASSERT_EQ(enable_lua_debugger(bin_).value(), LuaDebuggerSetting::Enabled);
  // Renaming a new file over the link's own path would have replaced the link and left the
  // profile's file unchanged.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(slurp(root() / "profile" / "settings.json"),
            "{\n  \"EnableLuaDebugger\": true,\n  \"Mine\": 1\n}");
  // The backup lies beside the link in bin, not beside the file the link points to.
  EXPECT_EQ(slurp(backup()), players);

  // The player switches it off again; the backup still holds the file from before our first change.
  spit(root() / "profile" / "settings.json", "{\"EnableLuaDebugger\": false}");
  ASSERT_EQ(enable_lua_debugger(bin_).value(), LuaDebuggerSetting::Enabled);
  EXPECT_EQ(slurp(backup()), players);
}
#endif

// Needs no sandbox, as the messages depend only on the result passed in. The injector tests expect
// several of the same texts, so a change of wording has to be made there too.
TEST(SeSettingsMessages, Texts) {
  EXPECT_EQ(
      debugger_setting_message(LuaDebuggerSetting::ScriptExtenderMissing),
      "Script Extender (DWrite.dll) not found in the game's bin folder — install bg3se first");
  EXPECT_EQ(debugger_setting_message(LuaDebuggerSetting::AlreadyEnabled),
            "waiting for the Script Extender Lua debugger (port 9998)…");
  EXPECT_EQ(debugger_setting_message(LuaDebuggerSetting::Enabled),
            "Lua debugger enabled in ScriptExtenderSettings.json — restart BG3 to activate "
            "auto-injection");
  // An error's text is passed on unchanged behind a fixed prefix.
  EXPECT_EQ(debugger_setting_message(fail("Disk full (os error 28)")),
            "couldn't enable the SE Lua debugger: Disk full (os error 28)");
  // For when the bin folder is unknown: no settings file can be edited then, so the player is told
  // what to set by hand.
  EXPECT_EQ(DEBUGGER_UNREACHABLE_NO_BIN_DIR_MESSAGE,
            "SE Lua debugger unreachable — set \"EnableLuaDebugger\": true in "
            "bin\\ScriptExtenderSettings.json and restart BG3");
}

}  // namespace
}  // namespace tallowmere
