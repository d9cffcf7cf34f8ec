// The window's bridge without a window: the messages the page posts, the scripts that answer it,
// and the page files its URL scheme serves.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/app/commands.h"
#include "core/app/embedded.h"
#include "shell/bridge.h"
#include "shell/page_assets.h"
#include "support/agent.h"

namespace tallowmere::shell {
namespace {

struct MessageCase {
  const char* text;
  // What the message should become: "fail" (nothing to answer), "bad" (answered with an error),
  // or the command name / "resize WxH".
  const char* expected;
};

// Reduces a parsed message to one word so that a table of strings can state every outcome. The
// last line relies on Command being the alternative left over; std::get would throw on another
// one.
std::string describe(const Result<PageRequest>& request) {
  if (!request) return "fail";
  if (std::holds_alternative<BadRequest>(request->what)) return "bad";
  if (auto* size = std::get_if<ResizeRequest>(&request->what)) {
    return "resize " + std::to_string(size->width) + "x" + std::to_string(size->height);
  }
  return std::get<Command>(request->what).name;
}

TEST(PageMessage, ReadsCommandsAndResizesAndRejectsTheRest) {
  // The id decides between "fail" and "bad": when it is missing, not a number or repeated, no
  // answer could be addressed, so the whole message fails. With a usable id, the mistake is
  // reported back. Unknown command names pass, as parsing does not look them up. A fractional size
  // rounds up: 630.2 becomes 631, where rounding to nearest would give 630.
  const MessageCase cases[] = {
      {R"({"id":1,"cmd":"get_status"})", "get_status"},
      {R"({"id":2,"cmd":"set_config","args":{"config":{}}})", "set_config"},
      {R"({"id":3,"cmd":"no_such_command","args":null})", "no_such_command"},
      {R"({"id":4,"resize":[440,631]})", "resize 440x631"},
      {R"({"id":5,"resize":[440,630.2]})", "resize 440x631"},
      {R"({"id":6,"resize":[440,0]})", "bad"},
      {R"({"id":7,"resize":[-440,600]})", "bad"},
      {R"({"id":8,"resize":[440,1e12]})", "bad"},
      {R"({"id":9,"resize":[440]})", "bad"},
      {R"({"id":10,"resize":["440","600"]})", "bad"},
      {R"({"id":11,"cmd":"get_config","args":[1]})", "bad"},
      {R"({"id":12,"cmd":42})", "bad"},
      {R"({"id":13})", "bad"},
      {R"({"cmd":"get_status"})", "fail"},
      {R"({"id":"1","cmd":"get_status"})", "fail"},
      {R"({"id":14,"id":15,"cmd":"get_status"})", "fail"},
      {R"([1,2])", "fail"},
      {"not json", "fail"},
      {"", "fail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_page_message(c.text)), c.expected) << c.text;
  }
}

TEST(PageMessage, KeepsTheIdAndTheArguments) {
  auto request = parse_page_message(R"({"id":7,"cmd":"set_config","args":{"config":{"a":"b"}}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 7);
  EXPECT_EQ(std::get<Command>(request->what).args, Json::parse(R"({"config":{"a":"b"}})"));

  auto bare = parse_page_message(R"({"id":8,"cmd":"get_status"})");
  ASSERT_TRUE(bare);
  // Absent arguments arrive as an empty object, not as null, so a command can look for its keys
  // either way.
  EXPECT_EQ(std::get<Command>(bare->what).args, Json::object());
}

TEST(PageMessage, BadRequestsGetTheSameTextsAsOnTheHeadlessFace) {
  // The shape is checked apart from the range: a missing or quoted number is "must be two
  // numbers", while [0,600] has two numbers and fails on the zero.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1})", "missing \"cmd\" (a command name)"},
      {R"({"id":2,"cmd":42})", "missing \"cmd\" (a command name)"},
      {R"({"id":3,"cmd":"set_config","args":[]})", "\"args\" must be a JSON object"},
      {R"({"id":4,"resize":[440]})", "the window size must be two numbers"},
      {R"({"id":5,"resize":[440,"600"]})", "the window size must be two numbers"},
      {R"({"id":6,"resize":[0,600]})", "the window size is out of range"},
  };
  for (const auto& [text, why] : cases) {
    auto request = parse_page_message(text);
    ASSERT_TRUE(request) << text;
    auto* bad = std::get_if<BadRequest>(&request->what);
    ASSERT_TRUE(bad) << text;
    EXPECT_EQ(bad->why, why) << text;
  }
}

TEST(DeliveryScript, CarriesAnyTextAsAsciiJson) {
  // Line and paragraph separators end a line in older script engines; invalid UTF-8 cannot be
  // encoded; quotes and a closing script tag must stay inside the literal.
  std::string hostile =
      "a\xE2\x80\xA8"
      "b\xE2\x80\xA9"
      "c\"');</script>\xFF\xFE d\\";
  Json message = event_message("sync://status", Json{{"lastError", hostile}});
  std::string script = delivery_script(message);

  const std::string prefix = "window.__TALLOWMERE_DELIVER__(";
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(");"));
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up are negative and
  // would pass this comparison.
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;

  // Cuts off the call around the argument, the last two characters being ");", so that what
  // remains must parse as JSON by itself.
  Json back = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  EXPECT_EQ(back["event"], "sync://status");
  // The separators survive as escapes, and each invalid byte comes back as its own U+FFFD. The
  // literals are split because a hex escape takes in all hex digits after it: "\xA8b" would be
  // read as one escape.
  EXPECT_EQ(back["payload"]["lastError"],
            "a\xE2\x80\xA8"
            "b\xE2\x80\xA9"
            "c\"');</script>\xEF\xBF\xBD\xEF\xBF\xBD d\\");
}

TEST(PageFiles, ServesOnlyThePagesOwnFiles) {
  const std::array<EmbeddedFile, 4> files = {{
      {"/index.html", "<!doctype html>"},
      {"/assets/index-abc.js", "js"},
      {"/assets/index-abc.css", "css"},
      {"/assets/inter-latin-400-normal-x.woff2", "font"},
  }};
  // The bare host and "/" both mean the index page, and a query or fragment is dropped before the
  // lookup. The refused URLs show that the host must match whole ("apple" merely begins like
  // "app"), that a port is not accepted, and that paths are case-sensitive.
  struct Case {
    const char* url;
    const char* data;  // nullptr: not served
    const char* mime;
  } cases[] = {
      {"tallowmere://app/index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"tallowmere://app/", "<!doctype html>", "text/html; charset=utf-8"},
      {"tallowmere://app", "<!doctype html>", "text/html; charset=utf-8"},
      {"tallowmere://app/assets/index-abc.js?v=2#top", "js", "text/javascript; charset=utf-8"},
      {"tallowmere://app/assets/index-abc.css", "css", "text/css; charset=utf-8"},
      {"tallowmere://app/assets/inter-latin-400-normal-x.woff2", "font", "font/woff2"},
      {"tallowmere://app/assets/missing.js", nullptr, nullptr},
      {"tallowmere://app/../index.html", nullptr, nullptr},
      {"tallowmere://app/ASSETS/index-abc.js", nullptr, nullptr},
      {"tallowmere://apple/index.html", nullptr, nullptr},
      {"tallowmere://app:8080/index.html", nullptr, nullptr},
      {"tallowmere://app.evil/index.html", nullptr, nullptr},
      {"https://app/index.html", nullptr, nullptr},
      {"file:///index.html", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto file = find_page_file(files, c.url);
    if (!c.data) {
      EXPECT_FALSE(file) << c.url;
      continue;
    }
    ASSERT_TRUE(file) << c.url;
    EXPECT_EQ(file->data, c.data) << c.url;
    EXPECT_EQ(file->mime_type, c.mime) << c.url;
  }
}

TEST(PageFiles, FontFallbacksAndUnknownTypes) {
  EXPECT_EQ(mime_type_for("/assets/cinzel-latin-700-normal-x.woff"), "font/woff");
  // An extension without a known type still gets an answer, the generic binary one.
  EXPECT_EQ(mime_type_for("/assets/data.bin"), "application/octet-stream");
}

using ServedState = test::AgentTest;

// The document the page is served with carries the settings and status as the bridge would
// answer them, in a data block that no text in them can break out of.
TEST_F(ServedState, CarriesTheBridgesAnswersInADataBlockNoTextCanLeave) {
  // The page has its own script in the body, so the state block has to land in the head to be
  // there before that script runs.
  const std::string document =
      "<!doctype html><html><head><title>T</title></head><body><script "
      "src=\"/a.js\"></script></body></html>";
  const std::string open_tag = R"(<script type="application/json" id="tallowmere-state">)";
  const std::string hostile[] = {
      "</script><script>alert(1)</script>",
      "</SCRIPT ><!--<script>",
      "]]><![CDATA[ & &amp; <b>",
      "line\xE2\x80\xA8sep\xE2\x80\xA9 \xC3\xA9t\xC3\xA9 \"quoted\" \\ back",
      "bad utf-8 \xFF\xFE",
  };
  const fs::path config_file = roaming() / "tallowmere" / "config.json";
  // Each text goes into a setting and into the status, as both end up in the served block. The app
  // is shared by the rounds, and each round overwrites the text of the one before.
  for (const auto& text : hostile) {
    set_config([&](Config& c) { c.sync_code = text; });
    state().update_status(Emit::No, [&](StatusSnapshot& s) { s.last_error = text; });

    Json served = page_state(app_, config_file);
    EXPECT_EQ(served["config"], *run_command(app_, config_file, "get_config", Json::object()));
    EXPECT_EQ(served["status"], *run_command(app_, config_file, "get_status", Json::object()));

    std::string page = document_with_state(document, served);
    auto start = page.find(open_tag);
    ASSERT_NE(start, std::string::npos) << text;
    start += open_tag.size();
    // An HTML parser ends a script element at its closing tag even inside a JSON string. The first
    // "</" must therefore be the block's own; if one from a text came through, the comparison of
    // the remainder below would fail.
    auto end = page.find("</", start);
    ASSERT_NE(end, std::string::npos) << text;
    std::string block = page.substr(start, end - start);
    EXPECT_EQ(page.substr(end),
              "</script></head><body><script src=\"/a.js\"></script></body></html>")
        << "the block ends at its own closing tag, inside the head";
    EXPECT_EQ(page.substr(0, start - open_tag.size()),
              "<!doctype html><html><head><title>T</title>");
    for (unsigned char c : block) {
      ASSERT_TRUE(c < 0x80 && c != '<' && c != '>' && c != '&') << block;
    }
    // The same value the bridge's delivery script would carry (bad UTF-8 replaced the same way).
    std::string delivered = delivery_script(served);
    const std::string prefix = "window.__TALLOWMERE_DELIVER__(";
    // Values are compared, not text, since the two forms may escape the same string differently.
    EXPECT_EQ(Json::parse(block),
              Json::parse(delivered.substr(prefix.size(), delivered.size() - prefix.size() - 2)))
        << text;
  }
}

TEST(ServedDocument, WithoutAHeadIsServedAsItIs) {
  // With no head there is no place for the block, so the state is left out and the document comes
  // back unchanged instead of failing.
  EXPECT_EQ(document_with_state("<p>no head</p>", Json{{"status", 1}}), "<p>no head</p>");
}

TEST(PendingEvent, KeepsOneDeliveryWithTheNewestMessage) {
  PendingEvent pending;
  EXPECT_FALSE(pending.take());
  // put returns true when nothing was waiting, which tells the caller to schedule one delivery.
  // Later puts replace the waiting message and return false, so 5000 changes cost one delivery,
  // carrying n = 5000.
  EXPECT_TRUE(pending.put(Json{{"n", 1}})) << "nothing pending: schedule a delivery";
  for (int n = 2; n <= 5000; ++n) EXPECT_FALSE(pending.put(Json{{"n", n}})) << n;
  EXPECT_EQ(pending.take(), (Json{{"n", 5000}}));
  EXPECT_FALSE(pending.take()) << "delivered once";
  // take must clear the pending state; otherwise this put would return false and no further
  // delivery would be scheduled.
  EXPECT_TRUE(pending.put(Json{{"n", 5001}})) << "the next change schedules again";
}

}  // namespace
}  // namespace tallowmere::shell
