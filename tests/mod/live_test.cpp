// The live position document as the capture mod writes it in the game stand-in: who is listed,
// rounding, the combat flag, and writing only when the rounded content changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mod/se_sim.h"
#include "support/sandbox.h"

namespace tallowmere::test {
namespace {

constexpr const char* SAVE_LIVE = "sim: io save party-live.json";

class ModLiveTest : public Sandbox {
 protected:
  // The default liveMs of 250 equals the 0.25 s step, so one step is one live period, while fullMs
  // of 60000 keeps further automatic full exports out of these short tests. Assigning sim_
  // destroys an old simulation only after the new one is built, so callers reset it themselves
  // before starting again.
  SeSim& start(const std::string& fixture = "party",
               const std::string& flag = R"({"fullMs":60000,"liveMs":250})") {
    sim_ = std::make_unique<SeSim>(default_se_dir(), SeSim::Options().with_fixture(fixture));
    sim_->write_flag(flag);
    // Reads the flag and starts capture: a full and a first live export in this same frame.
    first_ = sim_->step(1, "0.25");
    return *sim_;
  }

  // Runs one live period; returns whether the live document was written.
  bool period() { return SeSim::count(sim_->step(1, "0.25"), SAVE_LIVE) == 1; }

  Json live() {
    auto doc = sim_->document("party-live.json");
    EXPECT_TRUE(doc);
    // Going through text gives a plain nlohmann::json, whose objects compare equal whatever their
    // key order. A missing document becomes null here, so the test fails on the check above
    // instead of reading an empty optional.
    return nlohmann::json::parse(doc.value_or(Json()).dump());
  }

  void set(const std::string& what) { sim_->command("/set " + what); }

  void TearDown() override {
    // Null when a test has already reset its simulation, as the cadence test below does after each
    // case.
    if (sim_) {
      EXPECT_EQ(sim_->escaped_errors(), 0);
    }
    sim_.reset();
    Sandbox::TearDown();
  }

  std::unique_ptr<SeSim> sim_;
  std::vector<std::string> first_;
};

TEST_F(ModLiveTest, RealisticPartyWithoutItsSummon) {
  start();
  EXPECT_EQ(SeSim::count(first_, SAVE_LIVE), 1);
  auto doc = live();
  auto mono = doc["mono"];
  EXPECT_TRUE(mono.is_number());
  // The time differs between runs, so it is checked for its type and then taken out of the exact
  // comparison, which also fails on any extra key or member.
  doc.erase("mono");
  // The expected text borrows the UUIDs from the live document itself, so that comparison proves
  // nothing about them; the loop at the end checks them against the full document.
  auto uuid_of = [&](int i) { return doc["members"][i]["uuid"]; };
  EXPECT_EQ(doc, nlohmann::json::parse(R"({
    "region": "WLD_Main_A",
    "members": [
      {"uuid": )" + uuid_of(0).dump() + R"(, "name": "Tav", "pos": [312.3, 15, -402.9], "floor": 0,
       "hp": 28, "maxHp": 32},
      {"uuid": )" + uuid_of(1).dump() + R"(, "name": "Brakka", "pos": [314, 15, -400.5], "floor": 0,
       "hp": 47, "maxHp": 52},
      {"uuid": )" + uuid_of(2).dump() + R"(, "name": "Shadowheart", "pos": [310.8, 15, -403.3],
       "floor": 0, "hp": 31, "maxHp": 31}]})"));
  auto full = sim_->document("divod-avuvuviv.json");
  ASSERT_TRUE(full);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(uuid_of(i), nlohmann::json::parse((*full)["party"]["members"][i]["uuid"].dump()));
  }
}

TEST_F(ModLiveTest, PositionsRoundToATenthHalvesUp) {
  struct Case {
    std::string translate;
    std::string pos;
  };
  // Each value is floor(n * 10 + 0.5) / 10, so halves go towards positive infinity: 1.25 gives
  // floor(13.0) / 10 = 1.3, but -1.25 gives floor(-12.0) / 10 = -1.2.
  const std::vector<Case> cases = {
      {"[10.04, 2.96, -3.36]", "[10, 3, -3.4]"},
      {"[1.25, -1.25, 0.04]", "[1.3, -1.2, 0]"},
      {"[-0.06, 0.05, 7]", "[-0.1, 0.1, 7]"},
      {"[1e6, -2.55, 123.456]", "[1000000, -2.5, 123.5]"},
  };
  start();
  for (const auto& c : cases) {
    set("tav /Transform/Transform/Translate {\"$table\": " + c.translate + "}");
    // A write is needed for each case, so a case must round to a position other than the one
    // before it.
    ASSERT_TRUE(period()) << c.translate;
    EXPECT_EQ(live()["members"][0]["pos"], nlohmann::json::parse(c.pos)) << c.translate;
  }
}

TEST_F(ModLiveTest, WritesOnlyWhenTheRoundedContentChanged) {
  start();
  struct Case {
    std::string change;  // a "/set" argument, or empty for none
    bool writes;
  };
  // The rows share one simulation and build on each other, so their order matters. Moving Tav to
  // 312.29 still rounds to the 312.3 already written, whereas 312.39 rounds to 312.4 and is
  // written. The empty row after the hit points change shows that a change is written only once.
  const std::vector<Case> cases = {
      {"", false},
      {"tav /Transform/Transform/Translate {\"$table\": [312.29, 15.02, -402.87]}", false},
      {"shadowheart /Health/Hp 20", true},
      {"", false},
      {"tav /Transform/Transform/Translate {\"$table\": [312.39, 15.02, -402.87]}", true},
      {"brakka /FloorInfo/Floor 1", true},
      {"raven /Health/Hp 0", false},                       // the summon is not listed
      {"brakka /Experience/TotalExperience 9000", false},  // not part of the live document
  };
  for (const auto& c : cases) {
    if (!c.change.empty()) set(c.change);
    EXPECT_EQ(period(), c.writes) << (c.change.empty() ? "nothing changed" : c.change);
  }
}

TEST_F(ModLiveTest, ConditionsAndMembersWithoutReadableValues) {
  start();
  set("shadowheart /CombatParticipant/CombatGroupId \"combat-7\"");
  set("brakka /Health/Hp 0");
  set("tav /Darkness/ActuallySneaking true");
  set("raven /IsSummon {\"Summoner\": {\"$entity\": \"gone\"}}");  // a summoner without a name
  // Without the component Brakka stays listed, only without a position.
  sim_->command("/del brakka /Transform");
  ASSERT_TRUE(period());
  auto doc = live();
  EXPECT_EQ(doc["inCombat"], true);
  // Raven counts as a member now, because her summoner has no name to be found.
  ASSERT_EQ(doc["members"].size(), 4u);
  EXPECT_EQ(doc["members"][0]["sneaking"], true);
  EXPECT_FALSE(doc["members"][1].contains("pos"));
  EXPECT_EQ(doc["members"][1]["downed"], true);
  // A condition that does not hold is left out, not written as false.
  EXPECT_FALSE(doc["members"][2].contains("downed"));
  EXPECT_EQ(doc["members"][3]["name"], "Raven");

  // The full document sees the same combat.
  sim_->type("!divod_avuvuviv");
  // The file on disk still dates from start(), before the changes above, so the typed command is
  // what brings it up to date.
  auto full = sim_->document("divod-avuvuviv.json");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["environment"]["inCombat"], true);
  EXPECT_EQ((*full)["party"]["members"][2]["state"]["combatGroup"], "combat-7");
}

TEST_F(ModLiveTest, SummonsFirstOrOnly) {
  // Has no PartyMember component, so it is no party entity; it is there to give the summons a
  // summoner with a name.
  const char* owner = R"({"$id": "owner", "IsCharacter": {}, "CustomName": {"Name": "Owner"}})";
  auto summon = [](const std::string& id, const std::string& region) {
    return R"({"$id": ")" + id + R"(", "PartyMember": {},
               "DisplayName": {"Name": {"$tstring": "h-wolf", "text": "Wolf"}},
               "Level": {"LevelName": ")" +
           region + R"("}, "IsSummon": {"Summoner": {"$entity": "owner"}},
               "Health": {"Hp": 5, "MaxHp": 5}})";
  };
  // Its region differs from the summon's, so the document shows which entity the region was taken
  // from.
  const std::string member = R"({"$id": "m", "PartyMember": {}, "CustomName": {"Name": "M"},
                                 "Level": {"LevelName": "REGION_B"}, "Health": {"Hp": 9, "MaxHp": 9}})";

  start(write_fixture(root(), "summon-first",
                      Json{{"entities", Json::parse("[" + summon("s1", "REGION_A") + "," + member +
                                                    "," + owner + "]")}}));
  EXPECT_EQ(SeSim::count(first_, SAVE_LIVE), 1);
  auto doc = live();
  EXPECT_EQ(doc["region"], "REGION_A") << "the region of the first party entity, a summon";
  ASSERT_EQ(doc["members"].size(), 1u);
  EXPECT_EQ(doc["members"][0]["name"], "M");
  EXPECT_FALSE(doc.contains("inCombat"));
  // The simulation ends before its folder goes. A party-live.json left behind would make the last
  // check of this test fail.
  sim_.reset();
  fs::remove_all(default_se_dir());

  start(
      write_fixture(root(), "summons-only",
                    Json{{"entities", Json::parse("[" + summon("s1", "REGION_A") + "," +
                                                  summon("s2", "REGION_A") + "," + owner + "]")}}));
  // With nobody to list, no document is written at all, not even one with an empty member list.
  EXPECT_EQ(SeSim::count(first_, SAVE_LIVE), 0);
  EXPECT_FALSE(period());
  EXPECT_FALSE(period());
  EXPECT_FALSE(sim_->document("party-live.json"));
}

TEST_F(ModLiveTest, NoLiveDocumentWithoutLiveCadence) {
  struct Case {
    std::string flag;
    int full_exports;  // in the 5 s after the start
  };
  // The 20 steps of 0.25 s make 5 s: five exports at 1000 ms, but one for the bare number, which
  // falls back to 5000 ms. The export made inside start() is in first_ and is not counted.
  const std::vector<Case> cases = {
      {R"({"fullMs":1000})", 5}, {R"({"fullMs":1000,"liveMs":0})", 5}, {"1714557600", 1}};
  for (const auto& c : cases) {
    start("party", c.flag);
    auto lines = sim_->step(20, "0.25");
    EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv] found 4 party entities"), c.full_exports)
        << c.flag;
    // Both sets of lines count, since a live export would first show in the frame that start()
    // runs.
    EXPECT_EQ(SeSim::count(first_, SAVE_LIVE) + SeSim::count(lines, SAVE_LIVE), 0) << c.flag;
    EXPECT_FALSE(sim_->document("party-live.json")) << c.flag;
    // Checked here because TearDown finds no simulation left to ask.
    EXPECT_EQ(sim_->escaped_errors(), 0);
    sim_.reset();
    fs::remove_all(default_se_dir());
  }
}

}  // namespace
}  // namespace tallowmere::test
