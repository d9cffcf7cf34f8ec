// The HTTP client on libcurl. One easy handle per client: curl keeps its connection cache on the
// handle, so consecutive requests to the same server reuse the connection.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/net/http.h"
#include "core/net/http_parts.h"

namespace tallowmere {
namespace {

std::once_flag curl_global_once;

struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  bool too_large = false;
  bool final_headers = false;  // the headers of a final (not 1xx) answer are in
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->body.size() + n > MAX_RESPONSE_BODY) {
    ex->too_large = true;
    return 0;  // curl aborts the transfer with CURLE_WRITE_ERROR
  }
  ex->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) ex->final_headers = true;
  }
  return size * count;
}

// The certificate store: the file curl was built to use (Debian's) when this system has it, else
// the first of the places other distributions keep theirs in (Fedora, openSUSE, others), for the
// portable build that runs on them. None: curl's own choice stands.
const char* ca_bundle() {
  static const std::string bundle = [] {
    const char* built = curl_version_info(CURLVERSION_NOW)->cainfo;
    if (built == nullptr || ::access(built, R_OK) == 0) return std::string();
    for (const char* file :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
          "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      if (::access(file, R_OK) == 0) return std::string(file);
    }
    return std::string();
  }();
  return bundle.empty() ? nullptr : bundle.c_str();
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient final : public HttpClient {
 public:
  // curl and its TLS library are set up by the first request, not before: an agent that never
  // uploads never pays for them.
  CurlHttpClient() = default;
  ~CurlHttpClient() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body, std::chrono::milliseconds timeout) override {
    if (easy_ == nullptr) {
      std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
      easy_ = curl_easy_init();
    }
    const std::string shown = display_url(url);
    auto builder_error = [&](std::string_view detail) {
      return fail("builder error for url (" + shown + "): " + std::string(detail));
    };

    // Only an absolute http or https address with a host ever reaches the network.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return builder_error("out of memory");
    if (url.find('\0') != std::string::npos) return builder_error("invalid URL");
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
      return builder_error(curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
      return builder_error("URL scheme is not allowed");
    }
    const std::string scheme_text = scheme;
    curl_free(scheme);
    if (scheme_text != "http" && scheme_text != "https") {
      return builder_error("URL scheme is not allowed");
    }
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
      return builder_error("empty host");
    }
    const bool empty_host = host == nullptr || *host == '\0';
    curl_free(host);
    if (empty_host) return builder_error("empty host");

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& [name, value] : headers) {
      // The value is never quoted: it may be the user's sync code.
      if (!valid_header_name(name)) return builder_error("invalid HTTP header name");
      if (!valid_header_value(value)) return builder_error("failed to parse header value");
      // "Name;" is curl's way of sending a header with an empty value ("Name:" would drop it).
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
      if (appended == nullptr) return builder_error("out of memory");
      header_list.release();
      header_list.reset(appended);
    }
    // curl asks for "Expect: 100-continue" before a large body and then waits for the server;
    // "Expect:" with nothing after it keeps the header out.
    curl_slist* no_expect = curl_slist_append(header_list.get(), "Expect:");
    if (no_expect == nullptr) return builder_error("out of memory");
    header_list.release();
    header_list.reset(no_expect);

    if (easy_ == nullptr)
      return fail("error sending request for url (" + shown + "): out of memory");
    Exchange ex;
    ex.easy = easy_;
    char error_text[CURL_ERROR_SIZE] = {};
    const long timeout_ms =
        static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, LONG_MAX));

    // A reset drops the previous request's options but keeps the connection cache.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    if (const char* bundle = ca_bundle()) curl_easy_setopt(easy_, CURLOPT_CAINFO, bundle);

    const CURLcode rc = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this request (the URL handle, the header list, the buffers) may outlive it.
    curl_easy_reset(easy_);

    if (rc == CURLE_OK) return HttpResponse{status, std::move(ex.body)};
    const std::string detail = ex.too_large
                                   ? "response body larger than 16 MiB"
                                   : (error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
    if (ex.final_headers) {
      return HttpResponse{
          status, {}, "error decoding response body for url (" + shown + "): " + detail};
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return builder_error(detail);
    return fail("error sending request for url (" + shown + "): " + detail);
  }

 private:
  CURL* easy_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<CurlHttpClient>();
}

}  // namespace tallowmere
