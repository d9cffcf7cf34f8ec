#include "core/sync/session.h"

#include <gtest/gtest.h>

#include "support/agent.h"

namespace tallowmere {
namespace {

class SessionTest : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    publish_se_dir(se_dir());
  }
  fs::path flag() const { return se_dir() / "live-sync.flag"; }
  // Waits for the `count`-th session action and returns the bodies posted so far.
  std::vector<std::string> actions(std::size_t count) {
    EXPECT_TRUE(web_.wait_for(count, "/api/ingest/session"));
    std::vector<std::string> bodies;
    for (auto& r : web_.requests("/api/ingest/session")) bodies.push_back(r.body);
    return bodies;
  }
};

// The worker's refresh writes the flag on every FLAG_REFRESH_CYCLES-th cycle, and only while live:
// a refresh that comes right after a pause must not bring the flag back.
TEST_F(SessionTest, RefreshWritesOnlyWhileLiveOnItsCycles) {
  ASSERT_TRUE(session::start(app_));
  fs::remove(flag());
  for (std::uint32_t cycle : {1u, 29u, 31u}) {
    session::refresh_flag(app_, cycle);
    EXPECT_FALSE(fs::exists(flag())) << cycle;
  }
  set_config([](Config& c) { c.sync_preset = "smooth"; });
  session::refresh_flag(app_, 60);
  ASSERT_TRUE(fs::exists(flag()));
  EXPECT_NE(slurp(flag()).find("\"liveMs\":500,"), std::string::npos) << "the preset in force";

  EXPECT_TRUE(session::pause(app_));
  EXPECT_FALSE(fs::exists(flag()));
  session::refresh_flag(app_, 90);
  EXPECT_FALSE(fs::exists(flag())) << "paused: no refresh";
  session::stop(app_);
  session::refresh_flag(app_, 120);
  EXPECT_FALSE(fs::exists(flag())) << "idle: no refresh";
}

// Closing removes the flag from the folder discovery found, leaves the phase and posts nothing.
TEST_F(SessionTest, CloseRemovesFlagAndKeepsPhase) {
  ASSERT_TRUE(session::start(app_));
  EXPECT_EQ(actions(1).back(), R"({"action":"start"})");
  ASSERT_TRUE(fs::exists(flag()));
  session::close(app_);
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(state().phase(), SessionPhase::Live);
  EXPECT_EQ(web_.requests("/api/ingest/session").size(), 1u);
}

// pause and resume tell whether they changed anything, for a caller that is not the page.
TEST_F(SessionTest, PauseAndResumeOnlyFromTheirPhase) {
  EXPECT_FALSE(session::pause(app_)) << "idle";
  ASSERT_TRUE(session::resume(app_)) << "idle: nothing to do is no error";
  EXPECT_EQ(state().phase(), SessionPhase::Idle);
  EXPECT_FALSE(fs::exists(flag()));

  ASSERT_TRUE(session::start(app_));
  EXPECT_TRUE(session::pause(app_));
  EXPECT_FALSE(session::pause(app_)) << "already paused";
  publish_se_dir(std::nullopt);
  auto resumed = session::resume(app_);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "Script Extender folder not found yet");
  EXPECT_EQ(state().phase(), SessionPhase::Paused);
  EXPECT_EQ(actions(2).back(), R"({"action":"pause"})");
}

}  // namespace
}  // namespace tallowmere
