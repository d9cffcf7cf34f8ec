// The envelope of both faces: what a request line reads as, with the exact error texts, and the
// answers and events as they go out.
#include "core/app/request.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

// A read request in one JSON object: its id (when it had one) and the command with its arguments,
// or the error it is answered with.
Json describe(const Result<Request>& request) {
  Json out = Json::object();
  if (!request) {
    out["error"] = request.error();
    return out;
  }
  if (request->id) out["id"] = *request->id;
  if (request->command) {
    out["cmd"] = request->command->name;
    out["args"] = request->command->args;
  } else {
    out["error"] = request->command.error();
  }
  return out;
}

TEST(Request, ReadsIdCommandAndArgumentsOrSaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // Commands, with any id, none, and arguments absent, null or an object.
      {R"({"id":1,"cmd":"get_status"})", R"({"id":1,"cmd":"get_status","args":{}})"},
      {R"({"id":"s","cmd":"start_session"})", R"({"id":"s","cmd":"start_session","args":{}})"},
      {R"({"id":null,"cmd":"get_status"})", R"({"id":null,"cmd":"get_status","args":{}})"},
      {R"({"cmd":"get_status"})", R"({"cmd":"get_status","args":{}})"},
      {R"({"args":{"config":{"syncCode":"x"}},"cmd":"set_config","id":2})",
       R"({"id":2,"cmd":"set_config","args":{"config":{"syncCode":"x"}}})"},
      {R"({"id":3,"cmd":"get_config","args":null})", R"({"id":3,"cmd":"get_config","args":{}})"},
      {" {\"id\":4,\"cmd\":\"launch\"}\r", R"({"id":4,"cmd":"launch","args":{}})"},
      // An object that names no command, or whose arguments are not an object: answered to its id.
      {R"({"id":7})", R"j({"id":7,"error":"missing \"cmd\" (a command name)"})j"},
      {R"({"id":7,"cmd":42})", R"j({"id":7,"error":"missing \"cmd\" (a command name)"})j"},
      {R"({"id":7,"cmd":null,"args":[]})",
       R"j({"id":7,"error":"missing \"cmd\" (a command name)"})j"},
      {R"({"id":7,"resize":[440,631]})",
       R"j({"id":7,"error":"missing \"cmd\" (a command name)"})j"},
      {R"({"cmd":"x","args":[]})", R"({"error":"\"args\" must be a JSON object"})"},
      {R"({"id":9,"cmd":"set_config","args":[]})",
       R"({"id":9,"error":"\"args\" must be a JSON object"})"},
      {R"({"id":9,"cmd":"set_config","args":"{}"})",
       R"({"id":9,"error":"\"args\" must be a JSON object"})"},
      // No object: nothing is read, not even an id.
      {"garbage", R"({"error":"not a JSON object"})"},
      {"[1,2]", R"({"error":"not a JSON object"})"},
      {R"("get_status")", R"({"error":"not a JSON object"})"},
      {"", R"({"error":"not a JSON object"})"},
      {R"({"id":1,"cmd":"get_status"} {"id":2})", R"({"error":"not a JSON object"})"},
      {R"({"id":14,"id":15,"cmd":"get_status"})", R"({"error":"not a JSON object"})"},
      {R"({"id":1,"cmd":"get_status","args":{"a":1,"a":2}})", R"({"error":"not a JSON object"})"},
      {"{\"id\":1,\"cmd\":\"\xFF\"}", R"({"error":"not a JSON object"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_request(c.text)), Json::parse(c.expected)) << c.text;
  }
}

TEST(Request, KeepsTheWholeMessageForTheFacesOwnKeys) {
  auto request = parse_request(R"({"id":5,"resize":[440,631],"extra":true})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->message, Json::parse(R"({"id":5,"resize":[440,631],"extra":true})"));
}

TEST(Answer, CarriesTheIdWhenThereIsOneAndOneOutcome) {
  struct Case {
    Json written;
    const char* line;
  } cases[] = {
      {answer_ok(3, nullptr), R"({"id":3,"ok":null})"},
      {answer_ok("s", Json{{"syncPreset", "smooth"}}),
       R"({"id":"s","ok":{"syncPreset":"smooth"}})"},
      {answer_ok(std::nullopt, 1), R"({"ok":1})"},
      {answer_ok(Json(nullptr), 1), R"({"id":null,"ok":1})"},
      {answer_error(4, "enter a sync code first"), R"({"id":4,"error":"enter a sync code first"})"},
      {answer_error(std::nullopt, "not a JSON object"), R"({"error":"not a JSON object"})"},
      {answer(5, Json::array({1, 2})), R"({"id":5,"ok":[1,2]})"},
      {answer(6, Result<Json>(fail("unknown command launch"))),
       R"({"id":6,"error":"unknown command launch"})"},
      {answer(std::nullopt, Result<Json>(fail("Script Extender folder not found yet"))),
       R"({"error":"Script Extender folder not found yet"})"},
      {event_message("sync://status", Json{{"sessionPhase", "live"}, {"lastSeq", 1}}),
       R"({"event":"sync://status","payload":{"sessionPhase":"live","lastSeq":1}})"},
      {event_message("sync://status", nullptr), R"({"event":"sync://status","payload":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.line);
}

}  // namespace
}  // namespace tallowmere
