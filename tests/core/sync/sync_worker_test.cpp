#include "core/sync/sync_worker.h"

#include <gtest/gtest.h>

#include "support/agent.h"
#include "support/fake_http.h"

namespace tallowmere {
namespace {

using platform::ProcessInfo;

class SyncWorkerTest : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    worker_ = make_sync_worker(app_, ProcessTable([this] { return processes_; }));
  }
  void cycle() { sync_cycle(worker_, app_, stop_.get_token()); }
  void live() { state().set_phase(SessionPhase::Live); }
  fs::path snapshot() const { return se_dir() / "divod-avuvuviv.json"; }
  std::size_t uploads() { return web_.requests("/api/ingest").size(); }

  std::vector<ProcessInfo> processes_;
  SyncWorker worker_;
  std::stop_source stop_;
};

TEST_F(SyncWorkerTest, PublishesDiscoveryAndEmitsEveryCycle) {
  processes_ = {{"bash", "/bin/bash"}, {"bg3_dx11.exe", fs::path("/games/bg3/bin/bg3_dx11.exe")}};
  cycle();
  ASSERT_EQ(event_count(), 1u);
  Json s = last_event();
  EXPECT_EQ(s["gameDetected"], true);
  EXPECT_EQ(s["gameBinDir"], "/games/bg3/bin");
  EXPECT_EQ(s["seDir"], se_dir().string());
  EXPECT_EQ(s["snapshotFilePresent"], false);

  fs::create_directory(snapshot());
  cycle();
  EXPECT_EQ(last_event()["snapshotFilePresent"], false) << "a folder is not the snapshot";
  fs::remove(snapshot());
  fs::create_symlink(se_dir() / "elsewhere.json", snapshot());
  spit(se_dir() / "elsewhere.json", "{}");
  cycle();
  EXPECT_EQ(last_event()["snapshotFilePresent"], false) << "nor is a symbolic link";
  fs::remove(snapshot());
  spit(snapshot(), "{}");
  processes_.clear();
  cycle();
  EXPECT_EQ(last_event()["snapshotFilePresent"], true);
  EXPECT_EQ(last_event()["gameDetected"], false);
  EXPECT_TRUE(last_event()["gameBinDir"].is_null());
  EXPECT_EQ(uploads(), 0u) << "idle uploads nothing";
}

TEST_F(SyncWorkerTest, UploadsEachNewVersionOnce) {
  live();
  write_versioned(snapshot(), R"({"party":[1]})");
  cycle();
  ASSERT_EQ(uploads(), 1u);
  auto r = web_.requests("/api/ingest")[0];
  EXPECT_EQ(r.body, R"({"party":[1]})");
  EXPECT_EQ(r.headers["content-encoding"], "gzip");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["x-sync-code"], "code-123");
  EXPECT_EQ(last_event()["lastSeq"], 1);
  EXPECT_EQ(last_event()["lastSyncAt"], "2026-12-15T10:00:01Z");
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(sleeps, std::vector<Millis>{SNAPSHOT_SETTLE}) << "reads 400 ms after seeing it";

  cycle();
  EXPECT_EQ(uploads(), 1u) << "unchanged last-write time";
  write_versioned(snapshot(), R"({"party":[1]})");
  Json before = last_event();
  cycle();
  EXPECT_EQ(uploads(), 1u) << "same bytes, new time";
  EXPECT_EQ(last_event(), before);

  write_versioned(snapshot(), R"({"party":[2]})");
  cycle();
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(last_event()["lastSeq"], 2);
}

TEST_F(SyncWorkerTest, FailedUploadsReportAndWaitForNextWrite) {
  live();
  struct Case {
    test::Answer answer;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {{401, "no"}, 1, "sync code rejected — check it and restart the session"},
      {{422, "bad party"}, 1, "snapshot rejected: 422 Unprocessable Entity: bad party"},
      {{200, R"({"seq":7})"}, 1, "upload failed: "},
      {{503, "busy"}, 4, "upload failed: 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    web_.script("/api/ingest", std::vector<test::Answer>(c.requests, c.answer));
    std::size_t before = uploads();
    write_versioned(snapshot(), "{\"v\":" + std::to_string(before) + "}");
    cycle();
    EXPECT_EQ(uploads(), before + c.requests);
    EXPECT_EQ(last_event()["lastError"].get<std::string>().rfind(c.error, 0), 0u)
        << last_event()["lastError"];
    EXPECT_EQ(state().phase(), SessionPhase::Live);
    cycle();
    EXPECT_EQ(uploads(), before + c.requests) << "not retried until written again";
  }
  // The same bytes written again go out again, since only accepted digests are remembered.
  write_versioned(snapshot(), slurp(snapshot()));
  cycle();
  EXPECT_TRUE(last_event()["lastError"].is_null());
  EXPECT_FALSE(last_event()["lastSeq"].is_null());
}

TEST_F(SyncWorkerTest, EmptyFileWaitsForNewWrite) {
  live();
  write_versioned(snapshot(), "");
  cycle();
  spit(snapshot(), "");
  cycle();
  EXPECT_EQ(uploads(), 0u);
  write_versioned(snapshot(), "{}");
  cycle();
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(SyncWorkerTest, VanishedFolderIsReportedUntilNextUpload) {
  live();
  fs::rename(se_dir(), root() / "away");
  cycle();
  Json s = last_event();
  EXPECT_TRUE(s["seDir"].is_null());
  EXPECT_EQ(s["snapshotFilePresent"], false);
  EXPECT_EQ(s["lastError"], "Script Extender folder disappeared");
  EXPECT_EQ(state().phase(), SessionPhase::Live);

  fs::rename(root() / "away", se_dir());
  cycle();
  EXPECT_EQ(last_event()["lastError"], "Script Extender folder disappeared") << "stays";
  write_versioned(snapshot(), "{}");
  cycle();
  EXPECT_TRUE(last_event()["lastError"].is_null());

  state().set_phase(SessionPhase::Paused);
  fs::remove_all(se_dir());
  cycle();
  EXPECT_EQ(last_event()["lastError"], "Script Extender folder disappeared") << "paused too";
}

TEST_F(SyncWorkerTest, NewSessionUploadsUnchangedFileAgain) {
  live();
  write_versioned(snapshot(), "{}");
  cycle();
  state().set_phase(SessionPhase::Paused);
  cycle();
  live();
  cycle();
  EXPECT_EQ(uploads(), 1u) << "a pause keeps what was sent";
  state().set_phase(SessionPhase::Idle);
  cycle();
  live();
  cycle();
  EXPECT_EQ(uploads(), 2u) << "idle forgets it";
}

TEST_F(SyncWorkerTest, StopAndStartBetweenTwoCyclesIsANewSession) {
  live();
  write_versioned(snapshot(), "{}");
  cycle();
  state().set_phase(SessionPhase::Paused);
  live();
  cycle();
  EXPECT_EQ(uploads(), 1u) << "a pause keeps what was sent";
  state().set_phase(SessionPhase::Idle);
  live();
  cycle();
  EXPECT_EQ(uploads(), 2u) << "the new session sends the present snapshot";
}

TEST_F(SyncWorkerTest, FailedUploadIsTriedAgainEveryThirtySecondsWhileLive) {
  live();
  web_.script("/api/ingest", std::vector<test::Answer>(8, {503, "down"}));
  write_versioned(snapshot(), R"({"party":[]})");
  cycle();
  ASSERT_EQ(uploads(), 4u);
  clock_->advance(SNAPSHOT_RETRY_PAUSE - Millis(1));
  cycle();
  EXPECT_EQ(uploads(), 4u) << "not before 30 s have passed";
  clock_->advance(Millis(1));
  cycle();
  EXPECT_EQ(uploads(), 8u) << "the outage goes on";
  clock_->advance(SNAPSHOT_RETRY_PAUSE);
  cycle();
  EXPECT_EQ(uploads(), 9u);
  EXPECT_TRUE(last_event()["lastError"].is_null());
  EXPECT_EQ(last_event()["lastSeq"], 1);
  clock_->advance(SNAPSHOT_RETRY_PAUSE);
  cycle();
  EXPECT_EQ(uploads(), 9u) << "accepted: nothing more to send";

  // A refused snapshot is not an outage: it waits for a new version.
  web_.script("/api/ingest", {{422, "bad"}});
  write_versioned(snapshot(), R"({"party":[1]})");
  cycle();
  clock_->advance(SNAPSHOT_RETRY_PAUSE);
  cycle();
  EXPECT_EQ(uploads(), 10u);
  // Neither is a failure once the session is paused.
  web_.script("/api/ingest", std::vector<test::Answer>(4, {503, "down"}));
  write_versioned(snapshot(), R"({"party":[2]})");
  cycle();
  state().set_phase(SessionPhase::Paused);
  clock_->advance(SNAPSHOT_RETRY_PAUSE);
  cycle();
  EXPECT_EQ(uploads(), 14u);
}

TEST_F(SyncWorkerTest, UploadsCarryNoExpectHeaderAndErrorsNoPassword) {
  live();
  // Incompressible, so that the gzip body stays above the size at which curl would ask the
  // server to confirm before sending it.
  std::string noise;
  std::uint32_t x = 1;
  while (noise.size() < 3 * MiB) {
    x = x * 1664525u + 1013904223u;
    noise += "0123456789abcdef"[x >> 28];
  }
  write_versioned(snapshot(), R"({"noise":")" + noise + R"("})");
  cycle();
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(web_.requests("/api/ingest")[0].headers.count("expect"), 0u);

  set_config([](Config& c) { c.api_base = "http://player:hunter2@127.0.0.1:1"; });
  write_versioned(snapshot(), "{}");
  cycle();
  std::string error = last_event()["lastError"].get<std::string>();
  EXPECT_EQ(error.rfind(
                "upload failed: error sending request for url (http://127.0.0.1:1/api/ingest)", 0),
            0u)
      << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  EXPECT_EQ(error.find("player"), std::string::npos);
}

TEST_F(SyncWorkerTest, RefreshesFlagEveryThirtiethCycle) {
  set_config([](Config& c) { c.sync_preset = "turbo"; });
  live();
  for (int i = 1; i < 30; ++i) cycle();
  EXPECT_FALSE(fs::exists(se_dir() / "live-sync.flag"));
  cycle();
  EXPECT_NE(slurp(se_dir() / "live-sync.flag").find("\"liveMs\":1000,"), std::string::npos);
}

TEST_F(SyncWorkerTest, KeepsOneClientFromTheApplicationForEveryUpload) {
  test::FakeHttp http(HttpResponse{200, R"({"seq":9,"capturedAt":"2026-12-15T11:00:00Z"})"});
  app_.http_factory = http.factory();
  worker_ = make_sync_worker(app_, ProcessTable([this] { return processes_; }));
  live();
  for (int version = 1; version <= 3; ++version) {
    write_versioned(snapshot(), "{\"v\":" + std::to_string(version) + "}");
    cycle();
  }
  EXPECT_EQ(http.clients_made(), 1);
  auto requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.client, 1);
    EXPECT_EQ(r.url, web_.base() + "/api/ingest");
  }
  EXPECT_EQ(last_event()["lastSeq"], 9);
  EXPECT_EQ(uploads(), 0u) << "every request went to the application's client";
}

TEST_F(SyncWorkerTest, LoopPausesTwoSecondsBeforeEachCycle) {
  std::stop_source stop;
  std::jthread loop([&] { run_sync_worker(app_, stop.get_token()); });
  while (event_count() < 3) std::this_thread::yield();
  stop.request_stop();
  loop.join();
  auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (auto d : sleeps) EXPECT_EQ(d, SYNC_CYCLE_PAUSE);
}

// The first cycle comes before the first pause, so the window sees discovery's results at once.
TEST_F(SyncWorkerTest, LoopRunsTheFirstCycleBeforeItsFirstPause) {
  // Ends the loop at its first pause, as a stop request there would.
  class EndAtFirstPause final : public Clock {
   public:
    MonoTime now() override { return {}; }
    bool sleep_for(Millis d, std::stop_token) override {
      sleeps.push_back(d);
      return false;
    }
    std::vector<Millis> sleeps;
  };
  auto clock = std::make_shared<EndAtFirstPause>();
  AppHandle app = app_;
  app.clock = clock;
  std::stop_source stop;
  run_sync_worker(app, stop.get_token());
  EXPECT_EQ(event_count(), 1u);
  EXPECT_EQ(last_event()["snapshotFilePresent"], false);
  EXPECT_EQ(clock->sleeps, std::vector<Millis>{SYNC_CYCLE_PAUSE});
}

}  // namespace
}  // namespace tallowmere
