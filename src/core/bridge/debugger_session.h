// One connection's conversation with the Script Extender's Lua debugger, without the connection:
// the loop hands it the bytes that arrived and the time, and carries out what it returns (frames
// to write, status reports, the end of the session).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app/clock.h"
#include "protocol/debugger_messages.h"
#include "protocol/protobuf.h"

namespace tallowmere {

inline constexpr Millis NOT_READY_RETRY{3000};
inline constexpr Millis FAILURE_RETRY{10000};
// How long an evaluation may go unanswered. The game answers on the context's next tick, which a
// loading screen can hold back for a long time; past the limit the connection is ended and the
// next pass asks again.
inline constexpr Millis EVALUATION_TIMEOUT{10000};

// What the status says while an evaluation goes unanswered, until an answer comes.
inline constexpr std::string_view NO_ANSWER_MESSAGE =
    "waiting for the game's Lua to answer — retrying…";

// The capture mod's file in the Script Extender folder, which the agent writes and the game loads.
inline constexpr const char* MOD_FILE_NAME = "divod-avuvuviv-mod.lua";

// The Lua expression the debugger evaluates: it loads the mod file from the Script Extender folder,
// runs it protected and yields the mod's answer ("loaded", "already-loaded") or "error: …".
extern const std::string_view BOOTSTRAP_CHUNK;

// What the user is told: a status word and its message.
struct InjectorReport {
  std::string word;
  std::optional<std::string> message;
  bool operator==(const InjectorReport&) const = default;
};

struct SessionEnd {
  // NoAnswer: an evaluation went unanswered for EVALUATION_TIMEOUT.
  enum class Kind { Disconnected, VersionChange, NoAnswer } kind;
  std::string error;          // Disconnected: the read or write error's text
  std::uint64_t version = 0;  // VersionChange: the version the debugger speaks
  bool operator==(const SessionEnd&) const = default;
};

// What a session asks of the loop that owns its connection: frames to write and reports to make,
// in the order they arose, and whether the session is over once they are carried out. A write
// that fails ends the session there.
struct SessionOutput {
  std::vector<std::variant<Bytes, InjectorReport>> actions;
  std::optional<SessionEnd> end;
};

class DebuggerSession {
 public:
  // `answer_overdue`: the previous connection ended without the answer it waited for; the status
  // keeps saying so instead of announcing a fresh connection.
  explicit DebuggerSession(std::uint64_t version, bool answer_overdue = false)
      : announced_version_(version), answer_overdue_(answer_overdue) {}

  // The connect request, then the report that the connection is open.
  SessionOutput start();

  // Handles the bytes that arrived (none after a read tick without any) at `now`: every whole
  // frame in turn, then the attempt check.
  SessionOutput receive(std::span<const std::uint8_t> bytes, MonoTime now);

 private:
  // Returns how the session ends when the message ends it.
  std::optional<SessionEnd> handle(const DebuggerMessage& m, MonoTime now, SessionOutput& out);
  std::optional<SessionEnd> attempt(MonoTime now, SessionOutput& out);

  std::uint64_t announced_version_;
  bool answer_overdue_;
  FrameReader reader_;
  std::uint32_t request_counter_ = 1;
  bool lua_ready_ = false;
  bool injected_ = false;
  // Request numbers start at 2, so 0 means that no answer is awaited.
  std::uint64_t pending_ = 0;
  MonoTime pending_since_{};
  // The earliest time for the next evaluation; the distant past means at once.
  MonoTime next_attempt_ = MonoTime::min();
};

}  // namespace tallowmere
