// The full party document as the capture mod writes it in the game stand-in: its keys, where each
// value is read, the fall-backs, and what a missing or failing source leaves out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mod/se_sim.h"
#include "support/sandbox.h"

namespace tallowmere::test {
namespace {

// The document keeps this id as the text of "/deity" but leaves "/deityId" out. Brakka and the
// "zero deity" case both expect that pair, so a member with no god still has a deity entry without
// an id to look up.
constexpr const char* ZERO_UUID = "00000000-0000-0000-0000-000000000000";

// A value at a JSON pointer, or its absence (no value given).
struct Expect {
  // Takes anything that converts to Json, so a row can be written as {"/schema", 2}. A Json null
  // given here still fills the optional: it demands a key that is present and null, which is a
  // different expectation from an absent key.
  Expect(std::string p, Json v) : pointer(std::move(p)), value(std::move(v)) {}
  // Chosen when the row says std::nullopt, an exact match that wins over a conversion to Json. The
  // value stays empty, and check() reads that as "this pointer must not exist".
  Expect(std::string p, std::nullopt_t) : pointer(std::move(p)) {}
  std::string pointer;
  std::optional<Json> value;
};

// Lets an expected object be written in the same JSON form as the document. Malformed text makes
// Json::parse throw, so a typing mistake in a table fails the test that builds it instead of
// comparing against something else.
Json J(const char* text) {
  return Json::parse(text);
}

// Compares only the pointers listed, so keys that no row names go unnoticed. Pointers start at
// whatever is passed as doc: the whole document in the party tests, one member record in the
// member cases. The context goes into the failure messages, because many cases share this one
// function.
void check(const Json& doc, const std::vector<Expect>& expects, const std::string& context) {
  for (const auto& e : expects) {
    // A pointer that is not empty must begin with a slash, or this constructor throws. Number
    // steps index arrays, so "/party/members/0/name" is the name of the first member.
    Json::json_pointer ptr(e.pointer);
    // An absence row also passes when a parent is missing or an array is shorter, since contains()
    // just answers false. Such a row proves little alone; paired with a present neighbour it fixes
    // a length: items/15 present and items/16 absent means exactly 16 items.
    if (!e.value) {
      EXPECT_FALSE(doc.contains(ptr)) << context << ": " << e.pointer << " should be absent, is "
                                      << (doc.contains(ptr) ? doc.at(ptr).dump() : "");
      continue;
    }
    // A missing value ends check() here, because at() below would throw on it. ASSERT returns from
    // this function only: the remaining rows of this call are skipped, while the calling test goes
    // on with its next case.
    ASSERT_TRUE(doc.contains(ptr)) << context << ": " << e.pointer << " is missing";
    // Key order carries no meaning in the document.
    EXPECT_EQ(nlohmann::json::parse(doc.at(ptr).dump()), nlohmann::json::parse(e.value->dump()))
        << context << ": " << e.pointer;
  }
}

// Searches the fixture's entities in order and returns a reference into the fixture that was
// passed in, so that Json must outlive the result and stay unchanged while it is used.
const Json& fixture_entity(const Json& fixture, const std::string& id) {
  for (const auto& e : fixture["entities"]) {
    // An entity may have no "$id", and indexing a const object by a key it lacks is not allowed,
    // so contains() has to come first.
    if (e.contains("$id") && e["$id"] == id) return e;
  }
  // Static, so that the reference returned after a failed search stays valid. ADD_FAILURE does not
  // stop the caller, and the null returned makes a further lookup by key throw, so a misspelt id
  // cannot pass quietly.
  static const Json none;
  ADD_FAILURE() << "no fixture entity " << id;
  return none;
}

class ModDocumentTest : public Sandbox {
 protected:
  // Starts the stand-in on `fixture`, runs the console command and returns the document.
  Json export_with(const std::string& fixture, std::vector<std::string>* lines = nullptr) {
    sim_ = std::make_unique<SeSim>(default_se_dir(), SeSim::Options().with_fixture(fixture));
    // The capture is started by the console command and its printed lines come back from the same
    // call. The document is read only after that, since it does not exist before the command has
    // run.
    auto printed = sim_->type("!divod_avuvuviv");
    if (lines) *lines = printed;
    auto doc = sim_->document("divod-avuvuviv.json");
    EXPECT_TRUE(doc) << "no document from " << fixture;
    // A missing document is recorded as a failure above and becomes a null Json here, so the
    // caller's own checks still run and name the case they belong to.
    return doc.value_or(Json());
  }

  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->escaped_errors(), 0);
    }
    sim_.reset();
    Sandbox::TearDown();
  }

  std::unique_ptr<SeSim> sim_;
};

// One capture of a full party, checked value by value. Ids and portrait bytes are taken from the
// fixture, so they follow its data; values the mod has to work out, look up or choose between are
// written as literals, so a change in the mod's rules shows up here.
TEST_F(ModDocumentTest, RealisticParty) {
  // The fixture is parsed here as well as being loaded by name through export_with("party") below.
  // Both must be the same data, or the ids compared further down belong to another party.
  auto fixture = parse_json_strict(
      SeSim::read(fs::path(TALLOWMERE_SOURCE_DIR) / "tools/se-sim/fixtures/party.json"));
  ASSERT_TRUE(fixture);
  // Looks up the id the game would give for an entity named in the fixture. It serves characters
  // and levels alike: "tav" for a member's uuid and "level-wld-main-a" for the region's id.
  auto uuid = [&](const std::string& id) -> Json {
    return fixture_entity(*fixture, id)["Uuid"]["EntityUuid"];
  };
  // These references point into the parsed fixture and are used throughout the table below, so the
  // fixture must not be modified after this point.
  const Json& tav = fixture_entity(*fixture, "tav");
  const Json& brakka = fixture_entity(*fixture, "brakka");
  const Json& shadowheart = fixture_entity(*fixture, "shadowheart");

  std::vector<std::string> lines;
  Json doc = export_with("party", &lines);
  // The count must be exactly 1: a line printed twice would mean the capture ran or reported
  // twice. The four entities are Tav, Brakka, Shadowheart and Raven, in the order of the members
  // array.
  EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv] found 4 party entities via PartyMember"), 1);
  // The summary line has to agree with the document: spells=13 matches spells/12 present with
  // spells/13 absent, items=16 matches items/15 present with items/16 absent, and gold=200 matches
  // Tav's own gold value.
  EXPECT_EQ(SeSim::count(lines,
                         "[DivodAvuvuviv]   Tav  L5 Wizard  HP 28/32  spells=13 items=16 gold=200"),
            1);
  // A summon without a class prints "?" for it. Lists and gold that the document leaves out are
  // printed as 0 in this line, not as nil, while the document has no such keys for her.
  EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv]   Raven  L1 ?  HP 1/1  spells=0 items=0 gold=0"),
            1);

  // Some rows depend on each other. Party gold 275 is Tav's 200 plus Brakka's 75, as Shadowheart
  // has none. The tag at index 5 is the fixture's Tags[6], because one repeated name before it was
  // dropped. Boost 249 present and 250 absent limit Brakka's 300 boosts to 250. A saveDc equals
  // the entry of the casting ability in abilityDcs: Intelligence 14 for Tav. Adding an item or tag
  // to the fixture shifts the later indexes here.
  const std::vector<Expect> expects = {
      // Document and run context.
      {"/schema", 2},
      {"/trigger", "Manual"},
      {"/save", J(R"({"name": "Live sync"})")},
      {"/quests", Json::array()},
      {"/decisions", Json::array()},
      {"/meta/gameVersion", "v4.1.1.6995620"},
      {"/meta/extenderVersion", "27"},
      {"/meta/mods/0",
       {{"uuid", (*fixture)["mods"]["order"][0]},
        {"name", "GustavDev"},
        {"author", "LS"},
        {"version", "4.1.1.6995620"}}},
      {"/meta/mods/1/version", "1.0.0.0"},  // Major, Minor, Revision, Build
      {"/meta/mods/3/version", "2.4"},
      {"/meta/mods/4", {{"uuid", (*fixture)["mods"]["order"][4]}}},  // no such mod
      {"/environment", {{"region", "WLD_Main_A"}, {"regionId", uuid("level-wld-main-a")}}},
      {"/party/gold", 275},
      // Each companion's rating of the player's character (Tav, whom this client controls), not
      // the ratings one holder gives: Brakka, the other player's character, is no companion.
      {"/approvals", J(R"([{"companion": "Shadowheart", "approval": 45},
                           {"companion": "Astarion", "approval": 30}])")},
      {"/campSupplies/total", 138},
      {"/campSupplies/items/2",
       J(R"({"name": "Cheese Wheel", "statsId": "CONS_Food_Cheese", "icon": "Item_CONS_Food_Cheese",
             "supplyPerUnit": 8, "quantity": 1})")},
      {"/campSupplies/items/3", std::nullopt},

      // Tav: a custom multiclass caster, the player's own character.
      {"/party/members/0/uuid", uuid("tav")},
      {"/party/members/0/name", "Tav"},
      {"/party/members/0/portrait", tav["CustomIcon"]["Icon"]["$bytes"]},
      {"/party/members/0/portraitIcon", "Tav_HalfElf_F_Icon"},
      {"/party/members/0/raceId", tav["Race"]["Race"]},
      {"/party/members/0/race", "HalfElf_High"},
      {"/party/members/0/backgroundId", tav["Background"]["Background"]},
      {"/party/members/0/background", "Sage"},  // from the hidden background passive
      {"/party/members/0/deityId", tav["God"]["God"]},
      {"/party/members/0/deity", "Lathander"},
      {"/party/members/0/classId", tav["Classes"]["Classes"][0]["ClassUUID"]},
      {"/party/members/0/className", "Wizard"},
      {"/party/members/0/subclassId", tav["Classes"]["Classes"][0]["SubClassUUID"]},
      {"/party/members/0/subclass", "EvocationSchool"},
      {"/party/members/0/multiclass/1",
       {{"classId", tav["Classes"]["Classes"][1]["ClassUUID"]},
        {"class", "Cleric"},
        {"subclassId", tav["Classes"]["Classes"][1]["SubClassUUID"]},
        {"subclass", "LifeDomain"},
        {"level", 1}}},
      {"/party/members/0/level", 5},
      {"/party/members/0/xp", 1200},
      {"/party/members/0/xpToNextLevel", 6500},
      {"/party/members/0/xpTotal", 7700},
      {"/party/members/0/abilities",
       J(R"({"str": 8, "dex": 14, "con": 14, "int": 17, "wis": 13, "cha": 10})")},
      {"/party/members/0/currentHp", 28},
      {"/party/members/0/maxHp", 32},
      {"/party/members/0/tempHp", 0},
      {"/party/members/0/armorClass", 13},
      {"/party/members/0/proficiencyBonus", 3},
      {"/party/members/0/initiative", 2},
      {"/party/members/0/movement", 9},  // the Movement resource's maximum, not the run speed
      {"/party/members/0/gold", 200},    // 100 + 50 in one stack, 50 in a second inventory
      {"/party/members/0/items/0",
       J(R"({"statsId": "OBJ_Potion_Healing", "name": "Potion of Healing",
             "icon": "Item_CONS_Potion_Healing", "uuid": "e6a1c5aa-c9fd-2a6b-c418-b1acf1ca5573",
             "rarity": "Common", "value": 30, "quantity": 3})")},
      {"/party/members/0/items/4/name", "BOOK_Wizard_Spellbook"},  // empty display name
      {"/party/members/0/items/5/rarity", "Rare"},                 // an enumeration value
      {"/party/members/0/items/10/slot", "Ring2"},
      {"/party/members/0/items/10/slotIndex", 12},
      {"/party/members/0/items/10/equipped", true},
      {"/party/members/0/items/0/equipped", std::nullopt},
      // A pouch, then what it holds: its inventory is its own, not Tav's.
      {"/party/members/0/items/13",
       J(R"({"statsId": "CONT_Pouch_A", "name": "Pouch", "icon": "Item_CONT_Pouch_A",
             "uuid": "4c0b5e9d-2a71-4f3e-9b8d-1e6a7c5d3f20", "rarity": "Common", "value": 2,
             "quantity": 1})")},
      {"/party/members/0/items/14",
       J(R"({"statsId": "LOOT_Gem_Agate", "name": "Agate", "icon": "Item_LOOT_Gem_Agate",
             "uuid": "9e3f1a7c-5b20-4d8e-a6f1-3c2b7d9e0a14", "rarity": "Common", "value": 10,
             "quantity": 2})")},
      {"/party/members/0/items/15/name", "Crypt Key"},
      {"/party/members/0/items/16", std::nullopt},
      {"/party/members/0/tags/0", "HUMANOID"},
      {"/party/members/0/tags/1", "HALFELF"},  // a second tag with the same name is dropped
      {"/party/members/0/tags/5", tav["Tag"]["Tags"][6]},  // unknown to static data
      {"/party/members/0/spells/0",
       J(R"({"id": "Projectile_FireBolt", "name": "FireBolt", "displayName": "Fire Bolt",
             "level": 0, "school": "Evocation", "icon": "Spell_Evocation_FireBolt",
             "prepared": true, "source": "ProgressionClass"})")},
      {"/party/members/0/spells/5/prepared", false},  // Sleep: neither in the set nor always
      {"/party/members/0/spells/7/id", "Teleportation_MistyStep"},
      {"/party/members/0/spells/9",  // its copy "_2" folded in; the first source stays
       J(R"({"id": "Target_Bless", "name": "Bless", "displayName": "Bless", "level": 1,
             "school": "Enchantment", "icon": "Spell_Enchantment_Bless", "prepared": true,
             "source": "ProgressionSubClass"})")},
      {"/party/members/0/spells/11/id", "Target_HealingWord"},
      {"/party/members/0/spells/11/prepared", true},  // prepared through its copy "_2"
      {"/party/members/0/spells/12/source", "Feat"},
      {"/party/members/0/spells/13", std::nullopt},  // the common actions are left out
      {"/party/members/0/statuses",
       J(R"([{"id": "BLESS", "name": "BLESS", "displayName": "Blessed", "icon": "Status_Bless"},
             {"id": "MAGE_ARMOR", "name": "MAGE_ARMOR", "displayName": "Mage Armour",
              "icon": "Status_MageArmor"},
             {"id": "WELL_RESTED", "name": "WELL_RESTED", "displayName": "Well Rested",
              "icon": "Status_WellRested"}])")},
      {"/party/members/0/passives/0/hidden", true},  // flags as a table
      {"/party/members/0/passives/1",
       J(R"({"id": "Background_Sage", "name": "Background_Sage", "displayName": "Sage",
             "icon": "PassiveFeature_Background", "hidden": true})")},
      {"/party/members/0/passives/2/hidden", std::nullopt},
      {"/party/members/0/boosts/0",
       J(R"({"boost": "AC", "args": "1", "causeType": "Item", "cause": "UNI_Ring_Protection",
             "source": "Ring of Protection"})")},
      {"/party/members/0/boosts/1",
       J(R"({"boost": "AC", "args": "3", "causeType": "Status", "cause": "MAGE_ARMOR"})")},
      {"/party/members/0/boosts/4/source", "Amulet of Misty Step"},  // one entity, not a list
      {"/party/members/0/boosts/5/cause", std::nullopt},             // an empty cause
      {"/party/members/0/boosts/5/source", "Boots of Speed"},
      {"/party/members/0/actionResources/SpellSlot_L1", J(R"({"amount": 3, "max": 4})")},
      {"/party/members/0/actionResources/SpellSlot_L2", J(R"({"amount": 0, "max": 3})")},
      {"/party/members/0/actionResources/ChannelDivinity", J(R"({"amount": 0, "max": 1})")},
      {"/party/members/0/actionResources/Inspiration", std::nullopt},  // 0 of 0
      {"/party/members/0/actionResources/eba0a88e-0fc9-c130-8fba-4eb18eda037c",
       J(R"({"amount": 2, "max": 2})")},
      {"/party/members/0/resistances",
       J(R"({"Fire": "ResistantToMagical,ResistantToNonMagical"})")},
      {"/party/members/0/spellcasting",
       J(R"({"ability": "Intelligence", "saveDc": 14, "weaponActionDc": 11,
             "abilityDcs": {"None": 10, "Strength": 11, "Dexterity": 12, "Constitution": 12,
                            "Intelligence": 14, "Wisdom": 12, "Charisma": 11}})")},
      {"/party/members/0/proficiencies",
       J(R"({"weaponArmor": ["Daggers", "Quarterstaffs", "LightCrossbows", "Darts", "Slings",
                             "LightArmor", "MediumArmor", "Shields"],
             "skills": ["Insight", "Religion", "Arcana", "History", "Perception"]})")},
      {"/party/members/0/statusImmunities", J(R"(["SLEEP", "MAGICAL_SLEEP"])")},
      {"/party/members/0/senses", J(R"({"darkvision": 12, "sightRange": 18, "hearing": 20})")},
      {"/party/members/0/encumbrance",
       J(R"({"weight": 41, "state": 0, "unencumberedLimit": 85, "encumberedLimit": 170,
             "heavilyEncumberedLimit": 255})")},
      {"/party/members/0/rest", J(R"({"canLongRest": true, "canShortRest": true})")},
      {"/party/members/0/summonedBy", std::nullopt},
      {"/party/members/0/state",
       J(R"({"position": {"x": 312.27, "y": 15.003, "z": -402.88}, "floor": 0,
             "concentratingOn": "Bless", "concentratingOnId": "Target_Bless",
             "controlledByClient": true})")},

      // Brakka: a martial character of the second player, with 300 boosts.
      {"/party/members/1/name", "Brakka"},
      {"/party/members/1/portrait", brakka["CustomIcon"]["Icon"]["$bytes"]},
      {"/party/members/1/backgroundId", brakka["Background"]["Background"]},
      {"/party/members/1/background", "Soldier"},
      {"/party/members/1/deity", ZERO_UUID},
      {"/party/members/1/deityId", std::nullopt},
      {"/party/members/1/className", "Fighter"},
      {"/party/members/1/multiclass/1",
       {{"classId", brakka["Classes"]["Classes"][1]["ClassUUID"]},
        {"class", "Rogue"},
        {"level", 1}}},
      {"/party/members/1/abilities",
       J(R"({"str": 17, "dex": 13, "con": 16, "int": 8, "wis": 12, "cha": 10})")},
      {"/party/members/1/armorClass", 20},  // Resistances.AC
      {"/party/members/1/initiative", 1},
      {"/party/members/1/movement", 9},  // no client character here, but its Movement resource
      {"/party/members/1/spells", std::nullopt},  // only common and item actions
      {"/party/members/1/boosts/0",
       J(R"({"boost": "Ability", "args": "Strength,1", "causeType": "Passive",
             "cause": "CombatSuperiority"})")},
      {"/party/members/1/boosts/75/source", "Everburn Blade"},
      {"/party/members/1/boosts/150/args", "1d4+1,Fire"},
      {"/party/members/1/boosts/249/boost", "ProficiencyBonus"},
      {"/party/members/1/boosts/250", std::nullopt},  // capped
      {"/party/members/1/spellcasting", J(R"({"weaponActionDc": 14,
             "abilityDcs": {"None": 10, "Strength": 14, "Dexterity": 12, "Constitution": 14,
                            "Intelligence": 10, "Wisdom": 12, "Charisma": 11}})")},
      {"/party/members/1/proficiencies/skills",
       J(R"(["Stealth", "Athletics", "Intimidation", "Perception"])")},
      {"/party/members/1/proficiencies/skillExpertise", J(R"(["Athletics", "Intimidation"])")},
      {"/party/members/1/resistances", J(R"({"Fire": "ResistantToMagical,ResistantToNonMagical",
               "Poison": "ResistantToMagical,ImmuneToNonMagical"})")},
      {"/party/members/1/rest", J(R"({"canLongRest": true, "canShortRest": false})")},
      {"/party/members/1/gold", 75},
      {"/party/members/1/items/1/quantity", 1},  // its stack adds up to 0
      {"/party/members/1/items/5/slot", "Helmet"},
      {"/party/members/1/items/5/slotIndex", 0},
      {"/party/members/1/encumbrance/state", 1},
      {"/party/members/1/state/concentratingOnId", std::nullopt},  // an empty prototype
      {"/party/members/1/state/controlledByClient", std::nullopt},

      // Shadowheart: a companion; her class list reports no length.
      {"/party/members/2/name", "Shadowheart"},
      {"/party/members/2/portrait", std::nullopt},
      {"/party/members/2/deity", "Shar"},
      {"/party/members/2/className", "Cleric"},
      {"/party/members/2/subclass", "TrickeryDomain"},
      {"/party/members/2/multiclass", std::nullopt},
      {"/party/members/2/classId", shadowheart["Classes"]["Classes"]["$array"][0]["ClassUUID"]},
      {"/party/members/2/gold", std::nullopt},
      {"/party/members/2/items/0/rarity", "Legendary"},
      {"/party/members/2/spellcasting/ability", "Wisdom"},
      {"/party/members/2/spellcasting/saveDc", 13},
      {"/party/members/2/spells/10/source", "Race"},
      {"/party/members/2/movement", std::nullopt},  // a template's run speed, but no Movement

      // Raven: a summon with a named summoner.
      {"/party/members/3/summonedBy", "Tav"},
      {"/party/members/3/race", fixture_entity(*fixture, "raven")["Race"]["Race"]},
      {"/party/members/3/className", std::nullopt},
      {"/party/members/3/level", 1},
      {"/party/members/3/passives",
       J(R"([{"id": "FamiliarDelivery", "name": "FamiliarDelivery"}])")},
      {"/party/members/3/statuses", std::nullopt},
      {"/party/members/4", std::nullopt},
  };
  check(doc, expects, "realistic party");
  // Only the form can be checked, as the time differs from run to run; exact times are covered by
  // CapturedAtFromTheGamesWallClock. The milliseconds are expected to be 000. A missing key gives
  // the empty string, which fails the pattern instead of throwing.
  EXPECT_TRUE(std::regex_match(doc.value("capturedAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")))
      << "the game's wall clock, in UTC";
  // Only the type is checked here: no expected number is given for this value.
  EXPECT_TRUE(doc["meta"]["mono"].is_number());
}

// Static data, stats and localisation shared by the member cases below.
const char* const CASE_WORLD = R"({
  "staticData": {
    "ClassDescription": {"uuid-class-wizard": {"Name": "Wizard"}, "uuid-class-fighter": {"Name": "Fighter"},
                         "uuid-class-cleric": {"Name": "Cleric"}},
    "God": {"uuid-god-selune": {"Name": "Selune"}},
    "Tag": {"uuid-tag-humanoid-a": {"Name": "HUMANOID"}, "uuid-tag-humanoid-b": {"Name": "HUMANOID"},
            "uuid-tag-camp": {"Name": "IN_CAMP"}, "uuid-tag-nameless": {"Name": ""}},
    "ActionResource": {"uuid-res-slot": {"Name": "SpellSlot"}, "uuid-res-action": {"Name": "ActionPoint"},
                       "uuid-res-spent": {"Name": "Spent"}, "uuid-res-none": {"Name": "None"},
                       "uuid-res-zero": {"Name": "Zero"}, "uuid-res-nomax": {"Name": "NoMax"},
                       "uuid-res-move": {"Name": "Movement"},
                       "uuid-res-raising": {"$raise": "static data unavailable"}},
    "Race": {}
  },
  "stats": {
    "Target_Heal": {"DisplayName": "h-heal", "Level": 1, "SpellSchool": {"$enum": "Evocation"}, "Icon": "I_Heal"},
    "Shout_Feat": {"$raise": "stats unavailable"},
    "Hidden_Text": {"DisplayName": "h-hidden", "Icon": "I_Hidden", "Properties": "Highlighted;IsHidden;OncePerTurn"},
    "Hidden_Table": {"Properties": {"$table": ["OncePerTurn", "IsHidden"]}},
    "Hideable": {"Properties": "Hideable;Highlighted"},
    "Raising": {"$raise": "stats unavailable"},
    "Background_Noble": {"Properties": "IsHidden"},
    "POISONED": {"DisplayName": "h-poisoned", "Icon": "I_Poisoned"},
    "RAISING_STATS": {"$raise": "stats unavailable"}
  },
  "loca": {"h-heal": "Heal", "h-hidden": "Hidden Passive", "h-poisoned": "Poisoned", "h-potion": "Potion"}
})";

// One party member with the sources a rule reads, and what the mod must write for it. Since the
// cases are exported together as one party, a row describes a member and not a separate run.
struct MemberCase {
  std::string name;
  // Text of one JSON object. The test adds "$id" and "PartyMember" to it, so neither should be
  // written here. A component given as {"$raise": ...} stands for a read that fails, which is
  // different from a component that is simply left out.
  std::string components;       // the member's components, beside PartyMember
  // Rows name only what the case is about, for example "/level" or "/items/5". Other keys of the
  // same record may be present without failing the case.
  std::vector<Expect> expects;  // pointers into the member record
  // Text of a JSON array. These entities share one fixture with those of the other cases, so their
  // ids must be unique across the table, hence prefixes such as "c21-". They must not have
  // PartyMember, or they would count as members and shift the indexes. The id "nowhere" has to
  // stay undefined, because several cases use it as a handle that leads to no entity.
  std::string extras = "[]";    // further entities the member refers to
};

// Exports the whole table as one party, which also shows that a member full of failing reads does
// not disturb its neighbours. New cases go after the first one, since the checks at the end expect
// the unreadable member at index 0. A case must not add camp supplies or approval ratings either:
// the end of the test expects both to be missing. The camp tag and the combat group used in two of
// the cases decide the environment expected there.
TEST_F(ModDocumentTest, MemberSourcesFallbacksAndFaults) {
  const std::vector<MemberCase> cases = {
      {"nothing readable",
       R"({"Uuid": {"$raise": "gone"}, "CustomName": {"$raise": "gone"}, "DisplayName": {"$raise": "gone"},
           "Stats": {"$raise": "gone"}, "Health": {"$raise": "gone"}, "InventoryOwner": {"$raise": "gone"},
           "Classes": {"Classes": {"$raise": "gone"}}, "Transform": {"Transform": {"$raise": "gone"}}})",
       {{"/name", "Unknown"},
        {"/level", 1},
        {"/items", std::nullopt},
        {"/gold", std::nullopt},
        {"/className", std::nullopt}}},
      {"equal class levels keep the first",
       R"({"Classes": {"Classes": [{"ClassUUID": "uuid-class-wizard", "Level": 2},
                                   {"ClassUUID": "uuid-class-fighter", "Level": 2}]}})",
       {{"/className", "Wizard"}, {"/level", 2}, {"/multiclass/1/class", "Fighter"}}},
      {"a higher later level is primary",
       R"({"Classes": {"Classes": [{"ClassUUID": "uuid-class-wizard", "Level": 1},
                                   {"ClassUUID": "uuid-class-fighter", "Level": 3}]}})",
       {{"/className", "Fighter"},
        {"/classId", "uuid-class-fighter"},
        {"/level", 3},
        {"/multiclass/0/class", "Wizard"},
        {"/multiclass/2", std::nullopt}}},
      {"zero subclass",
       R"({"Classes": {"Classes": [{"ClassUUID": "uuid-class-cleric",
                                    "SubClassUUID": "00000000-0000-0000-0000-000000000000", "Level": 1}]}})",
       {{"/className", "Cleric"},
        {"/subclassId", std::nullopt},
        {"/subclass", std::nullopt},
        {"/multiclass", std::nullopt}}},
      {"unresolved subclass and a class list that raises past its end",
       R"({"Classes": {"Classes": {"$array": [{"ClassUUID": "uuid-class-cleric", "SubClassUUID": "uuid-sub-x", "Level": 1}],
                                   "outOfRange": "raise"}}})",
       {{"/className", "Cleric"}, {"/subclassId", "uuid-sub-x"}, {"/subclass", "uuid-sub-x"}}},
      {"unresolved class: spellcasting without an ability",
       R"({"Classes": {"Classes": [{"ClassUUID": "uuid-class-unknown", "Level": 3}]},
           "DifficultyCheck": {"AbilityDC": {"$map": [[{"$enum": "Wisdom"}, 13], [{"$enum": "Strength"}, {"$raise": "gone"}]]},
                               "WeaponActionDC": 12}})",
       {{"/className", "uuid-class-unknown"},
        {"/spellcasting", J(R"({"abilityDcs": {"Wisdom": 13}, "weaponActionDc": 12})")}}},
      {"caster: ability and save DC from the class",
       R"({"Classes": {"Classes": [{"ClassUUID": "uuid-class-cleric", "Level": 5}]},
           "DifficultyCheck": {"AbilityDC": {"$map": [[{"$enum": "Wisdom"}, 15], [{"$enum": "Charisma"}, 10]]}}})",
       {{"/spellcasting",
         J(R"({"ability": "Wisdom", "saveDc": 15, "abilityDcs": {"Wisdom": 15, "Charisma": 10}})")}}},
      {"no numeric save DC: no spellcasting",
       R"({"DifficultyCheck": {"AbilityDC": {"$map": []}, "WeaponActionDC": 12}})",
       {{"/spellcasting", std::nullopt}}},
      {"zero deity",
       R"({"God": {"God": "00000000-0000-0000-0000-000000000000"}})",
       {{"/deity", ZERO_UUID}, {"/deityId", std::nullopt}}},
      {"deity by name, race unresolved",
       R"({"God": {"God": "uuid-god-selune"}, "Race": {"Race": "uuid-race-unknown"}})",
       {{"/deity", "Selune"},
        {"/deityId", "uuid-god-selune"},
        {"/race", "uuid-race-unknown"},
        {"/raceId", "uuid-race-unknown"}}},
      {"seven ability values: the first is the empty slot",
       R"({"Stats": {"Abilities": [0, 10, 11, 12, 13, 14, 15]}})",
       {{"/abilities",
         J(R"({"str": 10, "dex": 11, "con": 12, "int": 13, "wis": 14, "cha": 15})")}}},
      {"six ability values",
       R"({"Stats": {"Abilities": {"$array": [10, 11, 12, 13, 14, 15], "base": 0, "length": "zero"}}})",
       {{"/abilities",
         J(R"({"str": 10, "dex": 11, "con": 12, "int": 13, "wis": 14, "cha": 15})")}}},
      {"five numbers",
       R"({"Stats": {"Abilities": [10, 11, 12, 13, 14]}})",
       {{"/abilities", J(R"({"str": 10, "dex": 11, "con": 12, "int": 13, "wis": 14, "cha": 0})")}}},
      {"tags: one name once, the camp tag, a nameless tag by its UUID",
       R"({"Tag": {"Tags": {"$array": ["uuid-tag-humanoid-a", "uuid-tag-humanoid-b", "uuid-tag-camp",
                                       "uuid-tag-nameless"], "base": 0, "length": "raise"}}})",
       {{"/tags", J(R"(["HUMANOID", "IN_CAMP", "uuid-tag-nameless"])")}}},
      {"background from a hidden passive",
       R"({"PassiveContainer": {"Passives": [{"$entity": "c15-noble"}]}})",
       {{"/background", "Noble"}, {"/passives/0/hidden", true}},
       R"([{"$id": "c15-noble", "Passive": {"PassiveId": "Background_Noble"}}])"},
      {"a passive named only Background_ is no background",
       R"({"PassiveContainer": {"Passives": [{"$entity": "c16-empty"}]}})",
       {{"/background", std::nullopt}, {"/passives/0/id", "Background_"}},
       R"([{"$id": "c16-empty", "Passive": {"PassiveId": "Background_"}}])"},
      {"no hit points: downed",
       R"({"Health": {"Hp": 0, "MaxHp": 10}})",
       {{"/currentHp", 0}, {"/state/downed", true}}},
      {"hit points unreadable: no downed",
       R"({"Health": {"MaxHp": 10}})",
       {{"/currentHp", std::nullopt}, {"/maxHp", 10}, {"/state/downed", std::nullopt}}},
      {"condition flags",
       R"({"Darkness": {"ActuallySneaking": false}, "IdentityState": {"Disguised": true}, "ClientControl": {},
           "CombatParticipant": {"CombatGroupId": "combat-1"}, "FloorInfo": {"Floor": 2},
           "Concentration": {"SpellId": {"Prototype": "Projectile_GuidingBolt"}},
           "Transform": {"Transform": {"Translate": {"$table": [1.5, 2.5]}}}})",
       {{"/state",
         J(R"({"floor": 2, "disguised": true, "controlledByClient": true, "inCombat": true,
               "combatGroup": "combat-1", "concentratingOn": "GuidingBolt",
               "concentratingOnId": "Projectile_GuidingBolt"})")}}},
      {"sneaking, and a position from an array indexed from 0",
       R"({"Darkness": {"ActuallySneaking": true}, "CombatParticipant": {"CombatGroupId": ""},
           "Transform": {"Transform": {"Translate": {"$array": [1.04, -2.5, 3], "base": 0}}}})",
       {{"/state", J(R"({"sneaking": true, "position": {"x": 1.04, "y": -2.5, "z": 3}})")}}},
      {"items, gold and equipment",
       R"({"InventoryOwner": {"Inventories": [{"$entity": "c21-inv-a"}, {"$entity": "c21-inv-b"},
                                              {"$entity": "nowhere"}]}})",
       {{"/gold", 200},
        {"/items/0",
         J(R"({"statsId": "POT", "name": "Potion", "icon": "I_POT", "uuid": "uuid-potion",
               "rarity": "Common", "value": 30, "quantity": 1})")},
        // A display name that cannot be read: its stats id stands in.
        {"/items/1", J(R"({"statsId": "ROCK", "name": "ROCK", "rarity": 9, "quantity": 1})")},
        {"/items/2/name", "EMPTY_NAME"},
        {"/items/2/quantity", 5},
        {"/items/3",
         J(R"({"statsId": "RING", "name": "Ring", "rarity": "Rare", "quantity": 1, "equipped": true,
               "slot": "Ring2", "slotIndex": 12})")},
        {"/items/4/slot", 25},
        {"/items/4/slotIndex", 25},
        {"/items/5", std::nullopt}},
       R"([
         {"$id": "c21-inv-a", "InventoryData": {"Type": {"$enum": "Main"}},
          "InventoryContainer": {"Items": {"$map": [
            [0, {"Item": {"$entity": "c21-gold-a"}}], [1, {"Item": {"$entity": "c21-potion"}}],
            [2, {"Item": {"$entity": "c21-rock"}}], [3, {"Item": {"$entity": "c21-empty"}}],
            [4, {"Item": {"$entity": ""}}]]}}},
         {"$id": "c21-inv-b", "InventoryData": {"Type": {"$enum": "Equipment"}},
          "InventoryContainer": {"Items": {"$map": [
            [0, {"Item": {"$entity": "c21-ring"}}], [1, {"Item": {"$entity": "c21-odd"}}],
            [2, {"Item": {"$entity": "c21-gold-b"}}]]}}},
         {"$id": "c21-gold-a", "IsGold": {}, "InventoryStack": {"Entries": [{"Quantity": 100}, {"Quantity": 50}]}},
         {"$id": "c21-gold-b", "IsGold": {}, "InventoryStack": {"Entries": [{"Quantity": 50}]}},
         {"$id": "c21-potion", "Data": {"StatsId": "POT"}, "DisplayName": {"Name": {"$tstring": "h-potion"}},
          "Icon": {"Icon": "I_POT"}, "Uuid": {"EntityUuid": "uuid-potion"}, "Value": {"Rarity": 0, "Value": 30},
          "InventoryStack": {"Entries": [{"Quantity": 0}]}},
         {"$id": "c21-rock", "Data": {"StatsId": "ROCK"}, "DisplayName": {"Name": {"$raise": "gone"}}, "Value": {"Rarity": 9}},
         {"$id": "c21-empty", "Data": {"StatsId": "EMPTY_NAME"},
          "DisplayName": {"Name": {"$tstring": "h-unknown", "text": ""}},
          "InventoryStack": {"Entries": [{"Quantity": 2}, {"Quantity": {"$raise": "gone"}}, {"Quantity": 3}]}},
         {"$id": "c21-ring", "Data": {"StatsId": "RING"}, "DisplayName": {"Name": {"$tstring": "h-ring", "text": "Ring"}},
          "Value": {"Rarity": 3}, "InventoryMember": {"EquipmentSlot": 12}},
         {"$id": "c21-odd", "Data": {"StatsId": "ODD"}, "InventoryMember": {"EquipmentSlot": 25}}
       ])"},
      {"spells: copies fold, real sources only, prepared from the set or always",
       R"({"SpellBook": {"Spells": [
            {"Id": {"Prototype": "Target_Heal", "SourceType": {"$enum": "ProgressionClass"}}, "PrepareType": {"$enum": "Unknown"}},
            {"Id": {"Prototype": "Target_Heal_2", "SourceType": {"$enum": "ProgressionSubClass"}}, "PrepareType": {"$enum": "Unknown"}},
            {"Id": {"Prototype": "Shout_Feat", "SourceType": {"$enum": "Feat"}}, "PrepareType": {"$enum": "AlwaysPrepared"}},
            {"Id": {"Prototype": "Target_ItemSpell", "SourceType": {"$enum": "EquippedItem"}}, "PrepareType": {"$enum": "AlwaysPrepared"}},
            {"Id": {"Prototype": "Target_Jump", "SourceType": {"$enum": "SpellSet"}}},
            {"Id": {"Prototype": "Zone_Unprepared", "SourceType": {"$enum": "ProgressionRace"}}, "PrepareType": {"$enum": "Unknown"}},
            {"Id": {"$raise": "gone"}},
            {"Id": {"Prototype": {"$raise": "gone"}, "SourceType": {"$enum": "Feat"}}}]},
           "PlayerPrepareSpell": {"Spells": [{"OriginatorPrototype": "Target_Heal_2"},
                                             {"OriginatorPrototype": {"$raise": "gone"}}]}})",
       {{"/spells",
         J(R"([{"id": "Target_Heal", "name": "Heal", "displayName": "Heal", "level": 1, "school": "Evocation",
                "icon": "I_Heal", "prepared": true, "source": "ProgressionClass"},
               {"id": "Shout_Feat", "name": "Feat", "prepared": true, "source": "Feat"},
               {"id": "Zone_Unprepared", "name": "Unprepared", "prepared": false, "source": "Race"}])")}}},
      {"action resources",
       R"({"ActionResources": {"Resources": {"$map": [
            ["uuid-res-slot", [{"Amount": 2, "MaxAmount": 2, "Level": 1}, {"Amount": 0, "MaxAmount": 2, "Level": 2},
                               {"Amount": 1, "MaxAmount": 1, "Level": 2}]],
            ["uuid-res-action", [{"Amount": 1, "MaxAmount": 1, "Level": 0}]],
            ["uuid-res-spent", [{"Amount": 0, "MaxAmount": 2}]],
            ["uuid-res-none", [{"Amount": 0}]],
            ["uuid-res-zero", [{"Amount": 0, "MaxAmount": 0}]],
            ["uuid-res-nomax", [{"Amount": 3}]],
            ["uuid-res-raising", [{"Amount": 1, "MaxAmount": 4}]],
            ["uuid-res-unnamed", [{"Amount": 1, "MaxAmount": 1}]]]}}})",
       {{"/actionResources",
         J(R"({"SpellSlot_L1": {"amount": 2, "max": 2}, "SpellSlot_L2": {"amount": 1, "max": 1},
               "ActionPoint": {"amount": 1, "max": 1}, "Spent": {"amount": 0, "max": 2},
               "NoMax": {"amount": 3, "max": 3}, "uuid-res-raising": {"amount": 1, "max": 4},
               "uuid-res-unnamed": {"amount": 1, "max": 1}})")}}},
      {"passives: hidden as text or table, unreadable stats, repeated ids",
       R"({"PassiveContainer": {"Passives": [{"$entity": "c24-a"}, {"$entity": "c24-b"}, {"$entity": "c24-c"},
                                             {"$entity": "c24-d"}, {"$entity": "c24-a"}, {"$entity": "nowhere"}]}})",
       {{"/passives",
         J(R"([{"id": "Hidden_Text", "name": "Hidden_Text", "displayName": "Hidden Passive", "icon": "I_Hidden",
                "hidden": true},
               {"id": "Hidden_Table", "name": "Hidden_Table", "hidden": true},
               {"id": "Hideable", "name": "Hideable"},
               {"id": "Raising", "name": "Raising"}])")}},
       R"([{"$id": "c24-a", "Passive": {"PassiveId": "Hidden_Text"}}, {"$id": "c24-b", "Passive": {"PassiveId": "Hidden_Table"}},
           {"$id": "c24-c", "Passive": {"PassiveId": "Hideable"}}, {"$id": "c24-d", "Passive": {"PassiveId": "Raising"}}])"},
      {"resistances: element i is DamageType i - 1, None skipped, beyond the table by number",
       R"({"Resistances": {"Resistances": [
            {"$bitfield": ["ResistantToMagical"]}, {"$bitfield": ["ResistantToMagical"]},
            {"$bitfield": ["ResistantToMagical", "ImmuneToNonMagical"]}, {"$bitfield": []},
            {"$bitfield": []}, {"$bitfield": []}, {"$bitfield": []}, {"$bitfield": ["BelowDamageThreshold"]},
            {"$bitfield": []}, {"$bitfield": []}, {"$bitfield": []}, {"$bitfield": []}, {"$bitfield": []},
            {"$bitfield": ["VulnerableToMagical", "VulnerableToNonMagical"]},
            {"$bitfield": ["ImmuneToMagical"]}]}})",
       {{"/resistances", J(R"({"Slashing": "ResistantToMagical",
               "Piercing": "ResistantToMagical,ImmuneToNonMagical", "Fire": "BelowDamageThreshold",
               "Force": "VulnerableToMagical,VulnerableToNonMagical", "DamageType14": "ImmuneToMagical"})")}}},
      {"spell sources by the game's labels; a racial spell is written as from \"Race\"",
       R"({"SpellBook": {"Spells": [
            {"Id": {"Prototype": "S_Class", "SourceType": {"$enum": "ProgressionClass"}}},
            {"Id": {"Prototype": "S_Sub", "SourceType": {"$enum": "ProgressionSubClass"}}},
            {"Id": {"Prototype": "S_Race", "SourceType": {"$enum": "ProgressionRace"}}},
            {"Id": {"Prototype": "S_Feat", "SourceType": {"$enum": "Feat"}}},
            {"Id": {"Prototype": "S_Boost", "SourceType": {"$enum": "Boost"}}},
            {"Id": {"Prototype": "S_Item", "SourceType": {"$enum": "EquippedItem"}}},
            {"Id": {"Prototype": "S_Set", "SourceType": {"$enum": "SpellSet"}}},
            {"Id": {"Prototype": "S_Learned", "SourceType": {"$enum": "Learned"}}}]}})",
       {{"/spells/0/source", "ProgressionClass"},
        {"/spells/1/source", "ProgressionSubClass"},
        {"/spells/2/source", "Race"},
        {"/spells/3/source", "Feat"},
        {"/spells/4", std::nullopt}}},
      {"numbers that are not finite are left out, and the document still parses",
       R"({"Transform": {"Transform": {"Translate": {"$table": [{"$number": "nan"}, 1, 2]}}},
           "Hearing": {"Hearing": {"$number": "inf"}},
           "Sight": {"DarkvisionRange": {"$number": "-inf"}, "Sight": 18}, "Health": {"Hp": 3}})",
       {{"/state/position", std::nullopt},
        {"/senses", J(R"({"sightRange": 18})")},
        {"/currentHp", 3}}},
      {"statuses: once each",
       R"({"StatusContainer": {"Statuses": {"$map": [
            [{"$entity": "s1"}, "POISONED"], [{"$entity": "s2"}, "KEYNAME"],
            [{"$entity": "s3"}, "POISONED"], [{"$entity": "s4"}, "RAISING_STATS"]]}},
           "StatusImmunities": {"PersonalStatusImmunities": {"$map": [["SLEEP", []], ["CHARMED", ["uuid-cause"]]]}}})",
       {{"/statuses",
         J(R"([{"id": "POISONED", "name": "POISONED", "displayName": "Poisoned", "icon": "I_Poisoned"},
               {"id": "KEYNAME", "name": "KEYNAME"}, {"id": "RAISING_STATS", "name": "RAISING_STATS"}])")},
        {"/statusImmunities", J(R"(["SLEEP", "CHARMED"])")}}},
      {"a display name whose Get raises",
       R"({"DisplayName": {"Name": {"$tstring": "h-x", "getRaises": true}}})",
       {{"/name", "Unknown"}}},
      {"a display name from its translated string",
       R"({"DisplayName": {"Name": {"$tstring": "h-withers", "text": "Withers"}}})",
       {{"/name", "Withers"}}},
      {"senses from the second sources",
       R"({"SightData": {"DarkvisionRange": {"$raise": "gone"}}, "Sight": {"DarkvisionRange": 9, "Sight": 20}})",
       {{"/senses", J(R"({"darkvision": 9, "sightRange": 20})")}}},
      {"encumbrance limits alone are no encumbrance; rest flags unreadable",
       R"({"EncumbranceStats": {"UnencumberedWeight": 85}, "CanDoRest": {}})",
       {{"/encumbrance", std::nullopt}, {"/rest", std::nullopt}}},
      {"weight alone; no rest flag set",
       R"({"InventoryWeight": {"Weight": 10}, "CanDoRest": {"Flags": {"$bitfield": []}}})",
       {{"/encumbrance", J(R"({"weight": 10})")},
        {"/rest", J(R"({"canLongRest": false, "canShortRest": false})")}}},
      {"level, armour class, initiative and movement from what the client has",
       R"({"EocLevel": {"Level": {"$raise": "gone"}}, "Resistances": {"AC": {"$raise": "gone"}}, "Armor": {"ArmorClass": 15},
           "Stats": {"InitiativeBonus": 3}, "ClientCharacter": {"Template": {"MovementSpeedRun": 3.75}},
           "ActionResources": {"Resources": {"$map": [["uuid-res-move", [{"Amount": 4.5, "MaxAmount": 6, "Level": 0}]]]}}})",
       {{"/level", 1},
        {"/armorClass", 15},
        {"/initiative", 3},
        {"/movement", 6},
        {"/actionResources/Movement", J(R"({"amount": 4.5, "max": 6})")}}},
      {"a template's run speed is no movement",
       R"({"ClientCharacter": {"Template": {"MovementSpeedRun": 3.75}}})",
       {{"/movement", std::nullopt}}},
      {"summoner unknown, owner named",
       R"({"IsSummon": {"Summoner": {"$entity": "nowhere"}, "Owner": {"$entity": "c35-owner"}}})",
       {{"/summonedBy", "Owner Name"}},
       R"([{"$id": "c35-owner", "CustomName": {"Name": "Owner Name"}}])"},
      {"summon without an owner",
       R"({"IsSummon": {"Summoner": {"$entity": "nowhere"}}})",
       {{"/summonedBy", std::nullopt}}},
      {"boosts: lists with handles, sources by name or stats id",
       R"({"BoostsContainer": {"Boosts": [
            {"Type": {"$enum": "DamageReduction"}, "Boosts": [{"$entity": "c37-b1"}]},
            {"Type": {"$enum": "Attribute"}, "Boosts": [{"$entity": "c37-b2"}, {"$entity": "nowhere"},
                                                       {"$entity": "c37-plain"}, {"$entity": "c37-b3"}]},
            {"Type": {"$enum": "Lock"}}]}})",
       {{"/boosts",
         J(R"([{"boost": "AC", "args": "2", "causeType": "Item", "cause": "SHIELD", "source": "Shield of Faith"},
               {"boost": "Ability", "args": "Strength,2", "causeType": "Progression", "source": "Owner Name"},
               {"boost": "Ability", "args": "Dexterity,1", "causeType": "Item", "source": "RING_STATS"}])")}},
       R"([{"$id": "c37-b1", "BoostInfo": {"Params": {"Boost": "AC", "Params": "2"},
                                          "Cause": {"Type": {"$enum": "Item"}, "Cause": "SHIELD", "Entity": {"$entity": "c37-shield"}}}},
           {"$id": "c37-b2", "BoostInfo": {"Params": {"Boost": "Ability", "Params": "Strength,2"},
                                          "Cause": {"Type": {"$enum": "Progression"}, "Cause": "", "Entity": {"$entity": "c37-owner"}}}},
           {"$id": "c37-b3", "BoostInfo": {"Params": {"Boost": "Ability", "Params": "Dexterity,1"},
                                          "Cause": {"Type": {"$enum": "Item"}, "Entity": {"$entity": "c37-ring"}}}},
           {"$id": "c37-plain", "IsItem": {}},
           {"$id": "c37-shield", "DisplayName": {"Name": {"$tstring": "h-shield", "text": "Shield of Faith"}}},
           {"$id": "c37-owner", "CustomName": {"Name": "Owner Name"}},
           {"$id": "c37-ring", "Data": {"StatsId": "RING_STATS"}}])"},
  };

  // The static data, stats and localisation of CASE_WORLD serve all the members, so an entry
  // changed for one case can alter another. Ids that are not in it, such as "uuid-class-unknown",
  // are the ones that test the fall-back to the bare id.
  Json fixture = Json::parse(CASE_WORLD);
  fixture["entities"] = Json::array();
  // Members are added in table order, and the checks below rely on finding them in the document in
  // that same order. A case's extra entities follow its member, which works because handles name
  // an entity by id and may point forward.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json member = Json::parse(cases[i].components);
    // Numbered by position, so case 3 becomes "case-3" and cannot collide with another member.
    member["$id"] = "case-" + std::to_string(i);
    // An empty component is enough: its presence is what makes the mod take the entity into the
    // party, as the log line "found 4 party entities via PartyMember" shows for the realistic
    // party.
    member["PartyMember"] = Json::object();
    fixture["entities"].push_back(member);
    // The parsed array is a temporary, kept alive for the loop because it is the range expression
    // itself. Selecting a part of it in this same expression could leave the loop with a dangling
    // reference.
    for (auto& extra : Json::parse(cases[i].extras)) fixture["entities"].push_back(extra);
  }
  std::vector<std::string> lines;
  Json doc = export_with(write_fixture(root(), "members", fixture), &lines);
  // The mod's own count has to match the table. A member whose failing reads made the mod drop it
  // would make this number too small.
  EXPECT_EQ(SeSim::count(lines, "json=true (" + std::to_string(cases.size()) + " members)"), 1);
  // Needed before the loop: cases and members are paired by index, so a single lost member would
  // compare the later cases with the wrong records and bury the real failure.
  ASSERT_EQ(doc["party"]["members"].size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Some expected values come from several entries. In the item case, gold is 100 + 50 in one
    // stack plus 50 in another, 200 in all; a stack of 2, an unreadable entry and 3 gives quantity
    // 5; a stack of 0 is written as 1. In the resource case level 2 slots are listed twice, 0 of 2
    // and then 1 of 1, and the later entry stands. In the resistance case element 15 belongs to
    // damage type 14, which has no name in the mod's table, so it becomes "DamageType14".
    check(doc["party"]["members"][i], cases[i].expects, cases[i].name);
  }
  // The member of whom nothing can be read: the entity's text form, a name, a level, a state.
  const Json& unreadable = doc["party"]["members"][0];
  // With the Uuid component failing, the mod falls back to the entity's printed form. Only the
  // beginning is compared, because the rest identifies the particular entity.
  EXPECT_EQ(unreadable["uuid"].get<std::string>().rfind("Entity (", 0), 0u);
  // The exact number of keys is checked so that a failing source cannot leave behind a default,
  // such as a zero or an empty list, that a reader would take for a real value. The dump in the
  // message shows which key is extra.
  EXPECT_EQ(unreadable.size(), 4u) << unreadable.dump();
  // empty() is true for both {} and [], so this does not depend on how an empty table is written;
  // the "no party at all" case shows the environment coming out as [].
  EXPECT_TRUE(unreadable["state"].empty());
  // The first member has no level name; the camp tag and the combat group speak for the party.
  EXPECT_EQ(nlohmann::json::parse(doc["environment"].dump()),
            nlohmann::json::parse(R"({"inCamp": true, "inCombat": true})"));
  // Without any source the two keys are left out altogether, so a reader can tell "not known" from
  // a total of 0 or an empty list.
  EXPECT_FALSE(doc.contains("campSupplies"));
  EXPECT_FALSE(doc.contains("approvals"));
}

// An item's rarity is the game's grade number (ItemDataRarity), written as the web app's word for
// the grades it has words for and as the number otherwise.
TEST_F(ModDocumentTest, RarityByTheGamesGrades) {
  // A row's index serves three purposes: the slot in the bag, the number in the item's id and the
  // place in the written list. Grades with a word (0, 2, 3, 4, 5) must come out as text, and 1, 6,
  // 7 and 9 as numbers.
  const struct {
    Json rarity;  // Value.Rarity as the game holds it; null: the component has no such value
    // Compared with its JSON type, so the number 1 and the text "1" are not equal. Empty means the
    // written item must have no "rarity" key at all.
    std::optional<Json> written;
  } cases[] = {
      {0, "Common"},    {1, 1}, {2, "Uncommon"}, {3, "Rare"}, {4, "VeryRare"},
      {5, "Legendary"}, {6, 6}, {7, 7},          {9, 9},      {nullptr, std::nullopt},
  };
  Json items = Json::array();
  Json entities = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string id = "item-" + std::to_string(i);
    // The braces begin with a number, so they form an array and not an object: [0, {"Item":
    // {"$entity": "item-0"}}], which is one key and value of a "$map".
    items.push_back({static_cast<int>(i), {{"Item", {{"$entity", id}}}}});
    // The component always holds a Value, so the last row tests a component without a rarity and
    // not an item without the component.
    Json value = {{"Value", 10}};
    if (!cases[i].rarity.is_null()) value["Rarity"] = cases[i].rarity;
    entities.push_back({{"$id", id}, {"Data", {{"StatsId", id}}}, {"Value", value}});
  }
  // The items were added before the bag that holds them, and the bag before its owner. The order
  // is free, since handles refer to ids; the member cases define theirs the other way round.
  entities.push_back({{"$id", "bag"},
                      {"InventoryData", {{"Type", {{"$enum", "Main"}}}}},
                      {"InventoryContainer", {{"Items", {{"$map", items}}}}}});
  // The only entity with PartyMember, hence members[0] below. The extra pair of braces around the
  // handle makes "Inventories" an array with one element; without it the value would be a single
  // handle object.
  entities.push_back({{"$id", "m"},
                      {"PartyMember", Json::object()},
                      {"InventoryOwner", {{"Inventories", {{{"$entity", "bag"}}}}}}});
  Json doc = export_with(write_fixture(root(), "rarity", Json{{"entities", entities}}));
  const Json& written = doc["party"]["members"][0]["items"];
  // Stops the test before the rows are matched by index. An item dropped because of its grade
  // would otherwise shift the ones after it.
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].written) {
      // The null default turns a missing key into a readable mismatch instead of an exception.
      EXPECT_EQ(written[i].value("rarity", Json()), *cases[i].written) << cases[i].rarity;
    } else {
      EXPECT_FALSE(written[i].contains("rarity")) << written[i].dump();
    }
  }
}

// Two player characters, the second controlled here; two companions outside the party.
const char* const APPROVAL_PARTY = R"([
  {"$id": "p1", "PartyMember": {}, "Player": {}, "CustomName": {"Name": "One"},
   "Uuid": {"EntityUuid": "0e7c3b1a-5d2f-4a6b-9c8e-1f2a3b4c5d61"}},
  {"$id": "p2", "PartyMember": {}, "Player": {}, "ClientControl": {}, "CustomName": {"Name": "Two"},
   "Uuid": {"EntityUuid": "0e7c3b1a-5d2f-4a6b-9c8e-1f2a3b4c5d62"}},
  {"$id": "c1", "IsCharacter": {}, "CustomName": {"Name": "Karlach"},
   "Uuid": {"EntityUuid": "0e7c3b1a-5d2f-4a6b-9c8e-1f2a3b4c5d63"},
   "ApprovalRatings": {"Ratings": {"$map": [[{"$entity": "p1"}, 5], [{"$entity": "p2"}, 60]]}}},
  {"$id": "c2", "IsCharacter": {}, "CustomName": {"Name": "Gale"},
   "Uuid": {"EntityUuid": "0e7c3b1a-5d2f-4a6b-9c8e-1f2a3b4c5d64"},
   "ApprovalRatings": {"Ratings": {"$map": [[{"$entity": "p1"}, 7]]}}}
])";

TEST_F(ModDocumentTest, PartyLevelCases) {
  struct Case {
    std::string name;
    std::string fixture;  // entities only, or a fixture name
    // Parts of log lines, each expected exactly once. An empty list means the log of that case is
    // not looked at.
    std::vector<std::string> lines;
    // Pointers from the root of the document, unlike those of MemberCase.
    std::vector<Expect> expects;
  };
  // The two approval cases use the same party. With the second character controlled here, only
  // Karlach has rated her, with 60, so Gale is left out. Removing "ClientControl" makes the first
  // character count, giving 5 and 7. The pattern takes the comma and space with it so that the
  // text remains valid JSON; if it no longer matched, the second case would still yield 60 and
  // fail.
  const std::vector<Case> cases = {
      {"no party at all",
       R"([{"$id": "npc", "IsCharacter": {}, "CustomName": {"Name": "Npc"}}, {"$id": "rock", "IsItem": {}}])",
       {"[DivodAvuvuviv] found 0 party entities via none",
        "[DivodAvuvuviv] wrote divod-avuvuviv.json=true (0 members)"},
       {{"/party", J(R"({"members": []})")},
        {"/environment", Json::array()},
        {"/approvals", std::nullopt},
        {"/campSupplies", std::nullopt},
        {"/meta/mods", Json::array()}}},
      {"players found by the Player filter",
       R"([{"$id": "p1", "IsCharacter": {}, "Player": {}, "CustomName": {"Name": "One"}},
           {"$id": "npc", "IsCharacter": {}, "CustomName": {"Name": "Npc"}},
           {"$id": "p2", "IsCharacter": {}, "Player": {}, "CustomName": {"Name": "Two"}}])",
       {"[DivodAvuvuviv] found 2 party entities via Player-filter"},
       {{"/party/members/0/name", "One"},
        {"/party/members/1/name", "Two"},
        {"/party/members/2", std::nullopt}}},
      {"approvals of the player's character this client controls; a companion who rates only "
       "another character is left out",
       APPROVAL_PARTY,
       {},
       {{"/approvals", J(R"([{"companion": "Karlach", "approval": 60}])")}}},
      {"approvals of the first player's character when this client controls none",
       std::regex_replace(APPROVAL_PARTY, std::regex(R"("ClientControl": \{\}, )"), ""),
       {},
       {{"/approvals", J(R"([{"companion": "Karlach", "approval": 5},
                             {"companion": "Gale", "approval": 7}])")}}},
      {"camp total without supply entities, approvals without entries",
       R"([{"$id": "m", "PartyMember": {}, "CustomName": {"Name": "M"},
            "ApprovalRatings": {"Ratings": {"$map": []}}},
           {"$id": "camp", "CampTotalSupplies": {"Amount": 12}}])",
       {},
       {{"/campSupplies", J(R"({"total": 12})")}, {"/approvals", std::nullopt}}},
      {"the realistic party with a member of whom nothing can be read",
       "party-unreadable",
       {"[DivodAvuvuviv] found 5 party entities via PartyMember",
        "[DivodAvuvuviv]   Unknown  L1 ?  HP nil/nil  spells=0 items=0 gold=0",
        "[DivodAvuvuviv] wrote divod-avuvuviv.json=true (5 members)"},
       {{"/party/gold", 275},
        {"/party/members/0/name", "Tav"},
        {"/party/members/3/name", "Raven"},
        {"/party/members/4/name", "Unknown"},
        {"/party/members/4/level", 1},
        {"/party/members/1/boosts/249/boost", "ProficiencyBonus"}}},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and an entity list is replaced below by the fixture
    // written from it.
    std::string fixture = c.fixture;
    // The first character tells a JSON array from a fixture name. A case therefore needs text that
    // is not empty and has nothing before the bracket, not even a space.
    if (fixture.front() == '[') {
      // The list is wrapped as the fixture's "entities" with no static data, stats or mod list
      // beside it. That is why the first case can expect "/meta/mods" to be an empty array.
      fixture = write_fixture(root(), "case", Json{{"entities", Json::parse(c.fixture)}});
    }
    std::vector<std::string> lines;
    Json doc = export_with(fixture, &lines);
    for (const auto& line : c.lines)
      EXPECT_EQ(SeSim::count(lines, line), 1) << c.name << ": " << line;
    check(doc, c.expects, c.name);
    EXPECT_EQ(sim_->escaped_errors(), 0) << c.name;
    sim_.reset();
    // Removes the document just checked. Otherwise a later case that wrote nothing would read this
    // one and report confusing differences, or even pass.
    fs::remove_all(default_se_dir());
  }
}

TEST_F(ModDocumentTest, CapturedAtFromTheGamesWallClock) {
  sim_ = std::make_unique<SeSim>(default_se_dir(), SeSim::Options());
  // The times are chosen for the calendar. 951782400 is 29 February 2000, a leap day in a century
  // year; 4107542399 is the last second of February 2100, which has 28 days. 1735689599.75 is a
  // quarter of a second before 2025 and must stay in 2024, so the fraction is dropped and not
  // rounded. The last three clocks raise an error, give NaN and give text.
  const struct {
    const char* clock;  // Ext.Timer.ClockEpoch
    // Empty when the clock gives no usable number; the key must then be missing, not null or a
    // made-up date.
    std::optional<std::string> captured_at;
  } cases[] = {
      {"function() return 0 end", "1970-01-01T00:00:00.000Z"},
      {"function() return 951782400 end", "2000-02-29T00:00:00.000Z"},
      {"function() return 1714557600 end", "2024-05-01T10:00:00.000Z"},
      {"function() return 1735689599.75 end", "2024-12-31T23:59:59.000Z"},
      {"function() return 4107542399 end", "2100-02-28T23:59:59.000Z"},
      {"function() error('no clock') end", std::nullopt},
      {"function() return 0/0 end", std::nullopt},
      {"function() return 'now' end", std::nullopt},
  };
  for (const auto& c : cases) {
    sim_->eval(std::string("Ext.Timer.ClockEpoch = ") + c.clock);
    sim_->type("!divod_avuvuviv");
    auto doc = sim_->document("divod-avuvuviv.json");
    // Asked of the failing clocks too: a capture without a time must still write its document, and
    // only the one key may be lost.
    ASSERT_TRUE(doc) << c.clock;
    if (c.captured_at) {
      // Neighbouring rows expect different times, so a document left over from the row before
      // fails here.
      EXPECT_EQ(doc->value("capturedAt", ""), *c.captured_at) << c.clock;
    } else {
      EXPECT_FALSE(doc->contains("capturedAt")) << c.clock;
    }
  }
}

TEST_F(ModDocumentTest, AnUnwritableValueWritesNothingUntilItIsGone) {
  // A stats entry whose icon comes as an engine object, which the game's writer refuses.
  const char* world = R"({"entities": [{"$id": "m", "PartyMember": {}, "CustomName": {"Name": "M"},
                                         "StatusContainer": {"Statuses": {"$map": [[{"$entity": "s"}, "ODD"]]}}}],
                          "stats": {"ODD": {"Icon": {"$class": "IconData", "Id": 1}}}})";
  // The bad value reaches the document indirectly: the member's status "ODD" leads to the stats
  // entry of that name, whose icon is the object. The member itself is otherwise readable.
  sim_ = std::make_unique<SeSim>(default_se_dir(), SeSim::Options().with_fixture(write_fixture(
                                                       root(), "bad", Json::parse(world))));
  auto lines = sim_->type("!divod_avuvuviv");
  EXPECT_EQ(SeSim::count(lines, "[DivodAvuvuviv] failed to stringify payload"), 1);
  // No line may contain the word, so the mod does not report success after a failure, not even in
  // the form "json=false".
  EXPECT_EQ(SeSim::count(lines, "wrote"), 0);
  // The folder is new to this test, so a document found here could only be a partial one from the
  // failed capture.
  EXPECT_FALSE(sim_->document("divod-avuvuviv.json"));

  // Removes the status list from the live entity without restarting. The stats entry with the bad
  // icon remains, which shows that it does harm only while something in the party refers to it.
  sim_->command("/del m /StatusContainer");
  // Uses the same command as before; the changed entity is the only difference between the two
  // captures.
  EXPECT_EQ(SeSim::count(sim_->type("!divod_avuvuviv"), "json=true (1 members)"), 1);
  auto doc = sim_->document("divod-avuvuviv.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["party"]["members"][0]["name"], "M");
  // With its component gone the key is left out altogether, not written as an empty list.
  EXPECT_FALSE((*doc)["party"]["members"][0].contains("statuses"));
}

}  // namespace
}  // namespace tallowmere::test
