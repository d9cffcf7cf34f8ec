/*
 * Sends snapshots, live documents and session actions to the server and sorts each answer into a
 * result the caller can act on. Snapshots and session actions go through post_with_retries, which
 * repeats a request after a transport error or a status that is neither 2xx nor 4xx; a live
 * document gets one attempt. A snapshot's 2xx answer must also pass decode_ingest_summary, while
 * for the other two a 2xx status is enough. Nothing is kept between calls.
 */
#include "core/sync/ingest.h"

#include <chrono>
#include <utility>

#include "protocol/json.h"
#include "protocol/text.h"

namespace tallowmere {
namespace {

using Kind = UploadError::Kind;

// The base without its trailing slashes, then the endpoint path.
std::string endpoint_url(const std::string& api_base, std::string_view path) {
  const auto last = api_base.find_last_not_of('/');
  std::string url = last == std::string::npos ? std::string() : api_base.substr(0, last + 1);
  url += path;
  return url;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// "503 Service Unavailable: <the answer's text>"; an unreadable body counts as empty text.
std::string status_message(const HttpResponse& response) {
  std::string message = std::to_string(response.status) + " " + reason_phrase(response.status);
  message += ": ";
  if (!response.body_error) message += to_valid_utf8(response.body);
  return message;
}

// The shared attempt loop of snapshot uploads and session actions. `on_success` turns a 2xx
// answer into the operation's result.
template <typename Ok, typename OnSuccess>
std::variant<Ok, UploadError> post_with_retries(HttpClient& http, Clock& clock,
                                                std::stop_token stop, const std::string& url,
                                                const HttpHeaders& headers, const std::string& body,
                                                Millis timeout, OnSuccess on_success) {
  std::string failure;
  for (const int delay : RETRY_DELAYS_SECS) {
    // A delay of zero skips the wait and with it the look at the stop token. A wait that returns
    // false ends the loop, and the caller gets Failed with the last attempt's text, or an empty
    // one if no attempt was made.
    if (delay > 0 && !clock.sleep_for(std::chrono::seconds(delay), stop)) break;
    Result<HttpResponse> reply = http.post(url, headers, body, timeout);
    if (!reply) {
      failure = reply.error();
      continue;
    }
    const HttpResponse& response = *reply;
    // Whatever on_success returns is final, an UploadError included, so a 2xx answer is never
    // followed by another attempt.
    if (is_success(response.status)) return on_success(response);
    if (response.status == 401) return UploadError{Kind::Unauthorized, {}};
    // The rest of the 4xx range ends the loop at once, 408 and 429 included.
    if (response.status >= 400 && response.status <= 499) {
      return UploadError{Kind::Rejected, status_message(response)};
    }
    // What is left, such as a 3xx or 5xx, is kept as the failure text and tried again while delays
    // remain.
    failure = status_message(response);
  }
  return UploadError{Kind::Failed, std::move(failure)};
}

}  // namespace

std::optional<IngestSummary> decode_ingest_summary(std::string_view body) {
  // Only the two members that matter must not repeat; other members are ignored, repeats included.
  int depth = 0;
  // Repeats are counted during parsing, since the finished object holds a repeated key just once:
  // {"seq":1,"seq":2} gives seq_seen 2 and is refused below.
  int seq_seen = 0;
  int captured_at_seen = 0;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        ++depth;
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key:
        // Depth 1 is directly inside the outermost container, so in {"a":{"seq":1}} the inner seq
        // arrives at depth 2 and isn't counted.
        if (depth == 1) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (key == "seq") ++seq_seen;
          if (key == "capturedAt") ++captured_at_seen;
        }
        break;
      default:
        break;
    }
    // True keeps the element; false would drop it from the parsed value.
    return true;
  };
  Json value;
  try {
    value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/true);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // Counts of exactly 1 also prove that both keys exist, so the lookups below can't insert a null
  // member.
  if (!value.is_object() || seq_seen != 1 || captured_at_seen != 1) return std::nullopt;
  const Json& seq = value["seq"];
  const Json& captured_at = value["capturedAt"];
  // A JSON number is unsigned here only when written as a non-negative integer without a fraction
  // or an exponent that fits in 64 bits; 7.0, -1 and 1e2 are not.
  if (!seq.is_number_unsigned() || !captured_at.is_string()) return std::nullopt;
  return IngestSummary{seq.get<std::uint64_t>(), captured_at.get<std::string>()};
}

std::variant<IngestSummary, UploadError> upload_snapshot(HttpClient& http, Clock& clock,
                                                         std::stop_token stop,
                                                         const std::string& api_base,
                                                         const std::string& sync_code,
                                                         const std::string& gzip_body) {
  const std::string url = endpoint_url(api_base, "/api/ingest");
  const HttpHeaders headers{{"x-sync-code", sync_code},
                            {"content-encoding", "gzip"},
                            {"content-type", "application/json"}};
  using Outcome = std::variant<IngestSummary, UploadError>;
  return post_with_retries<IngestSummary>(
      http, clock, stop, url, headers, gzip_body, SNAPSHOT_TIMEOUT,
      [&](const HttpResponse& response) -> Outcome {
        // The server has taken the snapshot; sending it again would store it twice.
        if (response.body_error) return UploadError{Kind::Failed, *response.body_error};
        if (auto summary = decode_ingest_summary(response.body)) return *std::move(summary);
        return UploadError{Kind::Failed, "error decoding response body for url (" +
                                             url_without_userinfo(url) +
                                             "): expected an object with seq and capturedAt"};
      });
}

LiveOutcome upload_live(HttpClient& http, const std::string& api_base, const std::string& sync_code,
                        std::string_view document) {
  const std::string url = endpoint_url(api_base, "/api/ingest/live");
  const HttpHeaders headers{{"x-sync-code", sync_code}, {"content-type", "application/json"}};
  Result<HttpResponse> reply = http.post(url, headers, std::string(document), LIVE_TIMEOUT);
  if (!reply) return LiveOutcome::Failed;
  const long status = reply->status;
  // The body error isn't looked at: a 2xx counts as accepted even if the answer's body broke off.
  if (is_success(status)) return LiveOutcome::Accepted;
  if (status == 401) return LiveOutcome::Unauthorized;
  // These two get an outcome of their own, so the caller can tell them from other failures such as
  // a 500.
  if (status == 404 || status == 503) return LiveOutcome::Unavailable;
  return LiveOutcome::Failed;
}

std::optional<UploadError> post_session_action(HttpClient& http, Clock& clock, std::stop_token stop,
                                               const std::string& api_base,
                                               const std::string& sync_code,
                                               const std::string& action) {
  const std::string url = endpoint_url(api_base, "/api/ingest/session");
  // The action is pasted in unescaped, so it must hold no quote, backslash or control character.
  const std::string body = "{\"action\":\"" + action + "\"}";
  const HttpHeaders headers{{"x-sync-code", sync_code}, {"content-type", "application/json"}};
  auto outcome = post_with_retries<std::monostate>(
      http, clock, stop, url, headers, body, SESSION_TIMEOUT,
      [](const HttpResponse&) -> std::variant<std::monostate, UploadError> { return {}; });
  if (auto* error = std::get_if<UploadError>(&outcome)) return std::move(*error);
  return std::nullopt;
}

}  // namespace tallowmere
