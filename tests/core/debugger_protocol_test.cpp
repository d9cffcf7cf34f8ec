/*
 * Pins down the debugger's wire format in both directions: the exact bytes of requests, the
 * reading of received messages, and the splitting of a byte stream into frames. A frame is a
 * four-byte length, which counts itself, followed by a protobuf payload. The encode tests compare
 * with bytes written out by hand and with protoc's reading, while the decode tests build their
 * input with ProtoWriter. The frame tests feed a FrameReader, take out what it has ready, and pass
 * some payloads on to decode_debugger_message().
 */
#include "core/debugger_protocol.h"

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
  // decltype(body) is a const reference, so decay_t is needed before the types can compare equal.
  // The branches are if constexpr because body.version, for one, would not compile for the types
  // that lack it.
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

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Received messages are built with ProtoWriter, whose output the exact-bytes tests pin down.
ProtoWriter value_of(std::string_view text) {
  // Field 5 holds the text inside a value message; callers nest this in field 1 of an evaluation
  // result.
  return ProtoWriter().len(5, text);
}

// A reply number of 0 is also what the decoder gives when the message carries none.
DebuggerMessage msg(std::uint64_t reply, DebuggerBody body) {
  return {reply, std::move(body)};
}

EvaluationResult eval(std::optional<std::string> value, std::optional<std::string> error) {
  return {std::move(value), std::move(error)};
}

// A stand-in for the bootstrap chunk: nine lines of Lua, 364 bytes, no final line end.
std::string chunk_364() {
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

TEST(DebuggerEncode, ConnectRequestBytes) {
  // 0x0A is the frame length, 10, header included. Then 08 01 is field 1 with value 1, 1A 02 opens
  // field 3 with two bytes, and 08 04 is the protocol version inside it.
  EXPECT_THAT(
      encode_frame(encode_connect_request(INITIAL_PROTOCOL_VERSION)),
      ElementsAreArray(bytes({0x0A, 0x00, 0x00, 0x00, 0x08, 0x01, 0x1A, 0x02, 0x08, 0x04})));
  // 128 no longer fits in seven bits, so the version takes two bytes and the enclosing length
  // grows from 2 to 3.
  EXPECT_THAT(encode_connect_request(128),
              ElementsAreArray(bytes({0x08, 0x01, 0x1A, 0x03, 0x08, 0x80, 0x01})));
  // A zero version is written out and not left off as a default.
  EXPECT_THAT(encode_connect_request(0),
              ElementsAreArray(bytes({0x08, 0x01, 0x1A, 0x02, 0x08, 0x00})));
}

TEST(DebuggerEncode, EvaluateRequestWithTheChunk) {
  std::string source = chunk_364();
  // The length bytes below hold only for this size, so a changed chunk must stop the test here.
  ASSERT_EQ(source.size(), 364u);
  Bytes frame = encode_frame(encode_evaluate_request(2, source));
  ASSERT_EQ(frame.size(), 389u);
  // 85 01 is 133 + 1 * 256 = 389, the whole frame. FC 02 is 124 + 2 * 128 = 380, the size of field
  // 7: 2 bytes for 08 01, 3 for the source's key and length, 364 of source and 11 for the last
  // field. EC 02 is 108 + 2 * 128 = 364. The nine FF bytes and the 01 at the end are -1 as a
  // 64-bit varint.
  Bytes expected = concat(
      {bytes({0x85, 0x01, 0x00, 0x00, 0x08, 0x02, 0x3A, 0xFC, 0x02, 0x08, 0x01, 0x12, 0xEC, 0x02}),
       text_bytes(source),
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
  EXPECT_THAT(frame, ElementsAreArray(expected));
}

TEST(DebuggerEncode, RequestNumberVarintWidths) {
  std::string source = chunk_364();
  const Bytes with_two = encode_evaluate_request(2, source);
  // Skips the key 08 and the one-byte number 2; what follows does not depend on the number.
  const Bytes rest(with_two.begin() + 2, with_two.end());
  struct Case {
    std::uint64_t number;
    Bytes varint;
  };
  // Varints hold seven bits a byte, lowest first, with the top bit set while more follow: 300 is
  // 44 + 2 * 128, so AC (44 with the top bit) and then 02. 127 and 128 lie on either side of the
  // step from one byte to two.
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

TEST(DebuggerEncode, EmptySource) {
  // The source field is still sent, with length 0, so field 7 holds 2 + 2 + 11 = 15 bytes, the 0F.
  EXPECT_THAT(encode_evaluate_request(2, ""),
              ElementsAreArray(bytes({0x08, 0x02, 0x3A, 0x0F, 0x08, 0x01, 0x12, 0x00, 0x18, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
}

std::string run_protoc_decode_raw(const std::filesystem::path& input) {
  // The path goes into single quotes for the shell, so it must not contain one. Standard error is
  // joined to the output, so a complaint from protoc, or from the shell when protoc is not
  // installed, shows up in the failed comparison.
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

// protoc reads the payload without a schema, so agreement does not rest on our own reader. It
// takes the bare message, hence no encode_frame() here.
TEST_F(DebuggerProtoc, ARealDecoderReadsOurPayloads) {
  Bytes connect = encode_connect_request(INITIAL_PROTOCOL_VERSION);
  spit(root() / "connect.bin", std::string(connect.begin(), connect.end()));
  EXPECT_EQ(run_protoc_decode_raw(root() / "connect.bin"), "1: 1\n3 {\n  1: 4\n}\n");

  std::string source = chunk_364();
  Bytes evaluate = encode_evaluate_request(300, source);
  spit(root() / "evaluate.bin", std::string(evaluate.begin(), evaluate.end()));
  std::string decoded = run_protoc_decode_raw(root() / "evaluate.bin");
  EXPECT_THAT(decoded,
              ::testing::StartsWith("1: 300\n7 {\n  1: 1\n  2: \"(function()\\n  local src"));
  // Without a schema protoc prints the varint unsigned, so -1 appears as 2^64 - 1.
  EXPECT_THAT(decoded, ::testing::EndsWith("end)()\"\n  3: 18446744073709551615\n}\n"));
}

// ProtoWriter converts to Bytes, so a payload can be given as a chain of fields. An expected
// nullopt means the whole message is refused.
struct DecodeCase {
  const char* name;
  Bytes payload;
  std::optional<DebuggerMessage> expected;
};

// Repeats follow different rules by level. In the message the last reply number and the last body
// win, so a Lua state notice after an evaluation result replaces it. Inside a body the first
// status code, ready flag or error text wins, but the last value message does, even when it has no
// text. An empty error text counts as no error, whereas an empty value text is kept.
TEST(DebuggerDecode, Table) {
  // A key is field number * 8 + wire type: 0x32 is 6 * 8 + 2, field 6 with a length, and 0x10 is
  // field 2 as a varint, the reply number. The raw cases below are written this way. A varint has
  // at most ten bytes, and nine of them carry 63 bits, so the tenth can add only one more: 01
  // there is accepted and 02 refused.
  const Bytes wire_type_3 = bytes({0x0B});  // field 1, start group
  // How far damage reaches depends on where it lies. At the top level or in an evaluation result
  // it refuses the whole message. In a notice, a status or a value it ends that scan and keeps
  // what was read, so context 1, a group key, then ready 1 gives context 1, not ready. Unknown
  // fields and known ones of another wire type are skipped, and a message left with no body is
  // still valid, though an empty payload is not.
  const std::vector<DecodeCase> cases = {
      {"empty payload", {}, std::nullopt},
      {"version info", ProtoWriter().len(3, ProtoWriter().varint(1, 5)), msg(0, VersionInfo{5})},
      {"version info without a version", ProtoWriter().len(3, ProtoWriter()), msg(0, VersionInfo{0})},
      {"reply number and request status", ProtoWriter().varint(2, 7).len(9, ProtoWriter().varint(1, 5)),
       msg(7, RequestStatus{5})},
      {"later reply number wins", ProtoWriter().varint(2, 7).len(9, ProtoWriter().varint(1, 3)).varint(2, 9),
       msg(9, RequestStatus{3})},
      {"request status without a code", ProtoWriter().len(9, ProtoWriter()), msg(0, RequestStatus{0})},
      {"first status code wins", ProtoWriter().len(9, ProtoWriter().varint(1, 5).varint(1, 6)),
       msg(0, RequestStatus{5})},
      {"loaded with an empty error",
       ProtoWriter().varint(2, 2).len(5, ProtoWriter().len(1, value_of("loaded")).len(2, "")),
       msg(2, eval("loaded", std::nullopt))},
      {"error text", ProtoWriter().varint(2, 3).len(5, ProtoWriter().len(2, "boom")),
       msg(3, eval(std::nullopt, "boom"))},
      {"first error text wins", ProtoWriter().len(5, ProtoWriter().len(2, "first").len(2, "second")),
       msg(0, eval(std::nullopt, "first"))},
      {"value without field 5", ProtoWriter().len(5, ProtoWriter().len(1, ProtoWriter().varint(5, 1))),
       msg(0, eval(std::nullopt, std::nullopt))},
      {"empty value text", ProtoWriter().len(5, ProtoWriter().len(1, value_of(""))), msg(0, eval("", std::nullopt))},
      {"last value wins", ProtoWriter().len(5, ProtoWriter().len(1, value_of("a")).len(1, ProtoWriter())),
       msg(0, eval(std::nullopt, std::nullopt))},
      {"first field 5 of a value wins", ProtoWriter().len(5, ProtoWriter().len(1, value_of("a").len(5, "b"))),
       msg(0, eval("a", std::nullopt))},
      {"value field of the wrong wire type skipped",
       ProtoWriter().len(5, ProtoWriter().varint(1, 4).len(1, value_of("x"))), msg(0, eval("x", std::nullopt))},
      {"evaluation result then Lua state notice",
       ProtoWriter().len(5, ProtoWriter().len(1, value_of("loaded"))).len(6, ProtoWriter().varint(1, 1).varint(2, 1)),
       msg(0, LuaStateNotice{1, true})},
      {"Lua state notice then evaluation result",
       ProtoWriter().len(6, ProtoWriter().varint(1, 1).varint(2, 1)).len(5, ProtoWriter().len(1, value_of("loaded"))),
       msg(0, eval("loaded", std::nullopt))},
      {"notice without ready", ProtoWriter().len(6, ProtoWriter().varint(1, 1)), msg(0, LuaStateNotice{1, false})},
      {"notice ready 2 is not ready", ProtoWriter().len(6, ProtoWriter().varint(1, 1).varint(2, 2)),
       msg(0, LuaStateNotice{1, false})},
      {"first ready wins", ProtoWriter().len(6, ProtoWriter().varint(2, 1).varint(2, 0).varint(1, 2)),
       msg(0, LuaStateNotice{2, true})},
      {"notice for context 2", ProtoWriter().len(6, ProtoWriter().varint(1, 2).varint(2, 1)),
       msg(0, LuaStateNotice{2, true})},
      {"other notice", ProtoWriter().len(10, ProtoWriter().varint(1, 1)), msg(0, OtherNotice{})},
      {"reply number only", ProtoWriter().varint(2, 4), msg(4, std::monostate{})},
      {"unknown fields of every wire type skipped",
       ProtoWriter().raw(bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}))  // field 1, fixed 8 bytes
           .raw(bytes({0x25, 1, 2, 3, 4}))              // field 4, fixed 4 bytes
           .varint(15, 0xFFFFFFFFFFFFFFFFu)
           .len(100, "ignored")
           .len(6, ProtoWriter().varint(1, 1).varint(2, 1)),
       msg(0, LuaStateNotice{1, true})},
      {"known field with another wire type skipped", ProtoWriter().varint(6, 1).raw(bytes({0x12, 0})),
       msg(0, std::monostate{})},
      {"reply number of another wire type skipped", ProtoWriter().len(2, "x").len(3, ProtoWriter().varint(1, 4)),
       msg(0, VersionInfo{4})},
      {"wire type 3 at the top level", ProtoWriter().len(6, ProtoWriter().varint(1, 1).varint(2, 1)).raw(wire_type_3),
       std::nullopt},
      {"wire type 4 at the top level", ProtoWriter().raw(bytes({0x0C})), std::nullopt},
      {"wire type 6 at the top level", ProtoWriter().raw(bytes({0x0E})).len(6, ProtoWriter()), std::nullopt},
      {"wire type 7 at the top level", ProtoWriter().raw(bytes({0x0F})), std::nullopt},
      {"truncated varint", ProtoWriter().len(6, ProtoWriter().varint(1, 1)).raw(bytes({0x10, 0x80})), std::nullopt},
      {"truncated key", ProtoWriter().raw(bytes({0x80})), std::nullopt},
      {"length past the end", ProtoWriter().raw(bytes({0x32, 0x05, 0x08, 0x01})), std::nullopt},
      {"fixed 8 bytes past the end", ProtoWriter().raw(bytes({0x09, 1, 2, 3})), std::nullopt},
      {"fixed 4 bytes past the end", ProtoWriter().raw(bytes({0x0D, 1, 2, 3})), std::nullopt},
      {"varint of 11 bytes",
       ProtoWriter().raw(bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})),
       std::nullopt},
      {"varint wider than 64 bits",
       ProtoWriter().raw(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
       std::nullopt},
      {"largest 64-bit varint",
       ProtoWriter().raw(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
       msg(0xFFFFFFFFFFFFFFFFu, std::monostate{})},
      {"unskippable field ends a notice's scan",
       ProtoWriter().len(6, ProtoWriter().varint(1, 1).raw(wire_type_3).varint(2, 1)),
       msg(0, LuaStateNotice{1, false})},
      {"broken field ends a status scan", ProtoWriter().len(9, ProtoWriter().raw(bytes({0x08, 0x80}))),
       msg(0, RequestStatus{0})},
      {"unskippable field in an evaluation result",
       ProtoWriter().len(5, ProtoWriter().len(1, value_of("loaded")).raw(wire_type_3)), std::nullopt},
      {"truncated field in an evaluation result",
       ProtoWriter().len(5, ProtoWriter().len(1, value_of("loaded")).raw(bytes({0x12, 0x09}))), std::nullopt},
      {"unskippable field inside a value ends its scan",
       ProtoWriter().len(5, ProtoWriter().len(1, ProtoWriter().raw(wire_type_3).len(5, "x"))),
       msg(0, eval(std::nullopt, std::nullopt))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_debugger_message(c.payload), c.expected);
  }
}

TEST(DebuggerDecode, TextsAreLossyUtf8) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence cut short after a good start gives one replacement character, as F0 9F 98 does.
  // Bytes that cannot belong together give one each: in E0 80 80 the second byte is below what may
  // follow E0, so all three are replaced separately. The literal with FF is split before the b
  // because a hex escape would take the b as a further digit.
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
    // The same text goes in as value and as error, so both are checked for the same conversion.
    auto decoded =
        decode_debugger_message(ProtoWriter().len(5, ProtoWriter().len(1, value_of(c.raw)).len(2, c.raw)).bytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->body, DebuggerBody(eval(c.expected, c.expected)));
  }
}

// Lowest byte first: 1048576 is 0x100000 and becomes 00 00 10 00. The length is taken as given, so
// tests can write bad ones.
Bytes frame_header(std::uint32_t length) {
  return bytes({static_cast<int>(length & 0xFF), static_cast<int>(length >> 8 & 0xFF),
                static_cast<int>(length >> 16 & 0xFF), static_cast<int>(length >> 24)});
}

// Drains the reader: the payloads, and the error if the stream broke.
struct Drained {
  std::vector<Bytes> payloads;
  std::optional<std::string> error;
};

Drained drain(FrameReader& reader) {
  Drained out;
  for (;;) {
    // Three outcomes: an error, an empty optional when no whole frame is buffered, or a payload.
    // Payloads taken before an error stay in the result.
    auto next = reader.next_payload();
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!next->has_value()) return out;
    out.payloads.push_back(std::move(**next));
  }
}

TEST(DebuggerFrames, LengthLimits) {
  struct Case {
    std::uint32_t length;
    std::optional<std::string> error;
  };
  // For the bad lengths only the header is fed, so the error must come from the length alone,
  // without waiting for a payload. 4 is the smallest good length, a header with nothing after it,
  // and 1048576 the largest.
  for (const Case& c : std::vector<Case>{
           {0, "bad frame length 0"},
           {3, "bad frame length 3"},
           {1048577, "bad frame length 1048577"},
           {0xFFFFFFFFu, "bad frame length 4294967295"},
           {4, std::nullopt},
           {5, std::nullopt},
           {1048576, std::nullopt},
       }) {
    SCOPED_TRACE(c.length);
    FrameReader reader;
    Bytes stream = frame_header(c.length);
    // resize() counts the header already in the stream, so length 5 adds one byte of payload.
    if (c.length >= 4 && c.length <= MAX_FRAME_LENGTH) stream.resize(c.length, 0xAB);
    reader.feed(stream);
    Drained d = drain(reader);
    EXPECT_EQ(d.error, c.error);
    if (!c.error) {
      ASSERT_EQ(d.payloads.size(), 1u);
      EXPECT_EQ(d.payloads[0].size(), c.length - 4);
      EXPECT_EQ(d.payloads[0], Bytes(c.length - 4, 0xAB));
      EXPECT_FALSE(reader.mid_frame());
    }
  }
}

TEST(DebuggerFrames, EmptyPayloadIsReadAndIgnored) {
  FrameReader reader;
  // A frame of length 4 yields an empty payload, which the decoder refuses without disturbing the
  // frame behind it.
  reader.feed(concat({frame_header(4), encode_frame(ProtoWriter().len(3, ProtoWriter().varint(1, 4)).bytes())}));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 2u);
  EXPECT_EQ(decode_debugger_message(d.payloads[0]), std::nullopt);
  EXPECT_EQ(decode_debugger_message(d.payloads[1]), msg(0, VersionInfo{4}));
}

TEST(DebuggerFrames, FramesArrivingInPiecesKeepTheirBoundaries) {
  const Bytes first = ProtoWriter().len(6, ProtoWriter().varint(1, 1).varint(2, 1));
  const Bytes second = ProtoWriter().varint(2, 2).len(5, ProtoWriter().len(1, value_of("loaded")));
  const Bytes stream = concat({encode_frame(first), encode_frame({}), encode_frame(second)});
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Bytes> got;
    std::vector<bool> mid;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The stream is 32 bytes, so pieces of 3 or 5 leave a last one of 2.
      std::size_t n = std::min(piece, stream.size() - at);
      reader.feed(std::span(stream).subspan(at, n));
      Drained d = drain(reader);
      ASSERT_EQ(d.error, std::nullopt);
      got.insert(got.end(), d.payloads.begin(), d.payloads.end());
      mid.push_back(reader.mid_frame());
    }
    EXPECT_EQ(got, (std::vector<Bytes>{first, Bytes{}, second}));
    EXPECT_FALSE(reader.mid_frame());
    // With single bytes, mid[i] is the state after byte i + 1, once finished frames are drained.
    // The first payload is 6 bytes, so its frame ends at byte 10, which is index 6 + 3 = 9.
    if (piece == 1) {
      EXPECT_TRUE(mid[0]);  // one byte of the first length
      EXPECT_TRUE(mid[4]);  // the length and the first payload byte
      EXPECT_FALSE(mid[first.size() + 3]);
    }
  }
}

TEST(DebuggerFrames, HeaderSplitAcrossFeeds) {
  FrameReader reader;
  Bytes frame = encode_frame(ProtoWriter().len(9, ProtoWriter().varint(1, 5)).bytes());
  reader.feed(std::span(frame).first(2));
  EXPECT_TRUE(reader.mid_frame());
  EXPECT_EQ(drain(reader).payloads.size(), 0u);
  // These three bytes finish the header and bring one of the four payload bytes, so there is still
  // nothing to hand out.
  reader.feed(std::span(frame).subspan(2, 3));
  EXPECT_TRUE(reader.mid_frame());
  EXPECT_EQ(drain(reader).payloads.size(), 0u);
  reader.feed(std::span(frame).subspan(5));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 1u);
  EXPECT_EQ(decode_debugger_message(d.payloads[0]), msg(0, RequestStatus{5}));
}

TEST(DebuggerFrames, PayloadsBeforeABadLengthComeFirstAndTheStreamStaysBroken) {
  FrameReader reader;
  Bytes good = encode_frame(ProtoWriter().varint(2, 1).bytes());
  // The good frame behind the bad length is not returned: a length that cannot be used gives no
  // place where the next frame would start.
  reader.feed(concat({good, frame_header(3), good}));
  auto first = reader.next_payload();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(decode_debugger_message(**first), msg(1, std::monostate{}));
  // Asked twice, because the error has to last and not be used up by the first call.
  for (int i = 0; i < 2; ++i) {
    auto next = reader.next_payload();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), "bad frame length 3");
  }
  reader.feed(good);
  EXPECT_FALSE(reader.next_payload().ok());
}

TEST(DebuggerFrames, EncodeFrameRoundTrips) {
  // The payload is 385 bytes, so the frame length, 389, needs two of the header's bytes.
  Bytes payload = encode_evaluate_request(7, chunk_364());
  FrameReader reader;
  reader.feed(encode_frame(payload));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 1u);
  EXPECT_EQ(d.payloads[0], payload);
}

}  // namespace
}  // namespace tallowmere
