// The envelope both faces speak, the headless agent's JSON lines and the window's bridge alike:
//   request: {"id": <any JSON value>, "cmd": "<command name>", "args": {…}}
//   answer:  {"id": …, "ok": <result>} or {"id": …, "error": "<text>"}, without "id" when the
//            request had none
//   event:   {"event": "<name>", "payload": …}
// Reading and writing it here keeps the error texts the same on both faces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.h"
#include "protocol/result.h"

namespace tallowmere {

struct Command {
  std::string name;
  Json args;  // always an object; a missing or null "args" is an empty one
};

struct Request {
  Json message;             // the whole object, for keys a face reads on its own
  std::optional<Json> id;   // echoed in the answer; none when the message had no "id"
  Result<Command> command;  // or why the message names no command
};

// Reads one message. Fails, with the error to answer (to no id), only when the text is not one
// JSON object with distinct keys.
Result<Request> parse_request(std::string_view text);

Json answer_ok(const std::optional<Json>& id, Json value);
Json answer_error(const std::optional<Json>& id, const std::string& text);
Json answer(const std::optional<Json>& id, Result<Json> outcome);
Json event_message(const std::string& name, const Json& payload);

}  // namespace tallowmere
