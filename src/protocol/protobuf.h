// Protocol Buffers wire format written and read by hand (no schema, only field numbers and wire
// types), and the length-prefixed frames the Script Extender's debugger sends them in. Nothing
// here knows a message: debugger_messages.h does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace tallowmere {

using Bytes = std::vector<std::uint8_t>;

enum WireType : std::uint8_t { VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, FIXED32 = 5 };

// Types 3 and 4 (groups), 6 and 7 are not accepted.
bool is_valid_wire_type(std::uint8_t type);

// Writes Protocol Buffers fields.
class ProtoWriter {
 public:
  ProtoWriter& varint(std::uint32_t field, std::uint64_t value);
  ProtoWriter& len(std::uint32_t field, std::span<const std::uint8_t> bytes);
  ProtoWriter& len(std::uint32_t field, std::string_view text);
  ProtoWriter& len(std::uint32_t field, const ProtoWriter& message);
  // Appends bytes that are already encoded.
  ProtoWriter& raw(std::span<const std::uint8_t> bytes);
  const Bytes& bytes() const { return out_; }
  operator Bytes() const { return out_; }

 private:
  Bytes out_;
};

// Reads Protocol Buffers fields from a received message. Every read checks the end first, so
// malformed input can never move it past the end; a read that fails returns false.
class ProtoReader {
 public:
  explicit ProtoReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool at_end() const { return rest_.empty(); }
  bool varint(std::uint64_t& value);
  bool key(std::uint64_t& field, std::uint8_t& type);
  bool length_delimited(std::span<const std::uint8_t>& bytes);
  // Steps over a field's value by its wire type; false for groups and undefined types.
  bool skip(std::uint8_t type);

 private:
  bool advance(std::size_t count);
  std::span<const std::uint8_t> rest_;
};

// The first varint (or length-delimited) field numbered `wanted` in `message`. The scan stops at
// the first field it cannot step over, as if the field sought were absent.
std::optional<std::uint64_t> first_varint(std::span<const std::uint8_t> message,
                                          std::uint64_t wanted);
std::optional<std::span<const std::uint8_t>> first_bytes(std::span<const std::uint8_t> message,
                                                         std::uint64_t wanted);

// Bounds the whole frame, the 4 length bytes included.
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 1'048'576;

// The read error for a stream that ends before a whole frame arrived.
inline constexpr std::string_view EARLY_EOF = "early eof";

// The frame that carries `payload`: its length (payload + 4) as 4 little-endian bytes, then it.
Bytes encode_frame(std::span<const std::uint8_t> payload);

// Splits a received byte stream into frame payloads. Bytes may arrive in pieces of any size; a
// frame begun in one feed is continued by the next, so a reader that gives up waiting keeps its
// place in the stream. A frame's payload buffer is allocated once its length is known to be valid,
// at exactly that size.
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> data);

  // The next complete payload, none while more bytes are needed, or the error "bad frame length N"
  // once the stream reached a bad length (after every payload received before it). A broken stream
  // stays broken: later bytes are ignored.
  Result<std::optional<Bytes>> next_payload();

  // True when part of a frame (its length or its payload) has been received. The stream ending at
  // any point before a whole frame is the error EARLY_EOF, whether or not a frame was begun.
  bool mid_frame() const;

 private:
  std::uint8_t header_[4] = {};
  std::size_t header_filled_ = 0;
  std::size_t payload_size_ = 0;
  Bytes payload_;
  bool in_payload_ = false;
  std::deque<Bytes> ready_;
  std::optional<std::string> error_;
};

}  // namespace tallowmere
