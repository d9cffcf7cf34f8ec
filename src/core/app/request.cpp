/*
 * Turns a message's text into a Request and builds the JSON objects that go back. Failure has two
 * levels: text that is no JSON object fails parse_request itself, while a bad "cmd" or "args"
 * stays inside the Request, next to the id its error answer needs. answer() then picks the "ok" or
 * "error" form from a Result.
 */
#include "core/app/request.h"

#include <utility>

namespace tallowmere {

namespace {

Result<Command> read_command(const Json& message) {
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("missing \"cmd\" (a command name)");
  Json args = Json::object();
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) return fail("\"args\" must be a JSON object");
    args = *a;
  }
  return Command{cmd->get<std::string>(), std::move(args)};
}

}  // namespace

Result<Request> parse_request(std::string_view text) {
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return fail("not a JSON object");
  std::optional<Json> id;
  if (auto i = message->find("id"); i != message->end()) id = *i;
  auto command = read_command(*message);
  // The id and the command hold copies by now, so the message can be moved out last.
  return Request{std::move(*message), std::move(id), std::move(command)};
}

Json answer_ok(const std::optional<Json>& id, Json value) {
  Json out = Json::object();
  // An id of null is still echoed as null; only an absent one leaves the key out.
  if (id) out["id"] = *id;
  out["ok"] = std::move(value);
  return out;
}

Json answer_error(const std::optional<Json>& id, const std::string& text) {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out["error"] = text;
  return out;
}

Json answer(const std::optional<Json>& id, Result<Json> outcome) {
  return outcome ? answer_ok(id, std::move(*outcome)) : answer_error(id, outcome.error());
}

Json event_message(const std::string& name, const Json& payload) {
  Json out = Json::object();
  out["event"] = name;
  out["payload"] = payload;
  return out;
}

}  // namespace tallowmere
