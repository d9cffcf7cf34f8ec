#include "core/sync/sync_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/agent.h"
#include "support/fake_http.h"

namespace tallowmere {
namespace {

using platform::ProcessInfo;
using namespace std::chrono_literals;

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
  EXPECT_EQ(sleeps, std::vector<Millis>{SNAPSHOT_QUIET})
      << "reads once the file has held still for a quiet period";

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
  // The first cycle comes before the first pause: four cycles have three pauses between them.
  while (event_count() < 4) std::this_thread::yield();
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

// The game truncates the file and then writes it: the worker reads only once the file has held
// still for a quiet period, and never uploads what it saw half way.
TEST_F(SyncWorkerTest, ReadsOnlyOnceTheWritingHasStopped) {
  const std::string whole = R"({"party":[{"name":"Shadowheart","hp":[31,31]}]})";
  // Each pause of the worker lets the stand-in game write on: the first half, then the rest.
  class WritingGame final : public Clock {
   public:
    WritingGame(fs::path path, std::vector<std::string> steps)
        : path_(std::move(path)), steps_(std::move(steps)) {}
    MonoTime now() override { return {}; }
    bool sleep_for(Millis d, std::stop_token) override {
      sleeps.push_back(d);
      if (!steps_.empty()) {
        std::ofstream(path_, std::ios::binary | std::ios::app) << steps_.front();
        steps_.erase(steps_.begin());
      }
      return true;
    }
    std::vector<Millis> sleeps;

   private:
    fs::path path_;
    std::vector<std::string> steps_;
  };
  const std::size_t half = whole.size() / 2;
  auto game = std::make_shared<WritingGame>(
      snapshot(), std::vector<std::string>{whole.substr(half, 5), whole.substr(half + 5)});
  app_.clock = game;
  live();
  spit(snapshot(), whole.substr(0, half));  // truncated, and the first half written
  cycle();
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(web_.requests("/api/ingest")[0].body, whole);
  EXPECT_EQ(game->sleeps, std::vector<Millis>(3, SNAPSHOT_QUIET))
      << "two periods with writing, then one quiet";
}

// A file that never holds still is not read; once it does, the next look sends it.
TEST_F(SyncWorkerTest, FileThatKeepsChangingWaitsForItsNextLook) {
  class EndlessWriter final : public Clock {
   public:
    explicit EndlessWriter(fs::path path) : path_(std::move(path)) {}
    MonoTime now() override { return {}; }
    bool sleep_for(Millis, std::stop_token) override {
      if (writing) std::ofstream(path_, std::ios::binary | std::ios::app) << " ";
      ++sleeps;
      return true;
    }
    bool writing = true;
    int sleeps = 0;

   private:
    fs::path path_;
  };
  auto writer = std::make_shared<EndlessWriter>(snapshot());
  app_.clock = writer;
  live();
  spit(snapshot(), "{}");
  cycle();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(writer->sleeps, SNAPSHOT_SETTLE_LIMIT);
  writer->writing = false;
  snapshot_step(worker_, app_, stop_.get_token());
  ASSERT_EQ(uploads(), 1u) << "not remembered as seen while it was changing";
  EXPECT_EQ(web_.requests("/api/ingest")[0].body.substr(0, 2), "{}");
}

// Between two cycles only a live session looks, and a new upload is pushed to the page at once.
TEST_F(SyncWorkerTest, SnapshotStepChecksOnlyWhileLive) {
  cycle();
  write_versioned(snapshot(), R"({"v":1})");
  snapshot_step(worker_, app_, stop_.get_token());
  state().set_phase(SessionPhase::Paused);
  snapshot_step(worker_, app_, stop_.get_token());
  EXPECT_EQ(uploads(), 0u);
  const std::size_t events = event_count();
  live();
  snapshot_step(worker_, app_, stop_.get_token());
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(event_count(), events + 1);
  EXPECT_EQ(last_event()["lastSeq"], 1);
  snapshot_step(worker_, app_, stop_.get_token());
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(event_count(), events + 1) << "nothing new, no event";
}

// The loop over a real folder watch: with the next cycle an hour away, only the watch can bring
// the worker to a new snapshot.
TEST_F(SyncWorkerTest, LoopWakesWhenTheSnapshotChanges) {
  live();
  std::stop_source stop;
  std::jthread loop([&] { run_sync_worker(app_, stop.get_token(), std::chrono::hours(1)); });
  while (event_count() < 1) std::this_thread::yield();
  // The watch starts just after the first cycle; writes go on until one is seen.
  for (int version = 1; uploads() == 0 && version <= 50; ++version) {
    write_versioned(snapshot(), "{\"v\":" + std::to_string(version) + "}");
    web_.wait_for(1, "/api/ingest", std::chrono::milliseconds(200));
  }
  ASSERT_GE(uploads(), 1u);
  // The answer reaches the status and the page a moment after the request reached the web app.
  for (int i = 0; i < 500 && event_count() < 1 + uploads(); ++i) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(event_count(), 1u + uploads()) << "no second cycle: each upload's own event";
  EXPECT_EQ(last_event()["lastSeq"], uploads());
}

// With real time and a real watch: a stand-in game writes each version in two parts, a moment
// apart; every upload is one whole version.
TEST_F(SyncWorkerTest, LoopNeverSendsAHalfWrittenFile) {
  app_.clock = std::make_shared<SystemClock>();
  live();
  std::stop_source stop;
  std::jthread loop([&] { run_sync_worker(app_, stop.get_token(), std::chrono::hours(1)); });
  while (event_count() < 1) std::this_thread::yield();
  std::vector<std::string> versions;
  for (int v = 0; v < 5; ++v) {
    std::string doc =
        "{\"v\":" + std::to_string(v) + ",\"pad\":\"" + std::string(200'000, 'x') + "\"}";
    std::ofstream out(snapshot(), std::ios::binary | std::ios::trunc);
    out << doc.substr(0, doc.size() / 2) << std::flush;
    std::this_thread::sleep_for(30ms);
    out << doc.substr(doc.size() / 2) << std::flush;
    out.close();
    versions.push_back(std::move(doc));
    std::this_thread::sleep_for(300ms);
  }
  web_.wait_for(1, "/api/ingest");
  // The last version is sent in the end, whatever came before it.
  for (int i = 0;
       i < 100 && (uploads() == 0 || web_.requests("/api/ingest").back().body != versions.back());
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  stop.request_stop();
  loop.join();
  auto requests = web_.requests("/api/ingest");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_NE(std::find(versions.begin(), versions.end(), r.body), versions.end())
        << r.body.size() << " bytes: not one whole version";
  }
  EXPECT_EQ(requests.back().body, versions.back());
}

}  // namespace
}  // namespace tallowmere
