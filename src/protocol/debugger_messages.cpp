/*
 * Converts debugger requests and replies between C++ structs and Protocol Buffers bytes, in both
 * directions. The two connect and evaluate helpers fill in a DebuggerRequest and leave the writing
 * to the general encoder. Decoding goes field by field over the envelope, then over the
 * sub-message inside it, and malformed framing met on the way gives none instead of a partial
 * result. Unknown fields are stepped over, their order does not matter, and when an envelope holds
 * several known bodies the last one wins.
 */
#include "protocol/debugger_messages.h"

#include <type_traits>
#include <utility>

#include "protocol/text.h"

namespace tallowmere {

namespace f = debugger_field;

namespace {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// None when the result is malformed, which makes the whole payload malformed.
std::optional<EvaluationResult> decode_evaluation_result(std::span<const std::uint8_t> message) {
  EvaluationResult result;
  // Stays a view into `message` until the loop ends, so text is converted once, for the error that
  // is kept.
  std::optional<std::span<const std::uint8_t>> error;
  ProtoReader in(message);
  while (!in.at_end()) {
    std::uint64_t field = 0;
    std::uint8_t type = 0;
    if (!in.key(field, type)) return std::nullopt;
    // The wire type is part of the test: a VALUE or ERROR_TEXT field of another type falls through
    // to the skip below and leaves the result untouched.
    if (type == LENGTH_DELIMITED &&
        (field == f::evaluation_result::VALUE || field == f::evaluation_result::ERROR_TEXT)) {
      std::span<const std::uint8_t> bytes;
      if (!in.length_delimited(bytes)) return std::nullopt;
      if (field == f::evaluation_result::VALUE) {
        auto text = first_bytes(bytes, f::value::TEXT);
        // A later value replaces an earlier one, even with nothing: a value message in which no
        // text is found resets `value_text` to none and does not fail the result. Errors go the
        // other way, as the first one is kept.
        result.value_text = text ? std::optional(utf8_lossy(*text)) : std::nullopt;
      } else if (!error) {
        error = bytes;
      }
    } else if (!in.skip(type)) {
      return std::nullopt;
    }
  }
  // An empty error text counts as no error. Because the first error was kept, an empty one
  // followed by "x" also ends as none.
  if (error && !error->empty()) result.error_text = utf8_lossy(*error);
  return result;
}

// Walks a message, handing each varint and length-delimited field to `on_varint` / `on_bytes`;
// false when malformed or when `on_bytes` refuses its field.
template <typename OnVarint, typename OnBytes>
bool walk(std::span<const std::uint8_t> message, OnVarint on_varint, OnBytes on_bytes) {
  ProtoReader r(message);
  while (!r.at_end()) {
    std::uint64_t field = 0;
    std::uint8_t type = 0;
    if (!r.key(field, type)) return false;
    if (type == VARINT) {
      std::uint64_t v = 0;
      if (!r.varint(v)) return false;
      on_varint(field, v);
    } else if (type == LENGTH_DELIMITED) {
      std::span<const std::uint8_t> b;
      if (!r.length_delimited(b)) return false;
      // The callback's false ends the walk, which is how a malformed sub-message, walked inside
      // the callback, makes the outer message fail too. `on_varint` has no such say.
      if (!on_bytes(field, b)) return false;
    } else if (!r.skip(type)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Bytes encode_connect_request(std::uint64_t version) {
  return encode_debugger_request(
      {.number = 1, .kind = DebuggerRequest::Kind::Connect, .version = version});
}

Bytes encode_evaluate_request(std::uint64_t request_number, std::string_view source) {
  return encode_debugger_request({.number = request_number,
                                  .kind = DebuggerRequest::Kind::Evaluate,
                                  .context = LUA_CONTEXT,
                                  .source = std::string(source)});
}

Bytes encode_debugger_request(const DebuggerRequest& request) {
  ProtoWriter out;
  out.varint(f::request::NUMBER, request.number);
  switch (request.kind) {
    case DebuggerRequest::Kind::Connect:
      // A sub-message is built in its own writer because its length has to precede its bytes.
      out.len(f::request::CONNECT, ProtoWriter().varint(f::connect::VERSION, request.version));
      break;
    case DebuggerRequest::Kind::Evaluate: {
      // The frame is always -1, which a varint carries as its 64-bit two's complement.
      ProtoWriter body;
      body.varint(f::evaluate::CONTEXT, request.context)
          .len(f::evaluate::SOURCE, request.source)
          .varint(f::evaluate::FRAME, static_cast<std::uint64_t>(-1));
      out.len(f::request::EVALUATE, body);
      break;
    }
    case DebuggerRequest::Kind::Other:
      break;
  }
  return out;
}

std::optional<DebuggerRequest> decode_debugger_request(std::span<const std::uint8_t> payload) {
  DebuggerRequest request;
  auto ignore_varint = [](std::uint64_t, std::uint64_t) {};
  auto ignore_bytes = [](std::uint64_t, std::span<const std::uint8_t>) { return true; };
  bool ok = walk(
      payload,
      [&](std::uint64_t field, std::uint64_t v) {
        // Set on its own, so the number may come before or after the body.
        if (field == f::request::NUMBER) request.number = v;
      },
      [&](std::uint64_t field, std::span<const std::uint8_t> body) {
        if (field == f::request::CONNECT) {
          // Starts afresh but carries the number over, so nothing of an earlier body survives: an
          // evaluate request followed by a connect request leaves `context` 0 and `source` empty.
          request =
              DebuggerRequest{.number = request.number, .kind = DebuggerRequest::Kind::Connect};
          return walk(
              body,
              [&](std::uint64_t sub, std::uint64_t v) {
                if (sub == f::connect::VERSION) request.version = v;
              },
              ignore_bytes);
        }
        if (field == f::request::EVALUATE) {
          request =
              DebuggerRequest{.number = request.number, .kind = DebuggerRequest::Kind::Evaluate};
          return walk(
              body,
              [&](std::uint64_t sub, std::uint64_t v) {
                if (sub == f::evaluate::CONTEXT) request.context = v;
              },
              [&](std::uint64_t sub, std::span<const std::uint8_t> b) {
                // The source is copied byte for byte, with no UTF-8 repair, unlike the texts of an
                // evaluation result.
                if (sub == f::evaluate::SOURCE) request.source.assign(b.begin(), b.end());
                return true;
              });
        }
        // Checks the framing of one level only: `ignore_bytes` accepts whatever is nested deeper
        // without looking inside.
        return walk(body, ignore_varint, ignore_bytes);
      });
  if (!ok) return std::nullopt;
  return request;
}

Bytes encode_debugger_message(const DebuggerMessage& message) {
  ProtoWriter out;
  if (message.reply_number != 0) out.varint(f::reply::NUMBER, message.reply_number);
  // std::monostate matches no branch and writes nothing. Together with reply number 0 that gives
  // an empty payload, which decode_debugger_message turns down.
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, VersionInfo>) {
          out.len(f::reply::VERSION_INFO,
                  ProtoWriter().varint(f::version_info::VERSION, body.version));
        } else if constexpr (std::is_same_v<T, EvaluationResult>) {
          ProtoWriter result;
          if (body.value_text) {
            result.len(f::evaluation_result::VALUE,
                       ProtoWriter().len(f::value::TEXT, *body.value_text));
          }
          // Presence decides here, not length, so a present but empty error text does not survive
          // a round trip: decoding turns it into none.
          if (body.error_text) result.len(f::evaluation_result::ERROR_TEXT, *body.error_text);
          out.len(f::reply::EVALUATION_RESULT, result);
        } else if constexpr (std::is_same_v<T, LuaStateNotice>) {
          out.len(f::reply::LUA_STATE, ProtoWriter()
                                           .varint(f::lua_state::CONTEXT, body.context)
                                           .varint(f::lua_state::READY, body.ready ? 1 : 0));
        } else if constexpr (std::is_same_v<T, RequestStatus>) {
          out.len(f::reply::REQUEST_STATUS,
                  ProtoWriter().varint(f::request_status::CODE, body.status_code));
        } else if constexpr (std::is_same_v<T, OtherNotice>) {
          // An empty body is enough, since the field number alone tells the decoder the kind.
          out.len(f::reply::OTHER_NOTICE, ProtoWriter());
        }
      },
      message.body);
  return out;
}

std::optional<DebuggerMessage> decode_debugger_message(std::span<const std::uint8_t> payload) {
  // Without this test the loop would not run and an empty payload would pass as a default message.
  if (payload.empty()) return std::nullopt;
  DebuggerMessage message;
  ProtoReader in(payload);
  while (!in.at_end()) {
    std::uint64_t field = 0;
    std::uint8_t type = 0;
    if (!in.key(field, type) || !is_valid_wire_type(type)) return std::nullopt;
    if (field == f::reply::NUMBER && type == VARINT) {
      if (!in.varint(message.reply_number)) return std::nullopt;
      continue;
    }
    bool known = field == f::reply::VERSION_INFO || field == f::reply::EVALUATION_RESULT ||
                 field == f::reply::LUA_STATE || field == f::reply::REQUEST_STATUS ||
                 field == f::reply::OTHER_NOTICE;
    // A known number with the wrong wire type is treated like an unknown field: VERSION_INFO sent
    // as a varint is skipped and `body` keeps what it had.
    if (!known || type != LENGTH_DELIMITED) {
      if (!in.skip(type)) return std::nullopt;
      continue;
    }
    std::span<const std::uint8_t> sub;
    if (!in.length_delimited(sub)) return std::nullopt;
    switch (field) {
      case f::reply::VERSION_INFO:
        // A version that is not found reads as 0, in keeping with Protocol Buffers defaults; the
        // context and the status code below do the same.
        message.body = VersionInfo{first_varint(sub, f::version_info::VERSION).value_or(0)};
        break;
      case f::reply::EVALUATION_RESULT: {
        auto result = decode_evaluation_result(sub);
        // A malformed result refuses the whole payload, including a body already decoded from it.
        if (!result) return std::nullopt;
        message.body = std::move(*result);
        break;
      }
      case f::reply::LUA_STATE:
        // Ready means exactly 1: a missing READY field compares unequal and gives false, and so
        // does a value of 2.
        message.body = LuaStateNotice{first_varint(sub, f::lua_state::CONTEXT).value_or(0),
                                      first_varint(sub, f::lua_state::READY) == 1u};
        break;
      case f::reply::REQUEST_STATUS:
        message.body = RequestStatus{first_varint(sub, f::request_status::CODE).value_or(0)};
        break;
      // Only OTHER_NOTICE gets here, because the `known` test has filtered out the rest. Its
      // content is not looked at.
      default:
        message.body = OtherNotice{};
        break;
    }
  }
  return message;
}

}  // namespace tallowmere
