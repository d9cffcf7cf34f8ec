/*
 * Covers the settings file and the status kept by AppState. The settings tests write real files in
 * a sandbox, load them with load_config and compare what save_config writes byte for byte, so
 * reading, layout, file mode and errors are pinned. The status tests give AppState a sink at
 * construction and watch which of its methods change the snapshot, and which also send an event to
 * that sink.
 */
#include "core/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

class StateTest : public test::Sandbox {
 protected:
  // Asks config_path() on each call, so the path follows the environment as it is at that moment.
  fs::path file() const { return config_path(); }
};

TEST_F(StateTest, ConfigPathIsUnderRoamingFolder) {
  EXPECT_EQ(config_path(), roaming() / "tallowmere" / "config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(config_path(), root() / "tmp" / "tallowmere" / "config.json");
}

TEST_F(StateTest, UnreadableSettingsGiveDefaultsAndStayUntouched) {
  const Config defaults{"http://127.0.0.1:3000", "", "", "normal"};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Loading is all or nothing: in the wrong-type case the good syncCode "abc" is dropped too,
  // because syncPreset is a number. The very large case is well-formed JSON with a value of 2 <<
  // 20 = 2097152 characters, and still gives the defaults.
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

TEST_F(StateTest, PartialAndExtraKeys) {
  spit(file(), " \n{\"syncCode\": \"k3y\", \"theme\": \"dark\"}\n ");
  Config c = load_config(file());
  EXPECT_EQ(c, (Config{"http://127.0.0.1:3000", "k3y", "", "normal"}));
  // Saving writes just the known keys, so the extra "theme" that loading ignored is lost from the
  // file.
  ASSERT_TRUE(save_config(file(), c));
  EXPECT_EQ(slurp(file()).find("theme"), std::string::npos);
}

TEST_F(StateTest, SaveWritesFixedLayoutOwnerOnly) {
  Config c{"https://app.example/", "se\"cr\\et", "C:\\Games\\SE", "smooth"};
  fs::remove_all(roaming());  // save creates every missing folder
  ASSERT_TRUE(save_config(file(), c));
  // The text is compared whole, so key order, two-space indent, escaping and the missing final
  // line break are all fixed.
  EXPECT_EQ(slurp(file()),
            "{\n  \"apiBase\": \"https://app.example/\",\n  \"syncCode\": \"se\\\"cr\\\\et\",\n"
            "  \"seDirOverride\": \"C:\\\\Games\\\\SE\",\n  \"syncPreset\": \"smooth\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_config(file()), c);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(StateTest, SaveFailureCarriesOsError) {
  // A plain file in the folder's place stops the save; on Linux error 20 is ENOTDIR.
  spit(roaming() / "tallowmere", "a file where the folder should be");
  auto saved = save_config(file(), Config{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error 20)"), std::string::npos) << saved.error();
}

TEST(StatusTest, EventCarriesAllTenKeysInOrder) {
  StatusSnapshot s;
  EXPECT_EQ(to_json(s).dump(),
            R"({"gameDetected":false,"seDir":null,"gameBinDir":null,"snapshotFilePresent":false,)"
            R"("sessionPhase":"idle","lastSeq":null,"lastSyncAt":null,"lastError":null,)"
            R"("injectorStatus":"","injectorMessage":null})");
  // The largest 64-bit value would be rounded if it passed through a double.
  s.last_seq = 18446744073709551615ull;
  EXPECT_EQ(to_json(s)["lastSeq"].dump(), "18446744073709551615");
}

TEST(StatusTest, SetPhaseMirrorsNameAndClearsErrorOnlyWhenLive) {
  std::vector<std::string> events;
  AppState state(Config{}, [&](const std::string& name, const Json&) { events.push_back(name); });
  state.change_status([](StatusSnapshot& s) { s.last_error = "old"; });
  state.set_phase(SessionPhase::Paused);
  EXPECT_EQ(state.status().session_phase, "paused");
  EXPECT_EQ(state.status().last_error, "old");
  state.set_phase(SessionPhase::Idle);
  EXPECT_EQ(state.status().last_error, "old");
  state.set_phase(SessionPhase::Live);
  EXPECT_EQ(state.phase(), SessionPhase::Live);
  EXPECT_EQ(state.status().session_phase, "live");
  EXPECT_FALSE(state.status().last_error);
  // Also covers the change_status call above, which alters the snapshot silently; update_status is
  // the one that emits.
  EXPECT_TRUE(events.empty()) << "set_phase emits nothing";
  state.update_status([](StatusSnapshot& s) { s.injector_status = "connected"; });
  EXPECT_EQ(events, std::vector<std::string>{"sync://status"});
}

TEST(StatusTest, FailingSinkIsIgnored) {
  AppState state(Config{}, [](const std::string&, const Json&) { throw std::runtime_error("gone"); });
  // The change must survive although the sink throws.
  EXPECT_NO_THROW(state.update_status([](StatusSnapshot& s) { s.game_detected = true; }));
  EXPECT_TRUE(state.status().game_detected);
}

}  // namespace
}  // namespace tallowmere
