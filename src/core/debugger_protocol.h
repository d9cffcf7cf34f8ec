// The Script Extender Lua debugger's wire protocol: length-prefixed frames carrying Protocol
// Buffers messages, encoded and decoded by hand from the few fields the injector uses. No socket
// code: the connection layer feeds received bytes to a FrameReader and writes encode_frame output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tallowmere {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view DEBUGGER_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEBUGGER_PORT = 9998;
struct DebuggerEndpoint {
  std::string_view host;
  std::uint16_t port;
};
inline constexpr DebuggerEndpoint DEBUGGER_ADDRESS{DEBUGGER_HOST, DEBUGGER_PORT};

// Bounds the whole frame, the 4 length bytes included.
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 1'048'576;
inline constexpr std::uint64_t INITIAL_PROTOCOL_VERSION = 4;
inline constexpr std::uint64_t LUA_CONTEXT = 1;
inline constexpr std::uint64_t STATUS_LUA_NOT_READY = 5;

// The read error for a stream that ends before a whole frame arrived.
inline constexpr std::string_view EARLY_EOF = "early eof";

struct VersionInfo {
  std::uint64_t version = 0;
  bool operator==(const VersionInfo&) const = default;
};

struct EvaluationResult {
  std::optional<std::string> value_text;
  std::optional<std::string> error_text;  // never an empty text
  bool operator==(const EvaluationResult&) const = default;
};

struct LuaStateNotice {
  std::uint64_t context = 0;
  bool ready = false;
  bool operator==(const LuaStateNotice&) const = default;
};

struct RequestStatus {
  std::uint64_t status_code = 0;
  bool operator==(const RequestStatus&) const = default;
};

struct OtherNotice {
  bool operator==(const OtherNotice&) const = default;
};

using DebuggerBody = std::variant<std::monostate, VersionInfo, EvaluationResult, LuaStateNotice,
                                  RequestStatus, OtherNotice>;

struct DebuggerMessage {
  std::uint64_t reply_number = 0;
  DebuggerBody body;  // std::monostate when the payload held none of the known kinds
  bool operator==(const DebuggerMessage&) const = default;
};

// Writes Protocol Buffers fields. The request encoders below use it, and so can anything that
// needs to speak the debugger's side of the protocol.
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

// Request number 1 carrying a connect request for `version`.
Bytes encode_connect_request(std::uint64_t version);

// Evaluates `source` in LUA_CONTEXT.
Bytes encode_evaluate_request(std::uint64_t request_number, std::string_view source);

// None for an empty or malformed payload; such a frame is to be ignored.
std::optional<DebuggerMessage> decode_debugger_message(std::span<const std::uint8_t> payload);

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
