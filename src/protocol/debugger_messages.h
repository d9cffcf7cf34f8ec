// The Script Extender Lua debugger's messages, both directions: what a client (the injector) sends
// and what the debugger answers. The field numbers live here and nowhere else; the agent, the
// stand-in game's debugger and the tests all encode and decode through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/protobuf.h"

namespace tallowmere {

inline constexpr std::string_view DEBUGGER_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEBUGGER_PORT = 9998;

inline constexpr std::uint64_t INITIAL_PROTOCOL_VERSION = 4;
inline constexpr std::uint64_t LUA_CONTEXT = 1;
inline constexpr std::uint64_t STATUS_LUA_NOT_READY = 5;

namespace debugger_field {

// A client's envelope: its request number and one request.
namespace request {
inline constexpr std::uint32_t NUMBER = 1;
inline constexpr std::uint32_t CONNECT = 3;
inline constexpr std::uint32_t EVALUATE = 7;
}  // namespace request

namespace connect {
inline constexpr std::uint32_t VERSION = 1;
}  // namespace connect

namespace evaluate {
inline constexpr std::uint32_t CONTEXT = 1;
inline constexpr std::uint32_t SOURCE = 2;
// The stack frame to evaluate in; always -1, the game's global scope.
inline constexpr std::uint32_t FRAME = 3;
}  // namespace evaluate

// The debugger's envelope: the number of the request it answers and one body.
namespace reply {
inline constexpr std::uint32_t NUMBER = 2;
inline constexpr std::uint32_t VERSION_INFO = 3;
inline constexpr std::uint32_t EVALUATION_RESULT = 5;
inline constexpr std::uint32_t LUA_STATE = 6;
inline constexpr std::uint32_t REQUEST_STATUS = 9;
inline constexpr std::uint32_t OTHER_NOTICE = 10;
}  // namespace reply

namespace version_info {
inline constexpr std::uint32_t VERSION = 1;
}  // namespace version_info

namespace evaluation_result {
inline constexpr std::uint32_t VALUE = 1;
inline constexpr std::uint32_t ERROR_TEXT = 2;
}  // namespace evaluation_result

// The value message inside an evaluation result.
namespace value {
inline constexpr std::uint32_t TEXT = 5;
}  // namespace value

namespace lua_state {
inline constexpr std::uint32_t CONTEXT = 1;
inline constexpr std::uint32_t READY = 2;
}  // namespace lua_state

namespace request_status {
inline constexpr std::uint32_t CODE = 1;
}  // namespace request_status

}  // namespace debugger_field

// What a client sends.
struct DebuggerRequest {
  std::uint64_t number = 0;
  enum class Kind { Other, Connect, Evaluate } kind = Kind::Other;
  std::uint64_t version = 0;  // Connect
  std::uint64_t context = 0;  // Evaluate
  std::string source{};       // Evaluate
  bool operator==(const DebuggerRequest&) const = default;
};

// What the debugger sends.
struct VersionInfo {
  std::uint64_t version = 0;
  bool operator==(const VersionInfo&) const = default;
};

struct EvaluationResult {
  std::optional<std::string> value_text;
  std::optional<std::string> error_text;  // never an empty text when decoded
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

// Request number 1 carrying a connect request for `version`.
Bytes encode_connect_request(std::uint64_t version);

// Evaluates `source` in LUA_CONTEXT.
Bytes encode_evaluate_request(std::uint64_t request_number, std::string_view source);

// Any request, also one of no known kind (its number alone) or for another context.
Bytes encode_debugger_request(const DebuggerRequest& request);

// None when the payload is not a well-formed message. A sub-message of a kind not listed must be
// well-formed too.
std::optional<DebuggerRequest> decode_debugger_request(std::span<const std::uint8_t> payload);

// The debugger's side. A reply number of 0 is left out, as Protocol Buffers leave out defaults; a
// present error text is written even when empty.
Bytes encode_debugger_message(const DebuggerMessage& message);

// None for an empty or malformed payload; such a frame is to be ignored.
std::optional<DebuggerMessage> decode_debugger_message(std::span<const std::uint8_t> payload);

}  // namespace tallowmere
