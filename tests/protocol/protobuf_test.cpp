/*
 * Checks the protobuf wire format by hand-written bytes and the framing that carries such messages
 * over a stream. ProtoWriter builds messages and ProtoReader walks them key by key; encode_frame
 * puts a length before a payload, and FrameReader collects fed bytes until next_payload can hand
 * out whole ones. The frame tests alternate feed and drain, because a reader may hold several
 * finished payloads or an unfinished one. A bad length breaks the reader for good.
 */
#include "protocol/protobuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/debugger_messages.h"

namespace tallowmere {
namespace {

using ::testing::ElementsAreArray;

// Takes ints so that the tables can mix hex values and characters without casts; a value above 255
// would silently lose its high bits.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

DebuggerMessage msg(std::uint64_t reply, DebuggerBody body) {
  return {reply, std::move(body)};
}

TEST(ProtoWriter, Bytes) {
  struct Case {
    const char* name;
    Bytes written;
    Bytes expected;
  };
  // A key is the field number shifted left by three, plus the wire type: field 2 as text is 2 * 8
  // + 2 = 0x12, and field 16 gives 128, which no longer fits in seven bits. The value 300 splits
  // into 0x2C, sent as 0xAC with the continuation bit, and 2.
  const std::vector<Case> cases = {
      {"varint 0", ProtoWriter().varint(1, 0), bytes({0x08, 0x00})},
      {"varint 300", ProtoWriter().varint(2, 300), bytes({0x10, 0xAC, 0x02})},
      {"varint -1 in ten bytes", ProtoWriter().varint(3, static_cast<std::uint64_t>(-1)),
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"field 16 takes a two-byte key", ProtoWriter().varint(16, 1), bytes({0x80, 0x01, 0x01})},
      {"text", ProtoWriter().len(2, "ab"), bytes({0x12, 0x02, 'a', 'b'})},
      {"empty text", ProtoWriter().len(2, ""), bytes({0x12, 0x00})},
      {"nested message", ProtoWriter().len(3, ProtoWriter().varint(1, 4)),
       bytes({0x1A, 0x02, 0x08, 0x04})},
      {"raw bytes in order", ProtoWriter().varint(1, 1).raw(bytes({0xAA})).varint(1, 2),
       bytes({0x08, 0x01, 0xAA, 0x08, 0x02})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.written, ElementsAreArray(c.expected));
  }
}

TEST(ProtoReader, ReadsWhatTheWriterWrote) {
  Bytes message = ProtoWriter().varint(1, 0xFFFFFFFFFFFFFFFFu).len(2, "text").varint(16, 7);
  ProtoReader in(message);
  std::uint64_t field = 0, value = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> text;
  // Each key must be followed by reading or skipping its value, or the next key would be read from
  // the middle of that value.
  ASSERT_TRUE(in.key(field, type));
  EXPECT_EQ(std::pair(field, type), std::pair(std::uint64_t{1}, std::uint8_t{VARINT}));
  ASSERT_TRUE(in.varint(value));
  EXPECT_EQ(value, 0xFFFFFFFFFFFFFFFFu);
  ASSERT_TRUE(in.key(field, type));
  EXPECT_EQ(std::pair(field, type), std::pair(std::uint64_t{2}, std::uint8_t{LENGTH_DELIMITED}));
  ASSERT_TRUE(in.length_delimited(text));
  EXPECT_EQ(std::string(text.begin(), text.end()), "text");
  ASSERT_TRUE(in.key(field, type));
  EXPECT_EQ(field, 16u);
  ASSERT_TRUE(in.skip(type));
  EXPECT_TRUE(in.at_end());
}

TEST(ProtoReader, SkipsByWireTypeAndNeverPastTheEnd) {
  struct Case {
    const char* name;
    Bytes value;  // what follows the key
    std::uint8_t type;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"varint", bytes({0x80, 0x01}), VARINT, true},
      {"truncated varint", bytes({0x80}), VARINT, false},
      {"fixed 8 bytes", bytes({1, 2, 3, 4, 5, 6, 7, 8}), FIXED64, true},
      {"fixed 8 bytes cut short", bytes({1, 2, 3, 4, 5, 6, 7}), FIXED64, false},
      {"fixed 4 bytes", bytes({1, 2, 3, 4}), FIXED32, true},
      {"fixed 4 bytes cut short", bytes({1, 2, 3}), FIXED32, false},
      {"length and bytes", bytes({0x02, 'a', 'b'}), LENGTH_DELIMITED, true},
      {"length past the end", bytes({0x03, 'a', 'b'}), LENGTH_DELIMITED, false},
      {"start group", bytes({}), 3, false},
      {"end group", bytes({}), 4, false},
      {"undefined 6", bytes({0x00}), 6, false},
      {"undefined 7", bytes({0x00}), 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader starts right at the value, with the type handed to skip directly, so malformed
    // types can be tried without a key.
    ProtoReader in(c.value);
    EXPECT_EQ(in.skip(c.type), c.skipped);
    if (c.skipped) {
      EXPECT_TRUE(in.at_end());
    }
    // Valid are 0, 1, 2 and 5. This judges the type alone: a truncated varint has a valid type
    // even though skipping it fails.
    EXPECT_EQ(is_valid_wire_type(c.type), c.type != 3 && c.type != 4 && c.type < 6);
  }
}

TEST(ProtoReader, FirstFieldScans) {
  Bytes message =
      ProtoWriter().len(1, "a").varint(2, 5).varint(2, 6).len(3, "first").len(3, "second");
  // The first of two equal fields wins, unlike the usual protobuf rule for single fields, where
  // the last one does.
  EXPECT_EQ(first_varint(message, 2), 5u);
  EXPECT_EQ(first_varint(message, 1), std::nullopt) << "field 1 is length-delimited";
  auto text = first_bytes(message, 3);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "first");
  EXPECT_EQ(first_bytes(message, 4), std::nullopt);
  // 0x0B is field 1 with wire type 3, the start of a group. skip refuses groups, so field 2 behind
  // it stays out of reach while field 1 before it is still found.
  Bytes broken = ProtoWriter().varint(1, 1).raw(bytes({0x0B})).varint(2, 1);
  EXPECT_EQ(first_varint(broken, 1), 1u);
  EXPECT_EQ(first_varint(broken, 2), std::nullopt) << "the scan stops at a group";
}

// Writes the length in four bytes, lowest first: 1048577 (0x00100001) becomes 01 00 10 00. The
// length counts these four bytes too, so 4 means an empty payload.
Bytes frame_header(std::uint32_t length) {
  return bytes({static_cast<int>(length & 0xFF), static_cast<int>(length >> 8 & 0xFF),
                static_cast<int>(length >> 16 & 0xFF), static_cast<int>(length >> 24)});
}

// Drains the reader: the payloads, and the error if the stream broke.
struct Drained {
  std::vector<Bytes> payloads;
  std::optional<std::string> error;
};

// next_payload has three outcomes: an error, success without a value when more bytes are needed,
// and a payload. Payloads collected before an error are kept beside it.
Drained drain(FrameReader& reader) {
  Drained out;
  for (;;) {
    auto next = reader.next_payload();
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!next->has_value()) return out;
    out.payloads.push_back(std::move(**next));
  }
}

TEST(Frames, LengthLimits) {
  struct Case {
    std::uint32_t length;
    std::optional<std::string> error;
  };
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
    // resize keeps the header and fills up the rest with 0xAB. For a bad length the header is fed
    // alone, so it must be refused from those four bytes without waiting for a body.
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

TEST(Frames, EmptyPayloadIsReadAndIgnored) {
  FrameReader reader;
  reader.feed(
      concat({frame_header(4), encode_frame(encode_debugger_message({0, VersionInfo{4}}))}));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 2u);
  // The frame reader hands out the empty payload like any other; it is the decoder that finds no
  // message in it.
  EXPECT_EQ(decode_debugger_message(d.payloads[0]), std::nullopt);
  EXPECT_EQ(decode_debugger_message(d.payloads[1]), msg(0, VersionInfo{4}));
}

TEST(Frames, FramesArrivingInPiecesKeepTheirBoundaries) {
  const Bytes first = encode_debugger_message({0, LuaStateNotice{1, true}});
  const Bytes second = encode_debugger_message({2, EvaluationResult{"loaded", std::nullopt}});
  const Bytes stream = concat({encode_frame(first), encode_frame({}), encode_frame(second)});
  // Pieces of 1, 2 and 3 bytes split headers, 5 crosses from a header into its payload, and the
  // whole size delivers three frames in a single feed.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Bytes> got;
    std::vector<bool> mid;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      std::size_t n = std::min(piece, stream.size() - at);
      reader.feed(std::span(stream).subspan(at, n));
      Drained d = drain(reader);
      ASSERT_EQ(d.error, std::nullopt);
      got.insert(got.end(), d.payloads.begin(), d.payloads.end());
      mid.push_back(reader.mid_frame());
    }
    EXPECT_EQ(got, (std::vector<Bytes>{first, Bytes{}, second}));
    EXPECT_FALSE(reader.mid_frame());
    if (piece == 1) {
      EXPECT_TRUE(mid[0]);  // one byte of the first length
      EXPECT_TRUE(mid[4]);  // the length and the first payload byte
      // mid[i] is the state after i + 1 bytes, so this index is the moment the first frame's
      // header and payload are complete.
      EXPECT_FALSE(mid[first.size() + 3]);
    }
  }
}

TEST(Frames, HeaderSplitAcrossFeeds) {
  FrameReader reader;
  Bytes frame = encode_frame(encode_debugger_message({0, RequestStatus{5}}));
  reader.feed(std::span(frame).first(2));
  EXPECT_TRUE(reader.mid_frame());
  EXPECT_EQ(drain(reader).payloads.size(), 0u);
  // Completes the header and adds one payload byte. mid_frame is asked before draining here, so it
  // must already hold right after feed.
  reader.feed(std::span(frame).subspan(2, 3));
  EXPECT_TRUE(reader.mid_frame());
  EXPECT_EQ(drain(reader).payloads.size(), 0u);
  reader.feed(std::span(frame).subspan(5));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 1u);
  EXPECT_EQ(decode_debugger_message(d.payloads[0]), msg(0, RequestStatus{5}));
}

TEST(Frames, PayloadsBeforeABadLengthComeFirstAndTheStreamStaysBroken) {
  FrameReader reader;
  Bytes good = encode_frame(encode_debugger_message({1, std::monostate{}}));
  reader.feed(concat({good, frame_header(3), good}));
  auto first = reader.next_payload();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(decode_debugger_message(**first), msg(1, std::monostate{}));
  // Asked twice because the error must repeat: without a valid length there is no telling where
  // the next frame starts, so the good frame behind it is not looked for.
  for (int i = 0; i < 2; ++i) {
    auto next = reader.next_payload();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), "bad frame length 3");
  }
  reader.feed(good);
  EXPECT_FALSE(reader.next_payload().ok());
}

TEST(Frames, EncodeFrameRoundTrips) {
  Bytes payload = encode_evaluate_request(7, std::string(364, 'x'));
  FrameReader reader;
  // Comparing the payload after the round trip shows that writer and reader agree on counting the
  // header in the length.
  reader.feed(encode_frame(payload));
  Drained d = drain(reader);
  ASSERT_EQ(d.payloads.size(), 1u);
  EXPECT_EQ(d.payloads[0], payload);
}

}  // namespace
}  // namespace tallowmere
