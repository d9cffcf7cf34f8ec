/*
 * Keeps the state of one debugger conversation and turns incoming bytes and the current time into
 * frames to send, reports to show and, when it comes to that, an end. After start() has queued the
 * connect request, receive() feeds the frame reader, passes decoded messages to handle() and then
 * lets attempt() decide whether to send the bootstrap chunk. handle() and attempt() work together
 * through pending_, lua_ready_ and next_attempt_, which no lock guards here, so calls must come
 * one at a time. Nothing here waits or reads a clock.
 */
#include "core/bridge/debugger_session.h"

namespace tallowmere {

namespace {

// The file's name and the load guard go into the chunk from MOD_FILE_NAME and MOD_LOADED_GLOBAL,
// the one place that names each.
const std::string BOOTSTRAP_TEXT = std::string(
                                       "(function()\n"
                                       "  if _G.") +
                                   MOD_LOADED_GLOBAL +
                                   " then return \"already-loaded\" end\n"
                                   "  local src = Ext.IO.LoadFile(\"" +
                                   MOD_FILE_NAME +
                                   "\")\n"
                                   "  if src == nil or src == \"\" then return \"error: " +
                                   MOD_FILE_NAME +
                                   " missing\" end\n"
                                   "  local fn, err = Ext.Utils.LoadString(src)\n"
                                   "  if not fn then return \"error: \" .. tostring(err) end\n"
                                   "  local ok, res = pcall(fn)\n"
                                   "  if not ok then return \"error: \" .. tostring(res) end\n"
                                   "  return tostring(res)\n"
                                   "end)()";

}  // namespace

// A view into BOOTSTRAP_TEXT, which must stay defined above it: objects like these are initialised
// in order of definition within a source file.
const std::string_view BOOTSTRAP_CHUNK = BOOTSTRAP_TEXT;

namespace {

// What an evaluation result means for the user: the status word, the message and whether the mod
// is now active.
struct Verdict {
  bool injected;
  const char* word;
  std::string message;
};

// The chunk returns its own failures as ordinary values that begin with "error:", so an evaluation
// that succeeded can still mean a failed injection. error_text, the evaluation's own failure, is
// checked first; any other value, or none, counts as injected.
Verdict interpret(const EvaluationResult& r) {
  if (r.error_text) return {false, "error", "mod injection failed: " + *r.error_text};
  if (!r.value_text) return {true, "injected", "capture mod injected — no mod install needed"};
  const std::string& v = *r.value_text;
  if (v.size() >= 6 && v.starts_with("error:"))
    return {false, "error", "mod injection failed: " + v};
  if (v == "already-loaded") {
    return {true, "injected", "capture mod already active (DivodAvuvuviv.pak installed)"};
  }
  return {true, "injected", "capture mod injected — no mod install needed"};
}

}  // namespace

SessionOutput DebuggerSession::start() {
  SessionOutput out;
  out.actions.emplace_back(encode_frame(encode_connect_request(announced_version_)));
  // reported_ stays false on this path, which lets handle() stay silent if the mod turns out to be
  // still loaded.
  if (previous_ == PreviousSession::Injected) return out;
  reported_ = true;
  out.actions.emplace_back(
      InjectorReport{"connected", previous_ == PreviousSession::AnswerOverdue
                                      ? std::string(NO_ANSWER_MESSAGE)
                                      : std::string("connected to the SE Lua debugger")});
  return out;
}

SessionOutput DebuggerSession::receive(std::span<const std::uint8_t> bytes, MonoTime now) {
  SessionOutput out;
  reader_.feed(bytes);
  for (;;) {
    auto payload = reader_.next_payload();
    if (!payload) {
      out.end = SessionEnd{SessionEnd::Kind::Disconnected, payload.error()};
      return out;
    }
    if (!*payload) break;
    // A payload that does not decode is skipped and the loop goes on to the next frame.
    if (auto message = decode_debugger_message(**payload)) {
      if (auto end = handle(*message, now, out)) {
        out.end = std::move(end);
        return out;
      }
    }
  }
  // Runs after the frames, so an answer in this batch clears pending_ before the time limit is
  // checked, and a ready notice can lead to a request in the same call.
  out.end = attempt(now, out);
  return out;
}

std::optional<SessionEnd> DebuggerSession::handle(const DebuggerMessage& m, MonoTime now,
                                                  SessionOutput& out) {
  auto report = [&](const char* word, std::string message) {
    reported_ = true;
    out.actions.emplace_back(InjectorReport{word, std::move(message)});
  };
  if (auto* info = std::get_if<VersionInfo>(&m.body)) {
    // The version went out in the connect request, so a different one ends the session, and the
    // caller uses info->version for its next connection.
    if (info->version != announced_version_) {
      return SessionEnd{SessionEnd::Kind::VersionChange, {}, info->version};
    }
  } else if (auto* notice = std::get_if<LuaStateNotice>(&m.body)) {
    if (notice->context == LUA_CONTEXT) {
      // Ready or not, the request in flight is given up: a late answer to it no longer matches
      // pending_. Resetting next_attempt_ also lifts a retry delay left from the previous state.
      lua_ready_ = notice->ready;
      pending_ = 0;
      next_attempt_ = MonoTime::min();
      if (!notice->ready) report("connected", "waiting for the game's Lua state…");
    }
  } else if (auto* status = std::get_if<RequestStatus>(&m.body)) {
    if (pending_ != 0 && m.reply_number == pending_) {
      pending_ = 0;
      if (status->status_code == STATUS_LUA_NOT_READY) {
        report("connected", "game Lua not ready yet — retrying…");
        next_attempt_ = now + NOT_READY_RETRY;
      } else {
        report("error",
               "mod injection rejected (status " + std::to_string(status->status_code) + ")");
        next_attempt_ = now + FAILURE_RETRY;
      }
    }
  } else if (auto* result = std::get_if<EvaluationResult>(&m.body)) {
    if (pending_ != 0 && m.reply_number == pending_) {
      pending_ = 0;
      Verdict v = interpret(*result);
      // The mod this connection found is the one the status already reports.
      const bool unchanged = v.injected && previous_ == PreviousSession::Injected && !reported_ &&
                             result->value_text == "already-loaded";
      // Once this session has reported something else, such as waiting for Lua, the status no
      // longer shows the mod as active, so even "already-loaded" is reported again.
      if (!unchanged) report(v.word, v.message);
      if (v.injected) return SessionEnd{SessionEnd::Kind::Injected, {}, 0};
      next_attempt_ = now + FAILURE_RETRY;
    }
  }
  return std::nullopt;
}

// One evaluation at a time, none before its retry time, and none awaited past its time limit.
std::optional<SessionEnd> DebuggerSession::attempt(MonoTime now, SessionOutput& out) {
  // A request sent at 5000 ms is still awaited at 14999 ms and ends the session at 15000 ms.
  if (pending_ != 0) {
    if (now - pending_since_ >= EVALUATION_TIMEOUT)
      return SessionEnd{SessionEnd::Kind::NoAnswer, {}, 0};
    return std::nullopt;
  }
  if (!lua_ready_ || now < next_attempt_) return std::nullopt;
  next_attempt_ = MonoTime::min();
  // Incremented before use: from 1, the first request carries 2 and the next 3.
  ++request_counter_;
  out.actions.emplace_back(
      encode_frame(encode_evaluate_request(request_counter_, BOOTSTRAP_CHUNK)));
  pending_ = request_counter_;
  pending_since_ = now;
  return std::nullopt;
}

}  // namespace tallowmere
