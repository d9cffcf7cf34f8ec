// The HTTP client behind one small interface: POST a body with headers under a time limit, get the
// status and body back, or the client's one-line description of what went wrong.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/result.h"

namespace tallowmere {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read whole (the connection broke, the
  // time limit passed, or it was larger than the client takes); `body` is then empty.
  std::optional<std::string> body_error = std::nullopt;
};

// The most of an answer's body that a client reads; a larger body is a body error.
inline constexpr std::size_t MAX_RESPONSE_BODY = 16u << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (the address does not parse or is not http/https, the connection fails,
  // the time limit passes) give an error such as "error sending request for url (…): …".
  virtual Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                                    const std::string& body, std::chrono::milliseconds timeout) = 0;
};

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string reason_phrase(long status);

// The platform's client: libcurl on Linux (one easy handle, connections reused), WinHTTP on
// Windows.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace tallowmere
