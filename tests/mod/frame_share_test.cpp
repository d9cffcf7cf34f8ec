// The full export spread over frames in the game stand-in, with a late-game pack (every member
// carrying 400 more items) and a microsecond clock that moves on at every engine read: each frame
// gets its share and no more, the document written is the one an export in one frame writes, and
// an unchanged party is still not written again. Real timings are the benchmark's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mod/se_sim.h"
#include "support/sandbox.h"

namespace tallowmere::test {
namespace {

constexpr const char* FOUND = "found 4 party entities via PartyMember";
constexpr const char* SAVE_FULL = "sim: io save divod-avuvuviv.json";
constexpr const char* FULL_FILE = "divod-avuvuviv.json";
// The export's share of a frame, in reads when each read takes 1 µs.
constexpr long SHARE_READS = 700;

class FrameShareTest : public Sandbox {
 protected:
  SeSim& start(const fs::path& dir, std::vector<std::string> args, int carried_items = 400) {
    SeSim::Options options;
    args.insert(args.begin(), {"--carried-items", std::to_string(carried_items)});
    options.args = std::move(args);
    sims_.push_back(std::make_unique<SeSim>(dir, std::move(options)));
    return *sims_.back();
  }
  void TearDown() override {
    for (auto& sim : sims_) EXPECT_EQ(sim->escaped_errors(), 0);
    sims_.clear();
    Sandbox::TearDown();
  }

  static long reads(SeSim& sim) {
    auto r = sim.reply("/reads");
    return r.rfind("reads ", 0) == 0 ? std::stol(r.substr(6)) : -1;
  }

  // The document's text without its two times, which differ between any two exports.
  static std::string without_times(const std::string& text) {
    static const std::regex times(R"re("(capturedAt|mono)": [^,\n]*)re");
    return std::regex_replace(text, times, "\"$1\": _");
  }

  std::vector<std::unique_ptr<SeSim>> sims_;
};

// Frame by frame until the full document is written: the reads each frame made.
std::vector<long> frames_until_written(SeSim& sim, long (*reads)(SeSim&), int limit) {
  std::vector<long> per_frame;
  long before = reads(sim);
  for (int f = 0; f < limit; ++f) {
    auto lines = sim.step(1, "0.016");
    long now = reads(sim);
    per_frame.push_back(now - before);
    before = now;
    if (SeSim::count(lines, SAVE_FULL) > 0) return per_frame;
  }
  ADD_FAILURE() << "no document written in " << limit << " frames";
  return per_frame;
}

TEST_F(FrameShareTest, AnExportOverManyFramesWritesWhatOneFrameWritesAndEachFrameKeepsItsShare) {
  // Without the Tick event the export runs at once, its text written by one Stringify. A party
  // that carries 1,200 items each makes a document of more than two megabytes, whose text is
  // joined in more than one round.
  constexpr int CARRIED = 1200;
  auto& whole = start(root() / "whole", {"--fault", "no-tick"}, CARRIED);
  ASSERT_EQ(SeSim::count(whole.type("!divod_avuvuviv"), SAVE_FULL), 1);
  auto one_frame = SeSim::read(whole.data_dir() / FULL_FILE);
  EXPECT_GT(one_frame.size(), 2u << 20);
  auto doc = whole.document(FULL_FILE);
  ASSERT_TRUE(doc);
  for (const auto& m : (*doc)["party"]["members"]) {
    EXPECT_GE(m["items"].size(), static_cast<std::size_t>(CARRIED)) << m["name"];
  }

  auto& spread = start(root() / "spread", {"--microsec-per-read", "1"}, CARRIED);
  spread.write_flag(R"({"fullMs":1000})");
  auto per_frame = frames_until_written(spread, reads, 1000);
  ASSERT_GE(per_frame.size(), 60u) << "tens of thousands of reads at 700 a frame";
  long total = 0;
  for (long r : per_frame) total += r;
  EXPECT_LE(static_cast<long>(per_frame.size()), total / SHARE_READS + 1)
      << "every frame but the last uses its whole share";
  // Every frame but the last stops at the first pause after its share: past the 700 by one item's
  // reads, or by a member's inventory slots, taken at once (a read each) before its items are read.
  for (std::size_t f = 0; f + 1 < per_frame.size(); ++f) {
    EXPECT_GE(per_frame[f], SHARE_READS) << "frame " << f;
    EXPECT_LE(per_frame[f], SHARE_READS + CARRIED + 100) << "frame " << f;
  }
  auto spread_text = without_times(SeSim::read(spread.data_dir() / FULL_FILE));
  auto whole_text = without_times(one_frame);
  auto differ =
      std::mismatch(spread_text.begin(), spread_text.end(), whole_text.begin(), whole_text.end());
  EXPECT_TRUE(spread_text == whole_text)
      << "first difference at byte " << (differ.first - spread_text.begin()) << ": "
      << std::string(differ.first, spread_text.end()).substr(0, 80) << " | "
      << std::string(differ.second, whole_text.end()).substr(0, 80);
  EXPECT_NE(without_times(one_frame), one_frame) << "the times were found and blanked";
}

// What follows the export's share in its frame comes out of it: a live export due in the frame,
// and an inventory's slot numbers, taken at once, are each kept free as much as they took the last
// time. So once the first export has shown what they take, no frame goes past its share by more
// than the reads of the step that crosses it.
TEST_F(FrameShareTest, AFrameKeepsRoomForALiveExportAndForWhatCannotPause) {
  // The most reads the fixture's party takes between two pauses.
  constexpr long STEP_READS = 100;
  auto& sim = start(root(), {"--microsec-per-read", "1"});
  sim.write_flag(R"({"fullMs":1000,"liveMs":250})");
  frames_until_written(sim, reads, 400);
  long worst = 0;
  int shared_with_live = 0;
  long before = reads(sim);
  for (int f = 0; f < 180; ++f) {
    // A member's hit points change at every frame, so that every live export writes.
    sim.command("/set shadowheart /Health/Hp " + std::to_string(10 + f % 5));
    auto lines = sim.step(1, "0.016");
    const long now = reads(sim);
    const long frame = now - before;
    before = now;
    worst = std::max(worst, frame);
    if (frame > SHARE_READS / 2 && SeSim::count(lines, "sim: io save party-live.json") > 0) {
      ++shared_with_live;
    }
  }
  EXPECT_GE(shared_with_live, 3) << "live exports in frames of a full export";
  EXPECT_LE(worst, SHARE_READS + STEP_READS);
}

// The items of every member as the document lists them: name, UUID and quantity, in order.
std::vector<std::string> items_of(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& m : doc["party"]["members"]) {
    for (const auto& item : m["items"]) {
      out.push_back(m["name"].get<std::string>() + ": " + item["name"].dump() + " " +
                    item["uuid"].dump() + " x" + item["quantity"].dump());
    }
  }
  return out;
}

// The game changes between every two frames of an export, which leaves every engine object but
// the entities stale at each pause: no item is lost, those inside a container (read after it, by
// way of its own inventory) included. An export that held an inventory's slot map, or a bag's
// inventories, across a pause would find them stale and leave their items out.
TEST_F(FrameShareTest, AChangeAtEveryPauseLosesNoItemNorWhatAContainerHolds) {
  auto& whole = start(root() / "whole", {"--fault", "no-tick"});
  ASSERT_EQ(SeSim::count(whole.type("!divod_avuvuviv"), SAVE_FULL), 1);
  auto whole_doc = whole.document(FULL_FILE);
  ASSERT_TRUE(whole_doc);
  auto expected = items_of(*whole_doc);
  const std::vector<std::string> pouch = {
      "Tav: \"Pouch\" \"4c0b5e9d-2a71-4f3e-9b8d-1e6a7c5d3f20\" x1",
      "Tav: \"Agate\" \"9e3f1a7c-5b20-4d8e-a6f1-3c2b7d9e0a14\" x2",
      "Tav: \"Crypt Key\" \"2d7c9e4b-1f63-4a5e-8c0d-6b1f9a3e7c52\" x1",
  };
  ASSERT_NE(std::search(expected.begin(), expected.end(), pouch.begin(), pouch.end()),
            expected.end())
      << "the pouch, then what it holds";

  auto& spread = start(root() / "spread", {"--microsec-per-read", "1"});
  spread.write_flag(R"({"fullMs":1000})");
  int frames = 0;
  bool written = false;
  for (; frames < 400 && !written; ++frames) {
    written = SeSim::count(spread.step(1, "0.016"), SAVE_FULL) > 0;
    spread.command("/set shadowheart /Health/Hp " + std::to_string(10 + frames % 2));
  }
  ASSERT_TRUE(written);
  EXPECT_GE(frames, 20) << "the export was spread over many frames";
  auto doc = spread.document(FULL_FILE);
  ASSERT_TRUE(doc);
  EXPECT_EQ(items_of(*doc), expected);
}

// The change rule holds across frames: an unchanged party is not written again, a change made
// while an export is under way is written by that export or the next, and a player's request
// during an automatic export joins it and writes.
TEST_F(FrameShareTest, SpreadExportsWriteOnlyOnChangeAndTheConsoleJoinsARunningOne) {
  auto& sim = start(root(), {"--microsec-per-read", "1"});
  sim.write_flag(R"({"fullMs":1000})");
  frames_until_written(sim, reads, 400);

  // Unchanged: the following exports (one a second, each over many frames) write nothing.
  auto quiet = sim.step(200, "0.016");
  EXPECT_GE(SeSim::count(quiet, FOUND), 2);
  EXPECT_EQ(SeSim::count(quiet, SAVE_FULL), 0);

  // The player asks while an automatic export runs: no second export starts, and this one writes.
  std::vector<std::string> lines;
  for (int f = 0; f < 200 && SeSim::count(lines, FOUND) == 0; ++f) {
    auto frame = sim.step(1, "0.016");
    lines.insert(lines.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(SeSim::count(lines, FOUND), 1);
  auto typed = sim.type("!divod_avuvuviv");
  EXPECT_EQ(SeSim::count(typed, FOUND), 0) << "joined the running export";
  EXPECT_EQ(SeSim::count(typed, SAVE_FULL), 0) << "a share of a frame is not the whole export";
  auto rest = sim.step(120, "0.016");
  EXPECT_EQ(SeSim::count(rest, SAVE_FULL), 1);
  EXPECT_EQ(SeSim::count(rest, "wrote divod-avuvuviv.json=true (4 members)"), 1);

  // A change between two frames of a running export, which leaves every engine object but the
  // entities stale: written once, whole, then quiet again. An export that held another object
  // across the frames would write a half-read party, and then the whole one again.
  lines.clear();
  for (int f = 0; f < 200 && SeSim::count(lines, FOUND) == 0; ++f) {
    auto frame = sim.step(1, "0.016");
    lines.insert(lines.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(SeSim::count(sim.step(5, "0.016"), SAVE_FULL), 0) << "the export is under way";
  sim.command("/set shadowheart /Health/Hp 12");
  auto changed = sim.step(200, "0.016");
  EXPECT_EQ(SeSim::count(changed, SAVE_FULL), 1);
  auto doc = sim.document(FULL_FILE);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["party"]["members"][2]["currentHp"], 12);
  for (const auto& m : (*doc)["party"]["members"]) {
    EXPECT_GE(m["items"].size(), 400u) << m["name"];
  }
  EXPECT_EQ(SeSim::count(sim.step(200, "0.016"), SAVE_FULL), 0);
}

}  // namespace
}  // namespace tallowmere::test
