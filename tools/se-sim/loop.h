// The stand-in game's one thread: a poll loop over the console (stdin), the debugger's sockets and
// the frame clock. Console lines and debugger requests are served between frames, in the order
// they arrive, so the Lua state is only ever touched here.
#pragma once

#include "debugger.h"
#include "game.h"

namespace se_sim {

struct LoopOptions {
  double fps = 60;
  long frames = 0;             // stop after this many frames (0: no limit)
  bool virtual_clock = false;  // frames run unpaced, each advancing the clock by 1/fps
  bool step_mode = false;      // no frames but those "/step" asks for; the end of input ends it
};

// Runs until "/quit", the last of `frames` frames, or in step mode the end of `input` (a file
// descriptor, read whenever poll finds a line waiting). `debugger` may be null.
void run_loop(Game& game, DebuggerServer* debugger, int input, const LoopOptions& options);

}  // namespace se_sim
