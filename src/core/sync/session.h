// The sync session: going live, pausing, resuming, stopping and closing, the flag kept fresh while
// live, and what a sync preset means. The commands, the close handler and the sync worker all go
// through here. Each change writes or removes the flag first, then sets the phase, then starts the
// session action, all under the state's session lock: two changes never interleave, whichever
// threads they come from, and a flag refresh never brings back a flag that a pause removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/app/app.h"
#include "protocol/result.h"

namespace tallowmere {

// "smooth" 500, "relaxed" 0 (no live exports), any other text 1000: the flag's liveMs.
int live_ms_for_preset(const std::string& preset);
// Whether the live streamer has anything to relay: not when the mod writes no live file.
bool preset_streams_positions(const std::string& preset);

// The sync worker rewrites the flag every this many of its discovery cycles.
inline constexpr std::uint32_t FLAG_REFRESH_CYCLES = 30;
// How long closing waits for the first request of session actions still under way.
inline constexpr std::chrono::milliseconds CLOSE_WAIT_FOR_ACTIONS{2000};

namespace session {

// Goes live and posts "start", from any phase. Fails, changing nothing, with "enter a sync code
// first", "Script Extender folder not found yet" or the flag's write error.
Result<void> start(const AppHandle& app);
// From live: removes the flag, pauses and posts "pause". Otherwise does nothing; true when it
// paused.
bool pause(const AppHandle& app);
// From paused: goes live again and posts "resume" (the sync code is not checked). Otherwise does
// nothing. Fails, changing nothing, as start does without the code check.
Result<void> resume(const AppHandle& app);
// From any phase, idle included: removes the flag, goes idle and posts "end".
void stop(const AppHandle& app);
// What closing the program does: removes the flag so the capture mod stops exporting, then waits
// up to CLOSE_WAIT_FOR_ACTIONS for the first request of session actions still under way. The
// phase stays and no action is posted.
void close(const AppHandle& app);
// After new settings are in force: while live, rewrites the flag with the preset's liveMs, so a
// new preset reaches the mod at once. A write that fails is dropped.
void settings_changed(const AppHandle& app);
// The sync worker's periodic refresh, on its `cycle`-th discovery: every FLAG_REFRESH_CYCLES-th
// cycle while live, the flag is written again so its text keeps changing. A write that fails is
// dropped.
void refresh_flag(const AppHandle& app, std::uint32_t cycle);

}  // namespace session

}  // namespace tallowmere
