// The ingest client: the agent's whole protocol with the companion web app. Snapshot uploads and
// session actions retry on a fixed schedule; live uploads try once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/clock.h"
#include "core/net/http.h"

namespace tallowmere {

// The web app's answer to an accepted snapshot.
struct IngestSummary {
  std::uint64_t seq = 0;
  std::string captured_at;
};

struct UploadError {
  enum class Kind { Unauthorized, Failed, Rejected };
  Kind kind;
  std::string message;  // empty for Unauthorized
};

enum class LiveOutcome { Accepted, Unauthorized, Unavailable, Failed };

// Waits before each attempt of a snapshot upload or a session action, in seconds.
inline constexpr std::array<int, 4> RETRY_DELAYS_SECS{0, 2, 4, 8};

inline constexpr Millis SNAPSHOT_TIMEOUT{10000};
inline constexpr Millis LIVE_TIMEOUT{3000};
inline constexpr Millis SESSION_TIMEOUT{10000};

// Both members required, `seq` an unsigned 64-bit integer, `capturedAt` a string, neither given
// twice; other members ignored. None when the body is anything else.
std::optional<IngestSummary> decode_ingest_summary(std::string_view body);

// Posts a document already gzip-compressed (gzip_compress) to {apiBase}/api/ingest. A stop request
// ends the waits between attempts and gives the last failure.
std::variant<IngestSummary, UploadError> upload_snapshot(HttpClient& http, Clock& clock,
                                                         std::stop_token stop,
                                                         const std::string& api_base,
                                                         const std::string& sync_code,
                                                         const std::string& gzip_body);

// Posts the document unchanged to {apiBase}/api/ingest/live, once.
LiveOutcome upload_live(HttpClient& http, const std::string& api_base, const std::string& sync_code,
                        std::string_view document);

// Posts {"action":"<action>"} to {apiBase}/api/ingest/session. None on success.
std::optional<UploadError> post_session_action(HttpClient& http, Clock& clock, std::stop_token stop,
                                               const std::string& api_base,
                                               const std::string& sync_code,
                                               const std::string& action);

}  // namespace tallowmere
