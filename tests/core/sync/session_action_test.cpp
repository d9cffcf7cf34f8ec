#include "core/sync/session_action.h"

#include <gtest/gtest.h>

#include "support/agent.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/socket.h"

namespace tallowmere {
namespace {

class SessionActionTest : public test::AgentTest {
 protected:
  void act(const std::string& action) { run_session_action(app_, action, stop_.get_token()); }
  std::stop_source stop_;
};

TEST_F(SessionActionTest, SuccessPushesNothing) {
  act("start");
  auto r = web_.requests("/api/ingest/session");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, R"({"action":"start"})");
  EXPECT_EQ(r[0].headers["x-sync-code"], "code-123");
  EXPECT_EQ(r[0].headers["content-type"], "application/json");
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(SessionActionTest, FailuresEndInOneMessage) {
  struct Case {
    std::vector<test::Answer> answers;
    const char* action;
    std::size_t requests;
  };
  const Case cases[] = {
      {{{401, ""}}, "pause", 1},
      {{{422, "no such session"}}, "resume", 1},
      {{{500, ""}, {502, ""}, {503, ""}, {504, ""}}, "end", 4},
  };
  for (const auto& c : cases) {
    std::size_t before = web_.requests().size();
    web_.script("/api/ingest/session", c.answers);
    act(c.action);
    EXPECT_EQ(web_.requests().size(), before + c.requests);
    EXPECT_EQ(last_event()["lastError"], std::string("server didn't record session ") + c.action +
                                             " — the chronicle may need a manual touch-up");
  }
  EXPECT_EQ(event_count(), 3u);
}

TEST_F(SessionActionTest, UnreachableServerRetriesOnSchedule) {
  set_config(
      [](Config& c) { c.api_base = "http://127.0.0.1:" + std::to_string(test::free_port()); });
  act("start");
  EXPECT_EQ(clock_->sleeps(), (std::vector<Millis>{Millis(2000), Millis(4000), Millis(8000)}));
  EXPECT_EQ(last_event()["lastError"],
            "server didn't record session start — the chronicle may need a manual touch-up");
}

TEST_F(SessionActionTest, EachActionTakesAClientOfItsOwnForAllItsAttempts) {
  test::FakeHttp http(HttpResponse{200, ""});
  http.script({fail("error sending request for url (x): Connection refused")});
  app_.http_factory = http.factory();
  act("start");
  act("pause");
  EXPECT_EQ(http.clients_made(), 2);
  std::vector<int> clients;
  for (const auto& r : http.requests()) clients.push_back(r.client);
  EXPECT_EQ(clients, (std::vector<int>{1, 1, 2})) << "the retry reuses the first action's client";
  EXPECT_EQ(clock_->sleeps(), std::vector<Millis>{Millis(2000)});
  EXPECT_EQ(event_count(), 0u);
  EXPECT_TRUE(web_.requests().empty());
}

}  // namespace
}  // namespace tallowmere
