// The HTTP client behind one small interface: POST a body with headers under a time limit, get the
// status and body back, or the client's one-line description of what went wrong.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tallowmere {

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (the address does not parse or is not http/https, the connection fails,
  // the time limit passes) give an error such as "error sending request for url (…): …".
  virtual Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                                    const std::string& body, std::chrono::milliseconds timeout) = 0;
};

// The platform's client: libcurl on Linux (one easy handle, connections reused).
std::unique_ptr<HttpClient> make_http_client();

}  // namespace tallowmere
