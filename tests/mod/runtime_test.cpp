// The capture mod's runtime in the game stand-in: the load guard, the flag and its cadences,
// staleness on the monotonic clock, the drivers, the player's commands, and writing only on
// change. Every test ends with no error having reached the game.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mod/se_sim.h"
#include "support/sandbox.h"

namespace tallowmere::test {
namespace {

constexpr const char* FOUND = "found 4 party entities via PartyMember";
constexpr const char* SAVE_FULL = "sim: io save divod-avuvuviv.json";
constexpr const char* SAVE_LIVE = "sim: io save party-live.json";
constexpr const char* FLAG_READ = "sim: io load live-sync.flag";

// What the injector's bootstrap does: read the mod from the data folder, compile, run protected.
constexpr const char* BOOTSTRAP =
    "local src = Ext.IO.LoadFile('divod-avuvuviv-mod.lua') "
    "local fn, err = Ext.Utils.LoadString(src) "
    "if not fn then return 'error: ' .. tostring(err) end "
    "local ok, r = pcall(fn) "
    "if not ok then return 'error: ' .. tostring(r) end "
    "return tostring(r)";

constexpr const char* GLOBALS =
    "local t = {} for k in pairs(_G) do t[#t + 1] = tostring(k) end "
    "table.sort(t) return table.concat(t, ',')";

class ModRuntimeTest : public Sandbox {
 protected:
  SeSim& start(SeSim::Options options = {}) {
    sim_ = std::make_unique<SeSim>(default_se_dir(), std::move(options));
    return *sim_;
  }

  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->escaped_errors(), 0);
      sim_.reset();
    }
    Sandbox::TearDown();
  }

  // Moves Tav by a whole unit so that the next live export has something new to write.
  void move_tav(SeSim& sim, int x) {
    sim.command("/set tav /Transform/Transform/Translate {\"$table\": [" + std::to_string(x) +
                ", 15, -400]}");
  }

  std::unique_ptr<SeSim> sim_;
};

TEST_F(ModRuntimeTest, SecondLoadIsANoOpAndOnlyTheGuardBecomesGlobal) {
  auto& sim = start(SeSim::Options().without_mod());
  std::string before = sim.eval(GLOBALS);

  auto first = sim.command(std::string("/eval ") + BOOTSTRAP);
  EXPECT_EQ(first.back(), "sim: = loaded");
  EXPECT_EQ(SeSim::count(first, "[DivodAvuvuviv] loaded."), 1);

  auto second = sim.command(std::string("/eval ") + BOOTSTRAP);
  EXPECT_EQ(second.back(), "sim: = already-loaded");
  EXPECT_EQ(SeSim::count(second, "[DivodAvuvuviv]"), 0) << "no line, no action";

  std::string after = sim.eval(GLOBALS);
  EXPECT_NE(after.find("__DIVOD_AVUVUVIV_LOADED"), std::string::npos);
  auto without_guard = after;
  without_guard.erase(without_guard.find("__DIVOD_AVUVUVIV_LOADED"),
                      std::string("__DIVOD_AVUVUVIV_LOADED,").size());
  EXPECT_EQ(without_guard, before);

  // One command, one driver: nothing runs twice.
  EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), FOUND), 1);
  EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), FOUND), 1);
  sim.write_flag(R"({"fullMs":1000})");
  auto started = sim.step(1, "2");
  EXPECT_EQ(SeSim::count(started, "live sync started"), 1);
  EXPECT_EQ(SeSim::count(started, FOUND), 1);
  EXPECT_EQ(SeSim::count(sim.step(1, "1"), FOUND), 1);
}

TEST_F(ModRuntimeTest, FlagTextSetsTheCadences) {
  struct Case {
    std::string flag;
    std::string cadences;
  };
  const std::vector<Case> cases = {
      {R"({"fullMs":5000,"liveMs":500,"ts":"2024-05-01T10:00:00Z","v":1})",
       "fullMs=5000 liveMs=500"},
      {"1714557600000", "fullMs=5000 liveMs=0"},  // a bare time stamp
      {R"({"fullMs":999,"liveMs":249})", "fullMs=5000 liveMs=0"},
      {R"({"fullMs":1000,"liveMs":250})", "fullMs=1000 liveMs=250"},
      {R"({"fullMs":"2500","liveMs":"750"})", "fullMs=2500 liveMs=750"},
      {R"({"fullMs":7000})", "fullMs=7000 liveMs=0"},
      {R"({"fullMs":1500.5,"liveMs":300.25})", "fullMs=1500 liveMs=300"},
      {R"({"fullMs":null,"liveMs":-500})", "fullMs=5000 liveMs=0"},
      {R"({"fullMs":[3000],"liveMs":true})", "fullMs=5000 liveMs=0"},
      {R"({"fullMs":"soon","liveMs":{}})", "fullMs=5000 liveMs=0"},
      {"not json {", "fullMs=5000 liveMs=0"},
      {"", "fullMs=5000 liveMs=0"},
      {R"("text")", "fullMs=5000 liveMs=0"},
      {"null", "fullMs=5000 liveMs=0"},
      {"\xff\xfe garbage \x01", "fullMs=5000 liveMs=0"},
  };
  auto& sim = start();
  for (const auto& c : cases) {
    sim.write_flag(c.flag);
    auto lines = sim.step(1, "2");
    EXPECT_EQ(SeSim::count(lines, "live sync started (flag detected, " + c.cadences + ")"), 1)
        << c.flag;
    EXPECT_EQ(SeSim::count(lines, FOUND), 1) << "a full export in the same step: " << c.flag;
    sim.remove_flag();
    EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync stopped (flag removed)"), 1) << c.flag;
  }
}

TEST_F(ModRuntimeTest, FlagIsReadAtOnceThenEveryTwoSecondsOfCountedFrameTime) {
  auto& sim = start();
  EXPECT_EQ(SeSim::count(sim.step(1, "0.25"), FLAG_READ), 1) << "the first step reads the flag";
  EXPECT_EQ(SeSim::count(sim.step(7, "0.25"), FLAG_READ), 0);
  EXPECT_EQ(SeSim::count(sim.step(1, "0.25"), FLAG_READ), 1);

  // A frame time that is not strictly between 0 and 10 seconds counts as 33 ms: the next read
  // comes on the 61st frame (61 × 33 ≥ 2000 > 60 × 33).
  struct Case {
    std::string dt;
    int frames_to_read;
  };
  const std::vector<Case> cases = {{"0", 61},   {"-1", 61},      {"10", 61}, {"25", 61},
                                   {"nan", 61}, {"missing", 61}, {"0.5", 4}, {"9.99", 1}};
  for (const auto& c : cases) {
    sim.step(1, "2");  // a read, which sets the count back to 0
    if (c.frames_to_read > 1) {
      EXPECT_EQ(SeSim::count(sim.step(c.frames_to_read - 1, c.dt), FLAG_READ), 0) << c.dt;
    }
    EXPECT_EQ(SeSim::count(sim.step(1, c.dt), FLAG_READ), 1) << c.dt;
  }
}

// Events per frame, for the cadence tests: which frames exported in full, which wrote the live
// document, and in which order within a frame.
struct Trace {
  std::vector<int> full, live;
  bool full_before_live_in_shared_frame = true;
};

Trace run_frames(SeSim& sim, int frames, const std::string& dt,
                 const std::function<void(int)>& before_frame) {
  Trace t;
  for (int f = 1; f <= frames; ++f) {
    before_frame(f);
    auto lines = sim.step(1, dt);
    int full_at = -1, live_at = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(FOUND) != std::string::npos) full_at = i;
      if (lines[i].rfind(SAVE_LIVE, 0) == 0) live_at = i;
    }
    if (full_at >= 0) t.full.push_back(f);
    if (live_at >= 0) t.live.push_back(f);
    if (full_at >= 0 && live_at >= 0 && full_at > live_at)
      t.full_before_live_in_shared_frame = false;
  }
  return t;
}

TEST_F(ModRuntimeTest, ExportsFollowTheFlagCadencesPerFrame) {
  auto& sim = start();
  sim.write_flag(R"({"fullMs":4750,"liveMs":500})");
  auto t = run_frames(sim, 40, "0.25", [&](int f) { move_tav(sim, f); });
  EXPECT_EQ(t.full, (std::vector<int>{1, 20, 39})) << "at start, then every 19 frames of 250 ms";
  std::vector<int> every_other;
  for (int f = 2; f <= 40; f += 2) every_other.push_back(f);
  EXPECT_EQ(t.live, every_other);
  EXPECT_TRUE(t.full_before_live_in_shared_frame);

  // Changed text applies at the next read (frame 41, the first below): the live export stops.
  sim.write_flag(R"({"fullMs":5000})");
  // The full counter keeps running across the change: 5000 ms after frame 39 is frame 59.
  auto quiet = run_frames(sim, 20, "0.25", [&](int f) { move_tav(sim, 100 + f); });
  EXPECT_TRUE(quiet.live.empty());
  EXPECT_EQ(quiet.full, (std::vector<int>{19}));
}

TEST_F(ModRuntimeTest, TimerFallbackDrivesCaptureInTwoSecondSteps) {
  auto& sim = start(SeSim::Options().fault("no-tick"));
  EXPECT_EQ(sim.load_result(), "sim: load divod-avuvuviv-mod.lua: loaded");
  sim.write_flag(R"({"fullMs":5000,"liveMs":700})");
  // Frames of 0.5 s: the timer falls due every 4th frame.
  auto t = run_frames(sim, 28, "0.5", [&](int f) { move_tav(sim, f); });
  EXPECT_EQ(t.full, (std::vector<int>{4, 16, 28}))
      << "every 6 s: the first 2 s step at or above 5 s";
  EXPECT_EQ(t.live, (std::vector<int>{4, 8, 12, 16, 20, 24, 28}));
}

TEST_F(ModRuntimeTest, DriverAndEntryPointsMissing) {
  {
    auto& sim = start(SeSim::Options().fault("no-tick").fault("no-timer"));
    EXPECT_EQ(sim.load_result(), "sim: load divod-avuvuviv-mod.lua: loaded");
    auto lines = sim.type("!divod_avuvuviv");
    EXPECT_EQ(SeSim::count(lines, FOUND), 1) << "the manual command still works";
    sim.write_flag(R"({"fullMs":1000})");
    EXPECT_EQ(SeSim::count(sim.step(10, "1"), FOUND), 0) << "nothing drives automatic capture";
  }
  sim_.reset();
  fs::remove_all(default_se_dir());
  {
    // The load lines, in order, for a game with neither driver.
    auto& sim = start(SeSim::Options().without_mod().fault("no-tick").fault("no-timer"));
    std::vector<std::string> lines;
    for (auto& l : sim.command(std::string("/eval ") + BOOTSTRAP)) {
      if (l.rfind("sim: io ", 0) != 0) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Attempted to subscribe to nonexistent event: Tick");
    EXPECT_EQ(lines[1], "[DivodAvuvuviv] auto-capture unavailable: no Tick event and no Timer");
    EXPECT_EQ(lines[2], "[DivodAvuvuviv] auto-capture using timer fallback");
    EXPECT_EQ(lines[3].rfind("[DivodAvuvuviv] loaded. Type `client`, then `!divod_avuvuviv`", 0),
              0u);
    EXPECT_EQ(lines[4], "sim: = loaded");
  }
  sim_.reset();
  fs::remove_all(default_se_dir());
  {
    auto& sim = start(SeSim::Options().fault("no-console"));
    EXPECT_EQ(sim.load_result(), "sim: load divod-avuvuviv-mod.lua: loaded");
    EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), "unknown console command"), 1);
    EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), FOUND), 0);
    sim.write_flag(R"({"fullMs":1000})");
    EXPECT_EQ(SeSim::count(sim.step(1, "2"), FOUND), 1) << "automatic capture is unaffected";
  }
}

TEST_F(ModRuntimeTest, StaleFlagStopsCaptureOnceAndNewTextRestartsIt) {
  auto& sim = start();
  sim.write_flag(R"({"fullMs":1000,"ts":1})");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync started"), 1);  // clock 2 s: text seen

  sim.command("/clock advance 296000");  // clock 298 s
  auto fresh = sim.step(1, "2");         // 300 s: 298 s unchanged
  EXPECT_EQ(SeSim::count(fresh, "went stale"), 0);
  EXPECT_EQ(SeSim::count(fresh, FOUND), 1);
  auto stale = sim.step(1, "2");  // 302 s: 300 s unchanged
  EXPECT_EQ(
      SeSim::count(stale, "[DivodAvuvuviv] live sync flag went stale - stopping auto capture"), 1);
  EXPECT_EQ(SeSim::count(stale, FOUND), 0);
  auto later = sim.step(5, "2");
  EXPECT_EQ(SeSim::count(later, "went stale"), 0) << "said once";
  EXPECT_EQ(SeSim::count(later, FOUND), 0);

  sim.write_flag(R"({"fullMs":1000,"ts":2})");
  auto restarted = sim.step(1, "2");
  EXPECT_EQ(SeSim::count(restarted, "live sync started (flag detected, fullMs=1000 liveMs=0)"), 1);
  EXPECT_EQ(SeSim::count(restarted, FOUND), 1);

  // Removed and written again with the same text: new text, fresh again.
  sim.remove_flag();
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "[DivodAvuvuviv] live sync stopped (flag removed)"), 1);
  sim.write_flag(R"({"fullMs":1000,"ts":2})");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync started"), 1);
}

TEST_F(ModRuntimeTest, AFlagThatCannotBeReadCountsAsMissing) {
  auto& sim = start();
  sim.write_flag(R"({"fullMs":1000})");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync started"), 1);

  sim.command("/fault load-raises on");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync stopped (flag removed)"), 1);
  EXPECT_EQ(SeSim::count(sim.step(2, "2"), FOUND), 0);
  sim.command("/fault load-raises off");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync started"), 1) << "the same text, new again";

  sim.remove_flag();
  fs::create_directories(default_se_dir() / "live-sync.flag");  // a folder in its place
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync stopped (flag removed)"), 1);
  EXPECT_EQ(SeSim::count(sim.step(2, "2"), FOUND), 0);
}

TEST_F(ModRuntimeTest, WithoutAClockTheFlagNeverGoesStaleAndMonoIsZero) {
  auto& sim = start(SeSim::Options().fault("clock-raises"));
  sim.write_flag(R"({"fullMs":1000,"liveMs":250})");
  EXPECT_EQ(SeSim::count(sim.step(1, "2"), "live sync started"), 1);
  sim.command("/clock advance 900000");
  auto lines = sim.step(3, "2");
  EXPECT_EQ(SeSim::count(lines, "went stale"), 0);
  EXPECT_EQ(SeSim::count(lines, FOUND), 3);
  auto full = sim.document("divod-avuvuviv.json");
  auto live = sim.document("party-live.json");
  ASSERT_TRUE(full && live);
  EXPECT_EQ((*full)["meta"]["mono"], 0);
  EXPECT_EQ((*live)["mono"], 0);
}

TEST_F(ModRuntimeTest, WritesOnlyOnChangeExceptWhenThePlayerAsks) {
  auto& sim = start();
  EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), SAVE_FULL), 1);
  auto again = sim.type("!divod_avuvuviv");
  EXPECT_EQ(SeSim::count(again, SAVE_FULL), 1) << "a manual export always writes";
  EXPECT_EQ(SeSim::count(again, "[DivodAvuvuviv] wrote divod-avuvuviv.json=true (4 members)"), 1);

  sim.write_flag(R"({"fullMs":1000,"liveMs":250})");
  auto first_auto = sim.step(1, "2");
  EXPECT_EQ(SeSim::count(first_auto, FOUND), 1);
  EXPECT_EQ(SeSim::count(first_auto, SAVE_FULL), 0) << "same content as the manual export";
  EXPECT_EQ(SeSim::count(first_auto, "wrote"), 0);
  EXPECT_EQ(SeSim::count(first_auto, SAVE_LIVE), 1) << "the first live document";
  auto idle = sim.step(8, "0.5");
  EXPECT_EQ(SeSim::count(idle, FOUND), 4);
  EXPECT_EQ(SeSim::count(idle, SAVE_FULL), 0);
  EXPECT_EQ(SeSim::count(idle, SAVE_LIVE), 0);

  sim.command("/set shadowheart /Health/Hp 12");
  auto changed = sim.step(2, "0.5");
  EXPECT_EQ(SeSim::count(changed, SAVE_FULL), 1);
  EXPECT_EQ(SeSim::count(changed, SAVE_LIVE), 1);
  EXPECT_EQ(SeSim::count(changed, "[DivodAvuvuviv]   Shadowheart  L4 Cleric  HP 12/31"), 1);
  auto doc = sim.document("divod-avuvuviv.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["party"]["members"][2]["currentHp"], 12);
}

// The automatic export writes exactly when the document's content changed: every part of a boost
// entry, a boost less (the last one too), an item's or a passive's value, a spell's source and
// preparation, the last spell or status less, an action resource's amount and maximum, a resource
// less, a value elsewhere; a boost past the 250 written is no change.
TEST_F(ModRuntimeTest, AutomaticExportWritesEveryChangeOfContentAndNothingElse) {
  struct Case {
    std::string change;   // a "/set" or "/del" of the stand-in
    std::string pointer;  // where the document shows it; empty when it is not written
    Json value;
  };
  const Case cases[] = {
      {"/set brakka-boost-ability-1 /BoostInfo/Params/Boost \"Skill\"",
       "/party/members/1/boosts/0/boost", "Skill"},
      {"/set brakka-boost-ability-2 /BoostInfo/Params/Params \"Strength,9\"",
       "/party/members/1/boosts/1/args", "Strength,9"},
      {"/set brakka-boost-resistance-1 /BoostInfo/Cause/Type {\"$enum\": \"Status\"}",
       "/party/members/1/boosts/75/causeType", "Status"},
      {"/set brakka-boost-resistance-2 /BoostInfo/Cause/Cause \"WPN_Other\"",
       "/party/members/1/boosts/76/cause", "WPN_Other"},
      {"/set brakka-boost-weapondamage-1 /BoostInfo/Cause/Entity {\"$entity\": "
       "\"brakka-greatsword\"}",
       "/party/members/1/boosts/150/source", "Everburn Blade"},
      {"/del brakka-boost-ability-3 /BoostInfo", "/party/members/1/boosts/2/args", "Strength,4"},
      {"/del tav-boost-speed /BoostInfo", "/party/members/0/boosts/5", nullptr},
      {"/set brakka-boost-proficiency-30 /BoostInfo/Params/Params \"Dexterity\"", "", nullptr},
      {"/set tav-potion-healing /Value/Value 31", "/party/members/0/items/0/value", 31},
      {"/set tav-potion-healing /InventoryStack/Entries/0/Quantity 5",
       "/party/members/0/items/0/quantity", 5},
      {"/set tav-passive-ArcaneRecovery /Passive/PassiveId \"Alert\"",
       "/party/members/0/passives/3/id", "Alert"},
      {"/set tav /SpellBook/Spells/4/Id/SourceType {\"$enum\": \"Feat\"}",
       "/party/members/0/spells/4/source", "Feat"},
      {"/set tav /SpellBook/Spells/5/PrepareType {\"$enum\": \"AlwaysPrepared\"}",
       "/party/members/0/spells/5/prepared", true},
      {"/set tav /PlayerPrepareSpell/Spells/0/OriginatorPrototype \"Shout_Shield_Wizard\"",
       "/party/members/0/spells/3/prepared", false},
      {"/set tav /SpellBook/Spells/14/Id/SourceType {\"$enum\": \"SpellSet\"}",
       "/party/members/0/spells/12", nullptr},
      {"/set tav /StatusContainer/Statuses/$map/3/1 \"BLESS\"", "/party/members/0/statuses/2",
       nullptr},
      {"/set tav /ActionResources/Resources/$map/3/1/0/Amount 5",
       "/party/members/0/actionResources/Movement/amount", 5},
      {"/set tav /ActionResources/Resources/$map/8/1/0/MaxAmount 3",
       "/party/members/0/actionResources/eba0a88e-0fc9-c130-8fba-4eb18eda037c/max", 3},
      {"/set tav /ActionResources/Resources/$map/8/1/0 {\"Amount\": 0, \"MaxAmount\": 0, "
       "\"Level\": 0, \"ResourceUUID\": \"eba0a88e-0fc9-c130-8fba-4eb18eda037c\"}",
       "/party/members/0/actionResources/eba0a88e-0fc9-c130-8fba-4eb18eda037c", nullptr},
      {"/set shadowheart /Health/Hp 11", "/party/members/2/currentHp", 11},
  };
  auto& sim = start();
  sim.write_flag(R"({"fullMs":1000})");
  ASSERT_EQ(SeSim::count(sim.step(1, "2"), SAVE_FULL), 1);
  for (const auto& c : cases) {
    auto reply = sim.command(c.change);
    ASSERT_EQ(SeSim::count(reply, "sim: error"), 0) << c.change;
    auto lines = sim.step(2, "0.5");
    EXPECT_EQ(SeSim::count(lines, FOUND), 1) << c.change;
    EXPECT_EQ(SeSim::count(lines, SAVE_FULL), c.pointer.empty() ? 0 : 1) << c.change;
    if (c.pointer.empty()) continue;
    auto doc = sim.document("divod-avuvuviv.json");
    ASSERT_TRUE(doc) << c.change;
    EXPECT_EQ(doc->value(Json::json_pointer(c.pointer), Json()), c.value) << c.change;
    EXPECT_EQ((*doc)["party"]["members"][1]["boosts"].size(), 250u) << c.change;
  }
}

// A spell whose stats give its school as an engine value that the game's writer writes otherwise
// than as that value's text (here a set of labels): such a value does not outlive its read, so
// the spell list is compared as text, and the automatic export still writes exactly on change.
TEST_F(ModRuntimeTest, ASpellWithAnEngineValueInItsStatsIsWrittenOnlyWhenItChanges) {
  const char* world = R"({"entities": [{"$id": "m", "PartyMember": {}, "CustomName": {"Name": "M"},
      "SpellBook": {"Spells": [{"Id": {"Prototype": "Target_Odd", "SourceType": {"$enum": "Feat"}},
                                "PrepareType": {"$enum": "Unknown"}}]}}],
      "stats": {"Target_Odd": {"Level": 1, "SpellSchool": {"$bitfield": ["Evocation"]}}}})";
  auto& sim =
      start(SeSim::Options().with_fixture(write_fixture(root(), "odd-school", Json::parse(world))));
  sim.write_flag(R"({"fullMs":1000})");
  ASSERT_EQ(SeSim::count(sim.step(1, "2"), SAVE_FULL), 1);
  auto doc = sim.document("divod-avuvuviv.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value(Json::json_pointer("/party/members/0/spells/0/school"), Json()),
            Json::parse(R"(["Evocation"])"));

  EXPECT_EQ(SeSim::count(sim.step(4, "0.5"), SAVE_FULL), 0) << "nothing changed";
  sim.command("/set m /SpellBook/Spells/0/PrepareType {\"$enum\": \"AlwaysPrepared\"}");
  EXPECT_EQ(SeSim::count(sim.step(2, "0.5"), SAVE_FULL), 1);
  doc = sim.document("divod-avuvuviv.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value(Json::json_pointer("/party/members/0/spells/0/prepared"), Json()), true);
  EXPECT_EQ(SeSim::count(sim.step(4, "0.5"), SAVE_FULL), 0) << "nothing changed since";
}

TEST_F(ModRuntimeTest, FailedWritesAreReportedAndNotRetriedUntilSomethingChanges) {
  for (const char* fault : {"save-raises", "save-fails"}) {
    sim_.reset();
    fs::remove_all(default_se_dir());
    auto& sim = start();
    sim.command(std::string("/fault ") + fault + " on");
    EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"),
                           "[DivodAvuvuviv] wrote divod-avuvuviv.json=false (4 members)"),
              1)
        << fault;
    sim.command(std::string("/fault ") + fault + " off");
    sim.write_flag(R"({"fullMs":1000})");
    EXPECT_EQ(SeSim::count(sim.step(3, "1"), SAVE_FULL), 0) << fault << ": the text was taken";
    EXPECT_EQ(SeSim::count(sim.type("!divod_avuvuviv"), "json=true (4 members)"), 1) << fault;
  }
}

TEST_F(ModRuntimeTest, TheConsoleCommandRunsInTheClientContextWithItsBang) {
  struct Case {
    std::string line;
    bool exports;
  };
  const std::vector<Case> cases = {
      {"!divod_avuvuviv", true},
      {"!divod_avuvuviv now please", true},
      {"divod_avuvuviv", false},  // a line without "!" runs as Lua
      {"!divod_avuvuviv_extra", false},
      {"!DIVOD_AVUVUVIV", false},
      {"server", false},
      {"!divod_avuvuviv", false},  // the server's context has no such command
      {"client", false},
      {"!divod_avuvuviv", true},
  };
  auto& sim = start();
  for (const auto& c : cases) {
    EXPECT_EQ(SeSim::count(sim.type(c.line), FOUND), c.exports ? 1 : 0) << c.line;
  }
  EXPECT_FALSE(sim.document("divod-avuvuviv-check.json"));
}

// The stand-in holds the mod to what the game's Lua offers: its sandbox, its entity lookup and
// its JSON writer.
TEST_F(ModRuntimeTest, TheStandInOffersWhatTheGameDoes) {
  const struct {
    const char* expression;
    const char* reply;
  } cases[] = {
      {"_VERSION", "= Lua 5.3"},
      {"type(os) .. type(io) .. type(load) .. type(loadstring) .. type(dofile)",
       "= nilnilnilnilnil"},
      // The game opens base, table, string, math, coroutine and a trimmed debug: nothing else.
      {"type(utf8) .. type(package) .. type(require) .. type(coroutine.wrap)",
       "= nilnilnilfunction"},
      {"type(debug.traceback) .. type(debug.sethook) .. type(debug.getlocal)", "= functionnilnil"},
      {"Ext.Utils.LoadString('return x', {x = 7})()", "= 7"},
      {"select(2, Ext.Utils.LoadString('return +'))", "= LoadString:1: unexpected symbol near '+'"},
      {"getmetatable(Ext.Entity.GetAllEntitiesWithComponent('PartyMember')[1])", "= nil"},
      {"Ext.Entity.Get(7) and Ext.Entity.Get(7).CustomName.Name", "= Tav"},
      {"Ext.Entity.Get(8)", "= nil"},
      {"pcall(Ext.Entity.Get, 'tav')", "= false"},
      {"Ext.Entity.Get('670615d7-1759-35a9-b7dd-d3c7c22cabfb').CustomName.Name", "= Tav"},
      {"Ext.Events.ChatMessage:Subscribe(print)", "= nil"},
      {"type(Ext.Events.Tick:Subscribe(function() end))", "= number"},
      {"type(Ext.Timer.ClockTime()) .. math.type(Ext.Timer.ClockEpoch())", "= stringinteger"},
      {"Ext.Json.Stringify({})", "= []"},
      {"(function() local t = {} t.k = nil return Ext.Json.Stringify(t) end)()", "= {}"},
      {"(Ext.Json.Stringify({b = {1, 2}, a = true}):gsub('\\n', '|'))",
       "= {|    \"a\": true,|    \"b\": [|        1,|        2|    ]|}"},
      {"Ext.Json.Stringify({0/0, 1/0}):find('[', 1, true) ~= nil", "= true"},
      {"#Ext.Entity.Get(7).Resistances.Resistances[8]", "= 2"},
      {"Ext.Entity.Get(7).Resistances.Resistances[8][2]", "= ResistantToNonMagical"},
      {"Ext.Entity.Get(7).Resistances.Resistances[8].ResistantToMagical", "= true"},
      {"Ext.Entity.Get(7).Resistances.Resistances[8].ImmuneToMagical", "= false"},
      {"select(2, pcall(function() return Ext.Entity.Get(7).Resistances.Resistances[8].Resistant "
       "end))",
       "= eval:1: Bitmask ResistanceBoostFlags has no label 'Resistant'"},
      {"tostring(Ext.Entity.Get(7).Resistances.Resistances[8])",
       "= ResistanceBoostFlags(ResistantToMagical,ResistantToNonMagical)"},
      {"select(2, pcall(function() return Ext.Entity.Get(7).IsPlayer end))",
       "= eval:1: Entity has no component or method named 'IsPlayer'"},
  };
  auto& sim = start(SeSim::Options().without_mod());
  for (const auto& c : cases)
    EXPECT_EQ(sim.eval(std::string("return ") + c.expression), c.reply) << c.expression;
  EXPECT_EQ(SeSim::count(sim.type("!nothing"), "unknown console command: nothing"), 1);
}

TEST_F(ModRuntimeTest, TheCheckCommandWritesWhatTheModReadsPerMember) {
  auto& sim = start();
  auto lines = sim.type("!divod_avuvuviv_check");
  EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv] wrote divod-avuvuviv-check.json=true (4 members)"),
            1);
  auto check = sim.document("divod-avuvuviv-check.json");
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["method"], "PartyMember");
  ASSERT_EQ((*check)["members"].size(), 4u);
  const Json& tav = (*check)["members"][0];
  EXPECT_EQ(tav["name"], "Tav");
  EXPECT_EQ(tav["components"]["EocLevel"]["Level"], 5);
  EXPECT_EQ(tav["components"]["Resistances"]["AC"], 13);
  EXPECT_EQ(tav["components"]["Resistances"]["Resistances"]["length"], 14);
  EXPECT_NE(tav["components"]["Resistances"]["Resistances"]["first"][7].get<std::string>().find(
                "(ResistantToMagical,ResistantToNonMagical)"),
            std::string::npos);
  EXPECT_EQ(tav["components"]["IsSummon"], "absent");
  EXPECT_EQ(sim.escaped_errors(), 0);
}

// The check as a player runs it, on the game's libraries alone: the file is written, parses, and
// names for each party member every component the mod reads, and for each holder of approval
// ratings whom it rates.
TEST_F(ModRuntimeTest, TheCheckCommandRunsOnTheGamesLibrariesEndToEnd) {
  std::vector<std::string> components;
  std::istringstream names(
      "Uuid CustomName DisplayName CustomIcon GameObjectVisual Race Background God Classes "
      "EocLevel Experience Health Stats Resistances Armor ApprovalRatings SpellBook "
      "PlayerPrepareSpell StatusContainer PassiveContainer BoostsContainer ActionResources "
      "DifficultyCheck Proficiency LevelUp CCLevelUp StatusImmunities SightData Sight Hearing "
      "InventoryWeight EncumbranceState EncumbranceStats CanDoRest Tag IsSummon Transform "
      "FloorInfo Darkness Concentration CombatParticipant IdentityState ClientControl Player "
      "PartyMember Level InventoryOwner");
  for (std::string name; names >> name;) components.push_back(name);
  auto& sim = start();
  auto lines = sim.type("!divod_avuvuviv_check");
  EXPECT_EQ(SeSim::count(lines, "check failed"), 0);
  EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv] wrote divod-avuvuviv-check.json=true (4 members)"),
            1);
  auto check = sim.document("divod-avuvuviv-check.json");  // a strict parse
  ASSERT_TRUE(check);
  ASSERT_EQ((*check)["members"].size(), 4u);
  for (const Json& member : (*check)["members"]) {
    const Json& found = member["components"];
    EXPECT_EQ(found.size(), components.size()) << member["name"];
    for (const auto& name : components) {
      ASSERT_TRUE(found.contains(name)) << member["name"] << " " << name;
      EXPECT_TRUE(found[name] == "absent" || found[name]["present"] == true)
          << member["name"] << " " << name << ": " << found[name].dump();
    }
  }
  const Json& tav = (*check)["members"][0]["components"];
  EXPECT_TRUE(
      std::regex_match(tav["CustomIcon"]["Icon"].get<std::string>(), std::regex(R"(\d+ bytes)")))
      << "an icon's pixels are not text: " << tav["CustomIcon"]["Icon"].dump();
  EXPECT_EQ((*check)["members"][2]["components"]["ApprovalRatings"]["present"], true);
  // Key order carries no meaning in the file.
  EXPECT_EQ(nlohmann::json::parse((*check)["approvals"].dump()),
            nlohmann::json::parse(
                R"([{"name": "Shadowheart", "uuid": "d2e1accf-b9e6-d04a-a18f-5aa624e4e2b2",
                             "ratings": [{"of": "Tav", "ofUuid": "670615d7-1759-35a9-b7dd-d3c7c22cabfb",
                                          "value": 45},
                                         {"of": "Brakka", "ofUuid": "fd719078-9001-267a-e309-4a4a5f326c9b", "value": 12}]},
                            {"name": "Astarion", "uuid": "5b03a62e-052e-dbe4-f4a4-f727458b1ba8",
                             "ratings": [{"of": "Brakka", "ofUuid": "fd719078-9001-267a-e309-4a4a5f326c9b", "value": -5},
                                         {"of": "Tav", "ofUuid": "670615d7-1759-35a9-b7dd-d3c7c22cabfb",
                                          "value": 30}]}])"));
}

TEST_F(ModRuntimeTest, AnErrorInsideAnExportIsLoggedAndStaysInTheMod) {
  auto& sim = start();
  sim.write_flag(R"({"fullMs":1000})");
  sim.step(1, "2");
  // Break a library function the portrait encoder relies on.
  sim.eval("table.concat = nil");
  auto manual = sim.type("!divod_avuvuviv");
  EXPECT_EQ(SeSim::count(manual, "[DivodAvuvuviv] export failed: "), 1);
  auto again = sim.type("!divod_avuvuviv");
  EXPECT_EQ(SeSim::count(again, "[DivodAvuvuviv] export failed: "), 1);
  auto automatic = sim.step(2, "1");
  EXPECT_EQ(SeSim::count(automatic, "[DivodAvuvuviv] auto export failed: "), 2);
}

// The game sees the mod's parts as one joined chunk; a logged error names the part's file and the
// line there instead, so that a player's log leads to the source.
TEST_F(ModRuntimeTest, AnErrorNamesThePartAndItsLine) {
  // The number of the first line of mod/`file` that holds `text`.
  auto line_of = [](const std::string& file, const std::string& text) {
    std::istringstream in(SeSim::read(fs::path(TALLOWMERE_SOURCE_DIR) / "mod" / file));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (line.find(text) != std::string::npos) return n;
    }
    ADD_FAILURE() << text << " is not in " << file;
    return 0;
  };
  const struct {
    const char* breaks;  // a library function the mod calls outside any guard, taken away
    const char* line;    // the console line, or "" for frames with the flag set
    const char* logged;
    const char* file;
    const char* at;  // the text of the line that raises
  } cases[] = {
      {"string.format = nil", "!divod_avuvuviv", "export failed: ", "documents.lua",
       "return string.format(\"%04d-"},
      {"string.format = nil", "", "auto export failed: ", "documents.lua",
       "return string.format(\"%04d-"},
      {"math.floor = nil", "", "live export failed: ", "documents.lua",
       "return math.floor(n * 10 + 0.5) / 10"},
      {"math.min = nil", "!divod_avuvuviv_check", "check failed: ", "check.lua",
       "math.min(n, CHECK_LIST_LIMIT)"},
  };
  for (const auto& c : cases) {
    sim_.reset();
    auto& sim = start();
    if (std::string(c.line).empty()) sim.write_flag(R"({"fullMs":1000,"liveMs":1000})");
    sim.eval(c.breaks);
    auto lines = std::string(c.line).empty() ? sim.step(3, "1") : sim.type(c.line);
    std::string expected = std::string("[DivodAvuvuviv] ") + c.logged + c.file + ":" +
                           std::to_string(line_of(c.file, c.at)) + ": attempt to call a nil value";
    EXPECT_GE(SeSim::count(lines, expected), 1) << c.breaks << " " << c.logged << "\n"
                                                << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(SeSim::count(lines, "divod-avuvuviv-mod.lua:"), 0) << "no line of the joined chunk";
    EXPECT_EQ(sim.escaped_errors(), 0);
  }
  // So does an error the check file shows: the raven's stats have no initiative field.
  sim_.reset();
  start().type("!divod_avuvuviv_check");
  auto check = sim_->document("divod-avuvuviv-check.json");
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["members"][3]["components"]["Stats"]["InitiativeBonus"],
            "error: guarded.lua:" + std::to_string(line_of("guarded.lua", "  o = o[a]")) +
                ": Property 'InitiativeBonus' does not exist on Stats");
}

TEST_F(ModRuntimeTest, RealTimeGameWritesBothDocumentsFromTheFlagAndOnTheConsole) {
  auto& sim = start(SeSim::Options().real_time());
  sim.write_flag(R"({"fullMs":5000,"liveMs":500})");
  sim.wait_for("live sync started (flag detected, fullMs=5000 liveMs=500)");
  // Both documents, in either order: a slow game spreads the full export over more frames than
  // the live document waits. The full export ends with its line.
  constexpr const char* WROTE = "json=true (4 members)";
  bool saved_full = false, saved_live = false;
  sim.until([&](const std::string& l) {
    saved_full = saved_full || l.find(WROTE) != std::string::npos;
    saved_live = saved_live || l.rfind(SAVE_LIVE, 0) == 0;
    return saved_full && saved_live;
  });
  auto full = sim.document("divod-avuvuviv.json");
  auto live = sim.document("party-live.json");
  ASSERT_TRUE(full && live);
  EXPECT_EQ((*full)["party"]["members"].size(), 4u);
  EXPECT_EQ((*live)["members"].size(), 3u);
  fs::remove(default_se_dir() / "divod-avuvuviv.json");
  // The console's export may take a few frames of the game's time budget too.
  auto typed = sim.type("!divod_avuvuviv");
  if (SeSim::count(typed, WROTE) == 0) typed = sim.wait_for(WROTE);
  EXPECT_EQ(SeSim::count(typed, WROTE), 1);
  EXPECT_TRUE(sim.document("divod-avuvuviv.json"));
}

}  // namespace
}  // namespace tallowmere::test
