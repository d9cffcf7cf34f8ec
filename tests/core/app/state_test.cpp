/*
 * Checks the status record held by AppState: its JSON form, the changes made through update_status
 * and set_phase, and who is told of them. The sink given to the constructor receives an event when
 * an update asks for one with Emit::Yes or when emit_status is called, while a separate listener
 * hears of phase changes. The tests collect what sink and listener receive and compare it with the
 * stored record, in one case with four threads writing at once.
 */
#include "core/app/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallowmere {
namespace {

// The dumped text is compared, so the order of the keys counts, and a value that is not set must
// appear as null instead of being left out.
TEST(StatusTest, EventCarriesAllTenKeysInOrder) {
  StatusSnapshot s;
  EXPECT_EQ(to_json(s).dump(),
            R"({"gameDetected":false,"seDir":null,"gameBinDir":null,"snapshotFilePresent":false,)"
            R"("sessionPhase":"idle","lastSeq":null,"lastSyncAt":null,"lastError":null,)"
            R"("injectorStatus":"","injectorMessage":null})");
  // This is 2^64 - 1, the largest unsigned 64-bit value; passing through a double or a signed
  // number would change it.
  s.last_seq = 18446744073709551615ull;
  EXPECT_EQ(to_json(s)["lastSeq"].dump(), "18446744073709551615");
}

TEST(StatusTest, SetPhaseMirrorsNameAndClearsErrorOnlyWhenLive) {
  std::vector<std::string> events;
  AppState state(Config{}, [&](const std::string& name, const Json&) { events.push_back(name); });
  state.update_status(Emit::No, [](StatusSnapshot& s) { s.last_error = "old"; });
  state.set_phase(SessionPhase::Paused);
  EXPECT_EQ(state.status().session_phase, "paused");
  EXPECT_EQ(state.status().last_error, "old");
  state.set_phase(SessionPhase::Idle);
  EXPECT_EQ(state.status().last_error, "old");
  state.set_phase(SessionPhase::Live);
  EXPECT_EQ(state.phase(), SessionPhase::Live);
  EXPECT_EQ(state.status().session_phase, "live");
  EXPECT_FALSE(state.status().last_error);
  EXPECT_TRUE(events.empty()) << "set_phase emits nothing";
  state.update_status(Emit::Yes, [](StatusSnapshot& s) { s.injector_status = "connected"; });
  EXPECT_EQ(events, std::vector<std::string>{"sync://status"});
}

TEST(StatusTest, PhaseListenerHearsEachChangeAfterItIsStored) {
  AppState state(Config{}, nullptr);
  std::vector<std::pair<SessionPhase, std::string>> heard;
  // The listener reads the state from inside set_phase, so both forms of the phase must be stored
  // before the call, and no lock may be held that blocks these getters.
  state.set_phase_listener(
      [&] { heard.emplace_back(state.phase(), state.status().session_phase); });
  state.set_phase(SessionPhase::Live);
  state.set_phase(SessionPhase::Paused);
  state.set_phase_listener(nullptr);
  state.set_phase(SessionPhase::Idle);
  EXPECT_EQ(heard, (std::vector<std::pair<SessionPhase, std::string>>{
                       {SessionPhase::Live, "live"}, {SessionPhase::Paused, "paused"}}));
}

TEST(StatusTest, UpdateReturnsTheChangedRecordAndEmitsItOnlyWhenAsked) {
  const std::pair<Emit, std::size_t> cases[] = {{Emit::No, 0}, {Emit::Yes, 1}};
  for (const auto& [emit, emitted] : cases) {
    SCOPED_TRACE(emitted);
    std::vector<Json> payloads;
    AppState state(Config{}, [&](const std::string&, const Json& p) { payloads.push_back(p); });
    // Set beforehand and without an event, so that the returned copy can show a field the second
    // update did not touch.
    state.update_status(Emit::No, [](StatusSnapshot& s) { s.last_seq = 3; });
    StatusSnapshot copy =
        state.update_status(emit, [](StatusSnapshot& s) { s.injector_status = "connected"; });
    EXPECT_EQ(copy.last_seq, 3u) << "the whole record, not only the changed field";
    EXPECT_EQ(copy.injector_status, "connected");
    EXPECT_EQ(copy, state.status());
    ASSERT_EQ(payloads.size(), emitted);
    if (emitted != 0) {
      EXPECT_EQ(payloads[0], to_json(copy));
    }
  }
}

TEST(StatusTest, EventsArriveInTheOrderOfTheChanges) {
  std::mutex m;
  std::vector<int> seen;
  AppState state(Config{}, [&](const std::string&, const Json& payload) {
    std::lock_guard lock(m);
    seen.push_back(std::stoi(payload["injectorStatus"].get<std::string>()));
  });
  // The number is taken inside the update callback, so it follows the order in which changes are
  // applied; the writers make 4 * 2000 = 8000 of them. The repeats from emit_status give equal
  // neighbours, which is_sorted accepts.
  std::atomic<int> counter{0};
  auto writer = [&] {
    for (int i = 0; i < 2000; ++i) {
      state.update_status(
          Emit::Yes, [&](StatusSnapshot& s) { s.injector_status = std::to_string(++counter); });
      if (i % 7 == 0) state.emit_status();
    }
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back(writer);
  for (auto& w : writers) w.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "an older record after a newer one";
  EXPECT_EQ(seen.back(), 8000) << "the newest record goes out";
}

TEST(StatusTest, FailingSinkIsIgnored) {
  AppState state(Config{},
                 [](const std::string&, const Json&) { throw std::runtime_error("gone"); });
  // A sink's exception must not reach the caller, and the change it was told about stays stored.
  EXPECT_NO_THROW(
      state.update_status(Emit::Yes, [](StatusSnapshot& s) { s.game_detected = true; }));
  EXPECT_TRUE(state.status().game_detected);
}

}  // namespace
}  // namespace tallowmere
