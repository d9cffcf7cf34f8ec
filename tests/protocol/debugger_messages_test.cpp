/*
 * Pins down the messages exchanged with the debugger, in both directions. Outgoing requests are
 * compared with literal bytes and, on Linux, with what protoc reads from them without a schema.
 * Incoming messages are built with ProtoWriter or encode_debugger_message, then decoded and
 * compared as whole values. The protoc check of the debugger's messages ties the field numbers to
 * literal text; a wrong number shared by encoder and decoder would still survive a round trip. The
 * decode tables settle which duplicate wins, what is skipped and what damage refuses a message.
 */
#include "protocol/debugger_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tallowmere {

// Printed names for failing comparisons.
static void PrintTo(const DebuggerMessage& m, std::ostream* os) {
  *os << "{reply " << m.reply_number << ", body ";
  // The branches are chosen at compile time from the type the body holds, so a member such as
  // version is named only where it exists. A new alternative without a branch here would still
  // compile, but print nothing after "body".
  std::visit(
      [os](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, std::monostate>) *os << "none";
        if constexpr (std::is_same_v<T, VersionInfo>) *os << "VersionInfo " << body.version;
        if constexpr (std::is_same_v<T, EvaluationResult>) {
          *os << "EvaluationResult value="
              << (body.value_text ? "\"" + *body.value_text + "\"" : "none")
              << " error=" << (body.error_text ? "\"" + *body.error_text + "\"" : "none");
        }
        if constexpr (std::is_same_v<T, LuaStateNotice>) {
          *os << "LuaStateNotice " << body.context << (body.ready ? " ready" : " not ready");
        }
        if constexpr (std::is_same_v<T, RequestStatus>) *os << "RequestStatus " << body.status_code;
        if constexpr (std::is_same_v<T, OtherNotice>) *os << "OtherNotice";
      },
      m.body);
  *os << "}";
}

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Takes ints so that hex literals can be listed without casts. A value above 255 would be cut to
// its low byte.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The characters alone, with no length before them and no terminator after, as they stand inside a
// length-delimited field.
Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Received messages are built field by field with ProtoWriter (whose output protobuf_test pins
// down), under the field names that the protoc test below pins down.
using W = ProtoWriter;
namespace rf = debugger_field::reply;
namespace vf = debugger_field::version_info;
namespace ef = debugger_field::evaluation_result;
namespace tf = debugger_field::value;
namespace lf = debugger_field::lua_state;
namespace sf = debugger_field::request_status;

// The content of a value message, without the key and length that len(ef::VALUE, ...) puts around
// it. An empty text still writes its field, which is how the table tells an empty text from a
// missing one.
ProtoWriter value_of(std::string_view text) {
  return ProtoWriter().len(tf::TEXT, text);
}

// Takes ready as a number instead of a bool, so that the table can send 2, which must be read as
// not ready.
ProtoWriter notice(std::uint64_t context, std::uint64_t ready) {
  return ProtoWriter().varint(lf::CONTEXT, context).varint(lf::READY, ready);
}

// Reply number 0 is also what the decoder gives when none was sent, so the tables expect it for
// every payload without one.
DebuggerMessage msg(std::uint64_t reply, DebuggerBody body) {
  return {reply, std::move(body)};
}

EvaluationResult eval(std::optional<std::string> value, std::optional<std::string> error) {
  return {std::move(value), std::move(error)};
}

// A stand-in for the bootstrap chunk: nine lines of Lua, 364 bytes, no final line end.
std::string chunk_364() {
  // The exact text matters. Its 364 bytes appear as the varint EC 02 in the frame test, and the
  // two lengths around it follow from that. The protoc test also matches how it begins and ends.
  std::string s =
      "(function()\n"
      "  local src = Ext.IO.LoadFile(\"divod-avuvuviv-mod.lua\")\n"
      "  if src == nil or src == \"\" then return \"error: divod-avuvuviv-mod.lua missing\" end\n"
      "  local f, err = Ext.Utils.LoadString(src)\n"
      "  if f == nil then return \"error: \" .. tostring(err) end\n"
      "  local ok, res = pcall(f)\n"
      "  if not ok then return \"error: \" .. tostring(res) end\n"
      "  return tostring(res)\n"
      "end)()";
  return s;
}

// A frame opens with a four-byte little-endian length that counts itself: 0A is 10, four bytes of
// length and six of payload. In the payload, 08 01 is request number 1, 1A 02 opens field 3 with
// two bytes of content, and 08 04 is the version. Version 128 takes two varint bytes, 80 01, so
// the inner length grows to 3. Version 0 is written out and not left off as a default.
TEST(DebuggerEncode, ConnectRequestBytes) {
  EXPECT_THAT(
      encode_frame(encode_connect_request(INITIAL_PROTOCOL_VERSION)),
      ElementsAreArray(bytes({0x0A, 0x00, 0x00, 0x00, 0x08, 0x01, 0x1A, 0x02, 0x08, 0x04})));
  EXPECT_THAT(encode_connect_request(128),
              ElementsAreArray(bytes({0x08, 0x01, 0x1A, 0x03, 0x08, 0x80, 0x01})));
  EXPECT_THAT(encode_connect_request(0),
              ElementsAreArray(bytes({0x08, 0x01, 0x1A, 0x02, 0x08, 0x00})));
}

TEST(DebuggerEncode, EvaluateRequestWithTheChunk) {
  std::string source = chunk_364();
  ASSERT_EQ(source.size(), 364u);
  Bytes frame = encode_frame(encode_evaluate_request(2, source));
  ASSERT_EQ(frame.size(), 389u);
  // The lengths nest. The evaluate body is 08 01, then 12 EC 02 and the 364 source bytes, then
  // eleven bytes of field 3: 2 + 3 + 364 + 11 = 380, the varint FC 02. With 08 02 and 3A FC 02
  // before it the payload is 385 bytes, and with the frame's own four 389, or 0x185, sent as 85 01
  // 00 00.
  Bytes expected = concat(
      {bytes({0x85, 0x01, 0x00, 0x00, 0x08, 0x02, 0x3A, 0xFC, 0x02, 0x08, 0x01, 0x12, 0xEC, 0x02}),
       text_bytes(source),
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
  EXPECT_THAT(frame, ElementsAreArray(expected));
}

TEST(DebuggerEncode, RequestNumberVarintWidths) {
  std::string source = chunk_364();
  const Bytes with_two = encode_evaluate_request(2, source);
  // Drops the key 08 and the one-byte number 02. The rest must be the same for every request
  // number, since the number stands outside the evaluate field and its width changes no length in
  // there.
  const Bytes rest(with_two.begin() + 2, with_two.end());
  struct Case {
    std::uint64_t number;
    Bytes varint;
  };
  // A varint carries seven bits a byte, lowest first, with the top bit set on all bytes but the
  // last. 300 is 2 * 128 + 44: 44 with the top bit gives AC, then comes 02. 127 is the largest
  // number to fit one byte, and 16384 the smallest to need three.
  for (const Case& c : std::vector<Case>{
           {0, bytes({0x00})},
           {127, bytes({0x7F})},
           {128, bytes({0x80, 0x01})},
           {300, bytes({0xAC, 0x02})},
           {16384, bytes({0x80, 0x80, 0x01})},
           {0xFFFFFFFFu, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
       }) {
    SCOPED_TRACE(c.number);
    EXPECT_THAT(encode_evaluate_request(c.number, source),
                ElementsAreArray(concat({bytes({0x08}), c.varint, rest})));
  }
}

// An empty source is still sent, as 12 00. The body is then 2 + 2 + 11 = 15 bytes, the 0F after
// 3A.
TEST(DebuggerEncode, EmptySource) {
  EXPECT_THAT(encode_evaluate_request(2, ""),
              ElementsAreArray(bytes({0x08, 0x02, 0x3A, 0x0F, 0x08, 0x01, 0x12, 0x00, 0x18, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
}

// Runs protoc through the shell and returns what it prints, errors included. A failure to start,
// an error message or a bad exit status all end up in the returned text, so the caller's
// comparison fails and shows the cause. The path goes between single quotes and must not hold one
// itself.
std::string run_protoc_decode_raw(const std::filesystem::path& input) {
  std::string command = "protoc --decode_raw < '" + input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) out += "\n[protoc exit status " + std::to_string(status) + "]";
  return out;
}

class DebuggerProtoc : public test::Sandbox {};

TEST_F(DebuggerProtoc, ARealDecoderReadsOurPayloads) {
#ifdef _WIN32
  // Skipping returns from the test at run time; the code below is still compiled on Windows.
  GTEST_SKIP() << "protoc is a Linux program here; the Linux suite runs this check";
#endif
  Bytes connect = encode_connect_request(INITIAL_PROTOCOL_VERSION);
  spit(root() / "connect.bin", std::string(connect.begin(), connect.end()));
  EXPECT_EQ(run_protoc_decode_raw(root() / "connect.bin"), "1: 1\n3 {\n  1: 4\n}\n");

  std::string source = chunk_364();
  Bytes evaluate = encode_evaluate_request(300, source);
  spit(root() / "evaluate.bin", std::string(evaluate.begin(), evaluate.end()));
  std::string decoded = run_protoc_decode_raw(root() / "evaluate.bin");
  EXPECT_THAT(decoded,
              ::testing::StartsWith("1: 300\n7 {\n  1: 1\n  2: \"(function()\\n  local src"));
  // Field 3 went out as ten varint bytes with all 64 bits set. Without a schema protoc prints it
  // unsigned, as 2^64 - 1, which is the same bits as a signed -1.
  EXPECT_THAT(decoded, ::testing::EndsWith("end)()\"\n  3: 18446744073709551615\n}\n"));
}

TEST_F(DebuggerProtoc, ARealDecoderReadsTheDebuggersMessages) {
#ifdef _WIN32
  GTEST_SKIP() << "protoc is a Linux program here; the Linux suite runs this check";
#endif
  struct Case {
    DebuggerMessage message;
    std::string decoded;
  };
  // The expected texts use literal field numbers, so a changed constant fails here. They also show
  // what the encoder leaves out: reply number 0 is not written, while a false ready is written as
  // 0, and a message without a body is its reply number alone.
  const std::vector<Case> cases = {
      {{1, VersionInfo{5}}, "2: 1\n3 {\n  1: 5\n}\n"},
      {{7, EvaluationResult{"loaded", std::nullopt}},
       "2: 7\n5 {\n  1 {\n    5: \"loaded\"\n  }\n}\n"},
      {{8, EvaluationResult{std::nullopt, "boom"}}, "2: 8\n5 {\n  2: \"boom\"\n}\n"},
      {{0, LuaStateNotice{1, true}}, "6 {\n  1: 1\n  2: 1\n}\n"},
      {{0, LuaStateNotice{2, false}}, "6 {\n  1: 2\n  2: 0\n}\n"},
      {{9, RequestStatus{STATUS_LUA_NOT_READY}}, "2: 9\n9 {\n  1: 5\n}\n"},
      {{0, OtherNotice{}}, "10: \"\"\n"},  // an empty message, shown as empty bytes
      {{4, std::monostate{}}, "2: 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    Bytes payload = encode_debugger_message(c.message);
    spit(root() / "message.bin", std::string(payload.begin(), payload.end()));
    EXPECT_EQ(run_protoc_decode_raw(root() / "message.bin"), c.decoded);
  }
}

TEST(DebuggerMessages, WhatTheDebuggerSendsDecodesAsSent) {
  // Includes results that are easily confused: an empty value text against none at all, and a
  // value together with an error. The largest reply number checks that all 64 bits survive.
  const std::vector<DebuggerMessage> messages = {
      {0, VersionInfo{0}},
      {1, VersionInfo{INITIAL_PROTOCOL_VERSION}},
      {2, EvaluationResult{"loaded", std::nullopt}},
      {3, EvaluationResult{"", std::nullopt}},
      {4, EvaluationResult{std::nullopt, "boom"}},
      {5, EvaluationResult{"value", "and error"}},
      {6, EvaluationResult{std::nullopt, std::nullopt}},
      {0, LuaStateNotice{LUA_CONTEXT, true}},
      {0, LuaStateNotice{2, false}},
      {0xFFFFFFFFFFFFFFFFu, RequestStatus{STATUS_LUA_NOT_READY}},
      {7, RequestStatus{0}},
      {0, OtherNotice{}},
      {8, std::monostate{}},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(::testing::PrintToString(m));
    EXPECT_EQ(decode_debugger_message(encode_debugger_message(m)), m);
  }
  // Here a round trip does not give back what went in: an empty error text is dropped, though an
  // empty value text in the list above is kept.
  EXPECT_EQ(decode_debugger_message(encode_debugger_message({9, EvaluationResult{"x", ""}})),
            msg(9, eval("x", std::nullopt)))
      << "an empty error text is no error";
  // This cannot go in the round-trip list, because the decoder refuses an empty payload instead of
  // giving back a default message.
  EXPECT_EQ(encode_debugger_message({}), Bytes{}) << "nothing to write, and nothing decoded";
}

TEST(DebuggerMessages, Requests) {
  using Kind = DebuggerRequest::Kind;
  namespace qf = debugger_field::request;
  constexpr std::uint32_t NONE_OF_OURS = 4;  // a field number no request of ours uses
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<DebuggerRequest> expected;
  };
  // An unknown field does not refuse a request: the number is kept and the kind stays at its
  // default. Its content must still scan as a message, though, so 08 01 passes while 0B, a group
  // start, refuses the whole request. In 3A 7F 08, field 7 claims 127 bytes and only one follows.
  // An empty payload gives a default request, unlike an empty debugger message, which is refused.
  const std::vector<Case> cases = {
      {"connect", encode_connect_request(5),
       DebuggerRequest{.number = 1, .kind = Kind::Connect, .version = 5}},
      {"evaluate", encode_evaluate_request(2, "1 + 2"),
       DebuggerRequest{
           .number = 2, .kind = Kind::Evaluate, .context = LUA_CONTEXT, .source = "1 + 2"}},
      {"evaluate in another context",
       encode_debugger_request({.number = 3, .kind = Kind::Evaluate, .context = 2, .source = "x"}),
       DebuggerRequest{.number = 3, .kind = Kind::Evaluate, .context = 2, .source = "x"}},
      {"no known kind", encode_debugger_request({.number = 4}), DebuggerRequest{.number = 4}},
      {"a well-formed request of no known kind",
       W().raw(encode_debugger_request({.number = 5})).len(NONE_OF_OURS, W().varint(1, 1)),
       DebuggerRequest{.number = 5}},
      {"a number after the request",
       W().len(qf::CONNECT, W().varint(debugger_field::connect::VERSION, 4)).varint(qf::NUMBER, 6),
       DebuggerRequest{.number = 6, .kind = Kind::Connect, .version = 4}},
      {"empty", {}, DebuggerRequest{}},
      {"a group wire type", bytes({0x0b, 0x08, 0x01}), std::nullopt},
      {"a length past the end", bytes({0x3a, 0x7f, 0x08}), std::nullopt},
      {"a request of no known kind that is not a message",
       W().varint(qf::NUMBER, 2).len(NONE_OF_OURS, "\x0b"), std::nullopt},
      {"a malformed evaluate request", W().varint(qf::NUMBER, 2).len(qf::EVALUATE, bytes({0x08})),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_debugger_request(c.payload), c.expected);
  }
}

// No value in expected means that the whole message is refused. That is not the same as a message
// whose body is std::monostate, which was accepted but carried no known body.
struct DecodeCase {
  const char* name;
  Bytes payload;
  std::optional<DebuggerMessage> expected;
};

// Order settles duplicates. At the top level the last reply number and the last body win, whatever
// kind the body is. In an evaluation result the last value wins whole, so a later value without
// text wipes out an earlier "a". The first error text, status code, ready flag and text inside a
// value are the ones kept. A varint may have ten bytes at most, and as nine of them carry 63 bits,
// the tenth may add only one: 01 passes and 02 is refused.
TEST(DebuggerDecode, Table) {
  // A key is the field number times 8 plus the wire type: 1 * 8 + 3 = 0B.
  const Bytes wire_type_3 = bytes({0x0B});  // field 1, start group
  // How far damage reaches depends on its place. At the top level, or directly in an evaluation
  // result, it refuses the message. Inside a notice, a status or a value it only ends that scan,
  // and what was read before it stands: context 1, a group start, then ready 1 gives context 1 and
  // not ready. A known field with the wrong wire type is skipped like an unknown one, so a payload
  // of nothing but skipped fields still decodes, to reply 0 without a body.
  const std::vector<DecodeCase> cases = {
      {"empty payload", {}, std::nullopt},
      {"version info", W().len(rf::VERSION_INFO, W().varint(vf::VERSION, 5)),
       msg(0, VersionInfo{5})},
      {"version info without a version", W().len(rf::VERSION_INFO, W()), msg(0, VersionInfo{0})},
      {"reply number and request status",
       W().varint(rf::NUMBER, 7).len(rf::REQUEST_STATUS, W().varint(sf::CODE, 5)),
       msg(7, RequestStatus{5})},
      {"later reply number wins",
       W().varint(rf::NUMBER, 7)
           .len(rf::REQUEST_STATUS, W().varint(sf::CODE, 3))
           .varint(rf::NUMBER, 9),
       msg(9, RequestStatus{3})},
      {"request status without a code", W().len(rf::REQUEST_STATUS, W()), msg(0, RequestStatus{0})},
      {"first status code wins",
       W().len(rf::REQUEST_STATUS, W().varint(sf::CODE, 5).varint(sf::CODE, 6)),
       msg(0, RequestStatus{5})},
      {"loaded with an empty error",
       W().varint(rf::NUMBER, 2)
           .len(rf::EVALUATION_RESULT,
                W().len(ef::VALUE, value_of("loaded")).len(ef::ERROR_TEXT, "")),
       msg(2, eval("loaded", std::nullopt))},
      {"error text",
       W().varint(rf::NUMBER, 3).len(rf::EVALUATION_RESULT, W().len(ef::ERROR_TEXT, "boom")),
       msg(3, eval(std::nullopt, "boom"))},
      {"first error text wins",
       W().len(rf::EVALUATION_RESULT,
               W().len(ef::ERROR_TEXT, "first").len(ef::ERROR_TEXT, "second")),
       msg(0, eval(std::nullopt, "first"))},
      {"value without field 5",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, W().varint(tf::TEXT, 1))),
       msg(0, eval(std::nullopt, std::nullopt))},
      {"empty value text", W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of(""))),
       msg(0, eval("", std::nullopt))},
      {"last value wins",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of("a")).len(ef::VALUE, W())),
       msg(0, eval(std::nullopt, std::nullopt))},
      {"first field 5 of a value wins",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of("a").len(tf::TEXT, "b"))),
       msg(0, eval("a", std::nullopt))},
      {"value field of the wrong wire type skipped",
       W().len(rf::EVALUATION_RESULT, W().varint(ef::VALUE, 4).len(ef::VALUE, value_of("x"))),
       msg(0, eval("x", std::nullopt))},
      {"evaluation result then Lua state notice",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of("loaded")))
           .len(rf::LUA_STATE, notice(1, 1)),
       msg(0, LuaStateNotice{1, true})},
      {"Lua state notice then evaluation result",
       W().len(rf::LUA_STATE, notice(1, 1))
           .len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of("loaded"))),
       msg(0, eval("loaded", std::nullopt))},
      {"notice without ready", W().len(rf::LUA_STATE, W().varint(lf::CONTEXT, 1)),
       msg(0, LuaStateNotice{1, false})},
      {"notice ready 2 is not ready", W().len(rf::LUA_STATE, notice(1, 2)),
       msg(0, LuaStateNotice{1, false})},
      {"first ready wins",
       W().len(rf::LUA_STATE, W().varint(lf::READY, 1).varint(lf::READY, 0).varint(lf::CONTEXT, 2)),
       msg(0, LuaStateNotice{2, true})},
      {"notice for context 2", W().len(rf::LUA_STATE, notice(2, 1)),
       msg(0, LuaStateNotice{2, true})},
      {"other notice", W().len(rf::OTHER_NOTICE, W().varint(1, 1)), msg(0, OtherNotice{})},
      {"reply number only", W().varint(rf::NUMBER, 4), msg(4, std::monostate{})},
      {"unknown fields of every wire type skipped",
       W().raw(bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}))  // field 1, fixed 8 bytes
           .raw(bytes({0x25, 1, 2, 3, 4}))             // field 4, fixed 4 bytes
           .varint(15, 0xFFFFFFFFFFFFFFFFu)
           .len(100, "ignored")
           .len(rf::LUA_STATE, notice(1, 1)),
       msg(0, LuaStateNotice{1, true})},
      {"known field with another wire type skipped",
       W().varint(rf::LUA_STATE, 1).raw(bytes({0x12, 0})),  // field 2, length-delimited
       msg(0, std::monostate{})},
      {"reply number of another wire type skipped",
       W().len(rf::NUMBER, "x").len(rf::VERSION_INFO, W().varint(vf::VERSION, 4)),
       msg(0, VersionInfo{4})},
      {"wire type 3 at the top level", W().len(rf::LUA_STATE, notice(1, 1)).raw(wire_type_3),
       std::nullopt},
      {"wire type 4 at the top level", W().raw(bytes({0x0C})), std::nullopt},
      {"wire type 6 at the top level", W().raw(bytes({0x0E})).len(rf::LUA_STATE, W()),
       std::nullopt},
      {"wire type 7 at the top level", W().raw(bytes({0x0F})), std::nullopt},
      {"truncated varint",
       W().len(rf::LUA_STATE, W().varint(lf::CONTEXT, 1)).raw(bytes({0x10, 0x80})), std::nullopt},
      {"truncated key", W().raw(bytes({0x80})), std::nullopt},
      {"length past the end", W().raw(bytes({0x32, 0x05, 0x08, 0x01})), std::nullopt},
      {"fixed 8 bytes past the end", W().raw(bytes({0x09, 1, 2, 3})), std::nullopt},
      {"fixed 4 bytes past the end", W().raw(bytes({0x0D, 1, 2, 3})), std::nullopt},
      {"varint of 11 bytes",
       W().raw(bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})),
       std::nullopt},
      {"varint wider than 64 bits",
       W().raw(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
       std::nullopt},
      {"largest 64-bit varint",
       W().raw(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
       msg(0xFFFFFFFFFFFFFFFFu, std::monostate{})},
      {"unskippable field ends a notice's scan",
       W().len(rf::LUA_STATE, W().varint(lf::CONTEXT, 1).raw(wire_type_3).varint(lf::READY, 1)),
       msg(0, LuaStateNotice{1, false})},
      {"broken field ends a status scan", W().len(rf::REQUEST_STATUS, W().raw(bytes({0x08, 0x80}))),
       msg(0, RequestStatus{0})},
      {"unskippable field in an evaluation result",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, value_of("loaded")).raw(wire_type_3)),
       std::nullopt},
      {"truncated field in an evaluation result",
       W().len(rf::EVALUATION_RESULT,
               W().len(ef::VALUE, value_of("loaded")).raw(bytes({0x12, 0x09}))),
       std::nullopt},
      {"unskippable field inside a value ends its scan",
       W().len(rf::EVALUATION_RESULT, W().len(ef::VALUE, W().raw(wire_type_3).len(tf::TEXT, "x"))),
       msg(0, eval(std::nullopt, std::nullopt))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole optional, so a refusal and an accepted message without a body cannot pass
    // for each other.
    EXPECT_EQ(decode_debugger_message(c.payload), c.expected);
  }
}

TEST(DebuggerDecode, TextsAreLossyUtf8) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  // One replacement stands for a cut-off sequence that was valid as far as it went, so F0 9F 98
  // gives one. Bytes that cannot belong together are replaced one by one: 80 may not follow E0, so
  // E0 80 80 gives three. The literal with FF is split in two because the hex escape would
  // otherwise take the b as another digit.
  for (const Case& c : std::vector<Case>{
           {"loaded", "loaded"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
           {"a\xFF"
            "b",
            "a" + fffd + "b"},
           {"\xF0\x9F\x98", fffd},  // truncated 4-byte sequence
           {"\xF0\x9F\x98x", fffd + "x"},
           {"\xC0\xAF", fffd + fffd},                        // overlong
           {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong
           {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
           {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
           {"\xE2\x82", fffd},
           {"\x80\x80", fffd + fffd},
       }) {
    SCOPED_TRACE(c.raw);
    auto decoded = decode_debugger_message(
        W().len(rf::EVALUATION_RESULT,
                W().len(ef::VALUE, value_of(c.raw)).len(ef::ERROR_TEXT, c.raw))
            .bytes());
    // Stops the test here on a refusal, as the next line reads through the optional.
    ASSERT_TRUE(decoded.has_value());
    // The same bytes went in as value and as error text, so both must be repaired alike. None of
    // the raw texts is empty, since an empty error would decode to none.
    EXPECT_EQ(decoded->body, DebuggerBody(eval(c.expected, c.expected)));
  }
}

}  // namespace
}  // namespace tallowmere
