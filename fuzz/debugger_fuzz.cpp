// libFuzzer target over what the debugger connection receives: the frame reader and the message
// decoders of both sides, whose results must survive being encoded again. Input: one byte that sets
// the size of the pieces the stream arrives in, then the stream. Built with AddressSanitizer and
// UBSan and run with a per-allocation limit, so a read past a buffer, undefined behaviour or an
// oversized allocation stops the run; the checks below abort on results that contradict each other.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/debugger_messages.h"
#include "protocol/protobuf.h"

namespace {

using tallowmere::Bytes;
using tallowmere::DebuggerMessage;
using tallowmere::FrameReader;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Written apart from the decoder's own conversion, so that the two can disagree.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      n = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += n + 1;
  }
  return true;
}

void check_message(const std::optional<DebuggerMessage>& message,
                   std::span<const std::uint8_t> payload) {
  if (payload.empty()) check(!message, "an empty payload decodes to none");
  if (!message) return;
  Bytes again = tallowmere::encode_debugger_message(*message);
  if (*message == DebuggerMessage{}) {
    // Nothing to write: the empty payload, which is ignored.
    check(again.empty(), "a message with nothing in it encodes to nothing");
  } else {
    check(tallowmere::decode_debugger_message(again) == message,
          "a decoded message encodes to the same message");
  }
  if (const auto* result = std::get_if<tallowmere::EvaluationResult>(&message->body)) {
    if (result->value_text) check(valid_utf8(*result->value_text), "value text is UTF-8");
    if (result->error_text) {
      check(!result->error_text->empty(), "error text is never empty");
      check(valid_utf8(*result->error_text), "error text is UTF-8");
    }
  }
}

// What the stand-in's debugger reads from its clients.
void check_request(std::span<const std::uint8_t> payload) {
  auto request = tallowmere::decode_debugger_request(payload);
  if (!request) return;
  check(
      tallowmere::decode_debugger_request(tallowmere::encode_debugger_request(*request)) == request,
      "a decoded request encodes to the same request");
}

struct Outcome {
  std::vector<Bytes> payloads;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

void drain(FrameReader& reader, Outcome& out) {
  for (;;) {
    auto next = reader.next_payload();
    if (!next) {
      out.error = next.error();
      return;
    }
    if (!next->has_value()) return;
    out.payloads.push_back(std::move(**next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] + 1u;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  check_message(tallowmere::decode_debugger_message(stream), stream);
  check_request(stream);

  FrameReader whole;
  whole.feed(stream);
  Outcome at_once;
  drain(whole, at_once);

  // As a socket delivers it: in pieces, draining after each one.
  FrameReader pieces;
  Outcome in_pieces;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    drain(pieces, in_pieces);
  }
  check(at_once == in_pieces, "the pieces a stream arrives in do not change its frames");
  check(whole.mid_frame() == pieces.mid_frame(), "both readers agree on a begun frame");

  std::size_t consumed = 0;
  for (const Bytes& payload : at_once.payloads) {
    check(payload.size() + 4 <= tallowmere::MAX_FRAME_LENGTH, "payloads are bounded");
    consumed += payload.size() + 4;
    check_message(tallowmere::decode_debugger_message(payload), payload);
    check_request(payload);

    FrameReader again;
    again.feed(tallowmere::encode_frame(payload));
    Outcome round_trip;
    drain(again, round_trip);
    check(round_trip == Outcome{{payload}, std::nullopt}, "encode_frame round-trips");
  }
  check(consumed <= stream.size(), "payloads come from the stream");
  if (!at_once.error) {
    check(whole.mid_frame() == (consumed < stream.size()), "leftover bytes are a begun frame");
  }
  return 0;
}
