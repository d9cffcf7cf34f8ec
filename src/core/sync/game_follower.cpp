#include "core/sync/game_follower.h"

namespace tallowmere {

GameFollower::Action GameFollower::step(const Seen& seen) {
  if (!seen.game_running) {
    const bool ended = game_was_running_;
    game_was_running_ = false;
    handled_this_run_ = false;
    if (ended && seen.auto_session && seen.phase != SessionPhase::Idle) return Action::Stop;
    return Action::None;
  }
  game_was_running_ = true;
  if (handled_this_run_ || !seen.auto_session) return Action::None;
  // A session already there (the player's own) is left as it is, paused or not.
  if (seen.phase != SessionPhase::Idle) {
    handled_this_run_ = true;
    return Action::None;
  }
  if (!seen.can_start) return Action::None;  // waits for the code and the folder
  handled_this_run_ = true;
  return Action::Start;
}

}  // namespace tallowmere
