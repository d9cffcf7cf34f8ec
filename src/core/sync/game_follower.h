// Sessions that follow the game (`autoSession`): what to do after each discovery cycle. The
// decisions only; the sync worker carries them out as "start_session" and "stop_session" do.
#pragma once

#include "core/app/state.h"

namespace tallowmere {

class GameFollower {
 public:
  enum class Action { None, Start, Stop };

  struct Seen {
    bool auto_session = false;  // the setting now
    bool game_running = false;  // this cycle's discovery
    bool can_start = false;     // a sync code and a Script Extender folder are known
    SessionPhase phase = SessionPhase::Idle;
  };

  // Once per game run a session starts, when the game runs, a session can start and none exists;
  // a session the player ended, paused or started during the run is the player's. When the game
  // ends, a session that exists ends with it.
  Action step(const Seen& seen);

 private:
  bool game_was_running_ = false;
  bool handled_this_run_ = false;
};

}  // namespace tallowmere
