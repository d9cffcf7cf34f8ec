// The live position streamer: during a live session it relays each new, complete
// "party-live.json" to the web app's live endpoint, at most every 250 ms, waking when the file or
// the session phase changes. It reports nothing; a lost position is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/app/app.h"
#include "core/net/digest.h"
#include "core/net/http.h"

namespace tallowmere {

inline constexpr Millis LIVE_CYCLE_PAUSE{250};
// The longest the streamer sleeps when nothing wakes it: a new folder or new settings are seen
// within this time.
inline constexpr Millis LIVE_IDLE_LIMIT{2000};
inline constexpr const char* LIVE_FILE_NAME = "party-live.json";
// Positions and vitals of a party take a few kilobytes; a larger file is not sent.
inline constexpr std::size_t MAX_LIVE_BYTES = MiB;

struct LiveStreamer {
  std::unique_ptr<HttpClient> client;
  std::optional<std::int64_t> remembered_mtime;
  std::optional<Digest> accepted_digest;
  bool live_seen = false;
  // AppState::live_periods() when the streamer last looked: a Pause and Resume between two cycles
  // is a new live period all the same.
  std::uint64_t live_period = 0;
  // The server refused live uploads (401, 404, 503) in this live period.
  bool stopped = false;
};

// A streamer with a client from the application's factory.
LiveStreamer make_live_streamer(const AppHandle& app);

// One cycle after the pause. Returns the folder it looked in for the file while there is
// something to relay; none when there is not (not live, refused in this live period, "relaxed",
// no folder), and then only a new phase or new settings or a new folder can change that.
std::optional<fs::path> live_cycle(LiveStreamer& streamer, const AppHandle& app);

void run_live_streamer(const AppHandle& app, std::stop_token stop);

}  // namespace tallowmere
