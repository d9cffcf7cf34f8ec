/*
 * Drives GameFollower through tables of steps and checks the action that each one returns. The
 * follower only reports Start, Stop or None; the table itself supplies the session phase that
 * results, so no session runs here.
 */
#include "core/sync/game_follower.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallowmere {
namespace {

using Action = GameFollower::Action;

struct Step {
  bool auto_session, game, can_start;
  SessionPhase phase;
  Action expected;
  const char* why;
};

// One follower serves the whole table, so a row depends on the rows before it and cannot be moved
// alone.
void run(const std::vector<Step>& steps) {
  GameFollower follower;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(follower.step({s.auto_session, s.game, s.can_start, s.phase}), s.expected)
        << "step " << i << ": " << s.why;
  }
}

constexpr auto Idle = SessionPhase::Idle;
constexpr auto Live = SessionPhase::Live;
constexpr auto Paused = SessionPhase::Paused;

TEST(GameFollowerTest, StartsOncePerGameRunAndEndsWithTheGame) {
  // A start is spent once per game run: rows three and five have the same input, yet only row
  // three starts. A run that cannot start yet does not spend it, and the game going away renews
  // it.
  run({
      {true, false, true, Idle, Action::None, "no game"},
      {true, true, false, Idle, Action::None, "the game, but no folder or code yet"},
      {true, true, true, Idle, Action::Start, "now it can start"},
      {true, true, true, Live, Action::None, "running"},
      {true, true, true, Idle, Action::None, "the player ended it: no new start in this run"},
      {true, false, true, Idle, Action::None, "the game ended with no session"},
      {true, true, true, Idle, Action::Start, "a new run"},
      {true, true, true, Paused, Action::None, "the player paused: it stays paused"},
      {true, false, true, Paused, Action::Stop, "the game ended: the paused session ends too"},
      {true, false, true, Idle, Action::None, "once"},
  });
}

TEST(GameFollowerTest, OffMeansThePlayersSessionsOnly) {
  // The player's own session also gets Stop when the game ends, provided the follower is on by
  // then. The last row starts although the game was already running.
  run({
      {false, true, true, Idle, Action::None, "off: nothing starts"},
      {false, true, true, Live, Action::None, "the player's session"},
      {false, false, true, Live, Action::None, "off: the game ending ends nothing"},
      {true, true, true, Live, Action::None, "on while the player's session runs: left alone"},
      {true, false, true, Live, Action::Stop, "and ends with the game"},
      {false, true, true, Idle, Action::None, "off again"},
      {true, true, true, Idle, Action::Start, "turned on while the game runs and no session"},
  });
}

}  // namespace
}  // namespace tallowmere
