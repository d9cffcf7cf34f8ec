#include "core/sync/live_streamer.h"

#include <gtest/gtest.h>

#include "support/agent.h"
#include "support/fake_http.h"

namespace tallowmere {
namespace {

class LiveStreamerTest : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    streamer_ = make_live_streamer(app_);
    publish_se_dir(se_dir());
    state().set_phase(SessionPhase::Live);
  }
  void cycle() { live_cycle(streamer_, app_); }
  fs::path doc() const { return se_dir() / "party-live.json"; }
  std::vector<std::string> sent() {
    std::vector<std::string> bodies;
    for (auto& r : web_.requests("/api/ingest/live")) bodies.push_back(r.body);
    return bodies;
  }

  LiveStreamer streamer_;
};

TEST_F(LiveStreamerTest, SendsEachNewCompleteVersionOnce) {
  write_versioned(doc(), R"({"mono":1})");
  cycle();
  cycle();
  ASSERT_EQ(sent(), std::vector<std::string>{R"({"mono":1})"});
  auto r = web_.requests("/api/ingest/live")[0];
  EXPECT_EQ(r.headers["x-sync-code"], "code-123");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);

  write_versioned(doc(), R"({"mono":1})");
  cycle();
  EXPECT_EQ(sent().size(), 1u) << "same bytes, new time";

  write_versioned(doc(), R"({"mono":2,"party":[)");
  cycle();
  cycle();
  EXPECT_EQ(sent().size(), 1u) << "half-written";
  write_versioned(doc(), "{\"mono\":2}\r\n\t ");
  cycle();
  EXPECT_EQ(sent().size(), 2u) << "complete, trailing white space allowed";
  write_versioned(doc(), R"({"mono":3} {})");
  cycle();
  EXPECT_EQ(sent().size(), 2u) << "trailing content";
}

TEST_F(LiveStreamerTest, FailedVersionIsDroppedAndNextOneSent) {
  web_.script("/api/ingest/live", {{500, "oops"}});
  write_versioned(doc(), R"({"mono":1})");
  cycle();
  cycle();
  EXPECT_EQ(sent().size(), 1u) << "no retry";
  write_versioned(doc(), R"({"mono":2})");
  cycle();
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(LiveStreamerTest, RefusalStopsUntilPhaseLeavesLive) {
  for (int status : {401, 404, 503}) {
    SCOPED_TRACE(status);
    web_.script("/api/ingest/live", {{status, ""}});
    std::size_t before = sent().size();
    write_versioned(doc(), "[" + std::to_string(status) + "]");
    cycle();
    write_versioned(doc(), "[" + std::to_string(status) + ",1]");
    cycle();
    EXPECT_EQ(sent().size(), before + 1);

    state().set_phase(SessionPhase::Paused);
    cycle();
    state().set_phase(SessionPhase::Live);
    cycle();
    EXPECT_EQ(sent().size(), before + 2) << "a pause and resume starts afresh";
  }
}

TEST_F(LiveStreamerTest, ResumeResendsEvenTheSameBytes) {
  write_versioned(doc(), "[1]");
  cycle();
  state().set_phase(SessionPhase::Idle);
  cycle();
  state().set_phase(SessionPhase::Live);
  cycle();
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(LiveStreamerTest, KeepsOneClientFromTheApplicationForEveryPosition) {
  test::FakeHttp http(HttpResponse{200, ""});
  app_.http_factory = http.factory();
  streamer_ = make_live_streamer(app_);
  std::vector<std::string> docs;
  for (int mono = 1; mono <= 3; ++mono) {
    docs.push_back("{\"mono\":" + std::to_string(mono) + "}");
    write_versioned(doc(), docs.back());
    cycle();
  }
  EXPECT_EQ(http.clients_made(), 1);
  auto requests = http.requests();
  ASSERT_EQ(requests.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(requests[i].client, 1);
    EXPECT_EQ(requests[i].url, web_.base() + "/api/ingest/live");
    EXPECT_EQ(requests[i].body, docs[i]);
  }
  EXPECT_TRUE(sent().empty()) << "every request went to the application's client";
}

TEST_F(LiveStreamerTest, PhaseChangesBetweenTwoCyclesCountAsLeavingLive) {
  for (SessionPhase between : {SessionPhase::Paused, SessionPhase::Idle}) {
    SCOPED_TRACE(phase_name(between));
    web_.script("/api/ingest/live", {{404, ""}});
    std::size_t before = sent().size();
    write_versioned(doc(), "[" + std::to_string(before) + "]");
    cycle();
    ASSERT_EQ(sent().size(), before + 1);
    state().set_phase(between);
    state().set_phase(SessionPhase::Live);
    cycle();
    EXPECT_EQ(sent().size(), before + 2) << "refusal forgotten, the same bytes sent again";
  }
}

TEST_F(LiveStreamerTest, IdleRelaxedOrNoFolderSendNothing) {
  write_versioned(doc(), "[1]");
  set_config([](Config& c) { c.sync_preset = "relaxed"; });
  cycle();
  EXPECT_FALSE(streamer_.remembered_mtime) << "relaxed: the file is not looked at";
  set_config([](Config& c) { c.sync_preset = "normal"; });
  publish_se_dir(std::nullopt);
  cycle();
  EXPECT_FALSE(streamer_.remembered_mtime);
  state().set_phase(SessionPhase::Paused);
  publish_se_dir(se_dir());
  cycle();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tallowmere
