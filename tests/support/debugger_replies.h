// What a Lua debugger sends and what the injector asks of it, as payloads, for the tests that
// play the debugger's part.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/bridge/debugger_session.h"
#include "protocol/debugger_messages.h"

namespace tallowmere::test {

inline Bytes lua_state(std::uint64_t context, bool ready) {
  return encode_debugger_message({0, LuaStateNotice{context, ready}});
}
inline Bytes version_info(std::uint64_t v) {
  return encode_debugger_message({0, VersionInfo{v}});
}
inline Bytes value_result(std::uint64_t reply, std::string_view value) {
  return encode_debugger_message({reply, EvaluationResult{std::string(value), std::nullopt}});
}
inline Bytes error_result(std::uint64_t reply, std::string_view error) {
  return encode_debugger_message({reply, EvaluationResult{std::nullopt, std::string(error)}});
}
inline Bytes request_status(std::uint64_t reply, std::uint64_t code) {
  return encode_debugger_message({reply, RequestStatus{code}});
}
// The injector's evaluate request with the given number.
inline Bytes evaluate(std::uint64_t number) {
  return encode_evaluate_request(number, BOOTSTRAP_CHUNK);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tallowmere::test
