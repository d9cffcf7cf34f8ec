/*
 * Feeds a NoticeTracker a run of status snapshots on a made-up clock and compares the notices it
 * gives back. The status, the time and the tracker live on between feeds within a test, so each
 * expectation depends on the ones before it. Failing uploads are told only after two minutes,
 * while a refused code or a failed injection is told at once. A recovery is told only if its
 * problem was.
 */
#include "core/app/notices.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using Kind = Notice::Kind;

// Feeds records one after another on a clock of its own; returns the titles shown.
class NoticesTest : public ::testing::Test {
 protected:
  // The change is made first, then the clock moves, then the tracker looks, so `later` is the time
  // since the previous look. An empty change means that the same status is seen again.
  std::vector<std::string> feed(const std::function<void(StatusSnapshot&)>& change,
                                std::chrono::seconds later = 2s, bool in_front = false) {
    change(status_);
    now_ += later;
    std::vector<std::string> titles;
    for (auto& n : tracker_.observe(status_, now_, in_front)) {
      titles.push_back((n.kind == Kind::Problem ? "problem: " : "recovered: ") + n.title);
    }
    return titles;
  }
  // A successful upload shows as a higher sequence number together with a cleared error; the first
  // one gets number 1.
  void uploaded() {
    status_.last_seq = status_.last_seq.value_or(0) + 1;
    status_.last_error.reset();
  }

  using Titles = std::vector<std::string>;
  NoticeTracker tracker_;
  StatusSnapshot status_ = [] {
    StatusSnapshot s;
    s.session_phase = "live";
    return s;
  }();
  NoticeTracker::TimePoint now_{};
};

TEST_F(NoticesTest, UploadsFailingOnlyAfterTwoMinutesOncePerOutageThenRecovered) {
  EXPECT_EQ(feed([](auto&) {}), Titles{});
  for (int i = 0; i < 60; ++i) {  // failing cycles 2 s apart: the last is 118 s after the first
    ASSERT_EQ(feed([](auto& s) { s.last_error = "upload failed: 503 Service Unavailable: x"; }),
              Titles{})
        << i;
  }
  // Now 120 s after the first failure, which is enough for the notice.
  EXPECT_EQ(feed([](auto&) {}), Titles{"problem: Uploads failing"});
  // Another error text ten minutes on is still the same outage, because no upload has worked in
  // between.
  EXPECT_EQ(feed([](auto& s) { s.last_error = "upload failed: connection refused"; }, 600s),
            Titles{})
      << "once per outage";
  EXPECT_EQ(feed([&](auto&) { uploaded(); }), Titles{"recovered: Uploads working again"});
  EXPECT_EQ(feed([&](auto&) { uploaded(); }), Titles{});

  // A short outage is not news, and neither is its end.
  EXPECT_EQ(feed([](auto& s) { s.last_error = "upload failed: x"; }), Titles{});
  EXPECT_EQ(feed([&](auto&) { uploaded(); }, 60s), Titles{});
  // A new outage counts from its own start.
  EXPECT_EQ(feed([](auto& s) { s.last_error = "upload failed: x"; }), Titles{});
  // The first failure was seen one feed earlier, so this look is at 119 s and the next one at
  // exactly 120 s. The earlier short outage adds nothing.
  EXPECT_EQ(feed([](auto&) {}, 119s), Titles{});
  EXPECT_EQ(feed([](auto&) {}, 1s), Titles{"problem: Uploads failing"});
}

TEST_F(NoticesTest, NothingWhileThePlayerLooksButAProblemStillOnIsToldWhenTheWindowGoes) {
  const std::string refused = "sync code rejected — check it and restart the session";
  EXPECT_EQ(feed([&](auto& s) { s.last_error = refused; }, 2s, true), Titles{});
  EXPECT_EQ(feed([](auto&) {}, 2s, true), Titles{});
  // Nothing in the status has changed; the notice held back while the window was in front comes
  // out now, and only once.
  EXPECT_EQ(feed([](auto&) {}, 2s, false), Titles{"problem: Sync code refused"});
  EXPECT_EQ(feed([](auto&) {}, 2s, false), Titles{});
  // Fixed while the window was in front: the player saw it, no notice.
  EXPECT_EQ(feed([&](auto&) { uploaded(); }, 2s, true), Titles{});

  // Refused and fixed with the window away: both told.
  EXPECT_EQ(feed([&](auto& s) { s.last_error = refused; }), Titles{"problem: Sync code refused"});
  EXPECT_EQ(feed([&](auto&) { uploaded(); }), Titles{"recovered: Syncing again"});
  // Refused, then the player ends the session: the episode closes without news.
  EXPECT_EQ(feed([&](auto& s) { s.last_error = refused; }), Titles{"problem: Sync code refused"});
  // The error text stays in the status while the session is idle, and the return to live is what
  // makes it news again.
  EXPECT_EQ(feed([](auto& s) { s.session_phase = "idle"; }), Titles{});
  EXPECT_EQ(feed([&](auto& s) { s.session_phase = "live"; }), Titles{"problem: Sync code refused"})
      << "the same text in a new session is a new episode";
}

TEST_F(NoticesTest, InjectorFailingOnceUntilInjectedOrTheGameEnds) {
  // Without a message the field is emptied, so that no text from an earlier step stays behind.
  auto injector = [](const char* word, const char* message = nullptr) {
    return [=](StatusSnapshot& s) {
      s.injector_status = word;
      s.injector_message = message ? std::optional<std::string>(message) : std::nullopt;
    };
  };
  EXPECT_EQ(feed(injector("connected")), Titles{});
  EXPECT_EQ(feed(injector("error", "mod injection failed: boom")),
            Titles{"problem: Capture mod not injected"});
  EXPECT_EQ(feed(injector("connected")), Titles{}) << "a retry is the same episode";
  // Another kind of failure after a retry still belongs to the episode already told, which lasts
  // until the mod is injected.
  EXPECT_EQ(feed(injector("debugger-unreachable", "SE Lua debugger unreachable")), Titles{});
  EXPECT_EQ(feed(injector("connected")), Titles{});
  EXPECT_EQ(feed(injector("injected", "capture mod injected")),
            Titles{"recovered: Capture mod injected"});

  // The recovery closed the last episode, so a new failure is told again.
  EXPECT_EQ(feed(injector("error", "x")), Titles{"problem: Capture mod not injected"});
  EXPECT_EQ(feed(injector("waiting-game")), Titles{}) << "the game ended: no recovery to tell";
  // The game's end already closed the episode, so this success has no problem to recover from.
  EXPECT_EQ(feed(injector("injected")), Titles{});

  // A new tracker has no earlier status to compare with, yet a failure present at its first look
  // must be told.
  NoticeTracker fresh;
  StatusSnapshot s;
  s.injector_status = "error";
  s.injector_message = "mod injection failed: boom";
  auto notices = fresh.observe(s, now_, false);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "mod injection failed: boom") << "the injector's own words";
}

}  // namespace
}  // namespace tallowmere
