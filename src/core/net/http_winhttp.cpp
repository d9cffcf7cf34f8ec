// The HTTP client on WinHTTP: the system's proxy settings and certificate store, no extra DLLs.
// One session per client; WinHTTP pools the connections of a session, so consecutive requests to
// the same server reuse the connection.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: winhttp.h depends on it.
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/net/http.h"
#include "core/net/http_parts.h"

namespace tallowmere {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Windows' own texts for the WinHTTP errors a request meets most, for systems whose winhttp.dll
// carries no message table (Wine's).
const char* winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation has been canceled";
    default:
      return "Unknown error";
  }
}

// The system's description of a WinHTTP or Win32 error, then " (os error N)".
std::string os_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  // WinHTTP's own codes (12000 and up) are described in its DLL's message table.
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  DWORD n = 0;
  if (winhttp != nullptr && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0,
                       reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  std::string out;
  if (n > 0) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(size, 0)));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  }
  LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = winhttp_text(code);
  return out + " (os error " + std::to_string(code) + ")";
}

std::wstring widen_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Header bytes go out unchanged: WinHTTP narrows each character of a header line to one byte, so
// each byte becomes the character of the same value.
std::wstring widen_bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out += static_cast<wchar_t>(c);
  return out;
}

// Wine passes a socket's time-out through as Winsock's own code.
DWORD winhttp_code(DWORD code) {
  return code == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : code;
}

DWORD millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
}

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient() {
    session_.reset(WinHttpOpen(L"Tallowmere/" TALLOWMERE_VERSION,
                               WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      // Before Windows 8.1 the system's proxy is the one configured for WinHTTP.
      session_.reset(WinHttpOpen(L"Tallowmere/" TALLOWMERE_VERSION,
                                 WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) open_error_ = GetLastError();
    if (session_) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
        WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);
      }
    }
  }

  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline =
        Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    const std::string shown = display_url(url);
    auto builder_error = [&](std::string_view detail) {
      return fail("builder error for url (" + shown + "): " + std::string(detail));
    };
    auto send_error = [&](DWORD code) {
      return fail("error sending request for url (" + shown + "): " + os_error(winhttp_code(code)));
    };

    // Only an absolute http or https address with a host ever reaches the network. WinHTTP would
    // take blanks and control characters that no valid address has.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
      return builder_error("invalid URL");
    }
    const std::wstring wide_url = widen_utf8(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      const DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME)
        return builder_error("URL scheme is not allowed");
      return builder_error(os_error(code));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return builder_error("URL scheme is not allowed");
    }
    if (parts.dwHostNameLength == 0) return builder_error("empty host");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    if (host.front() == L'[' && host.back() != L']') return builder_error("invalid IPv6 address");
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty() || target[0] != L'/') target.insert(0, L"/");

    std::wstring header_block;
    for (const auto& [name, value] : headers) {
      // The value is never quoted: it may be the user's sync code.
      if (!valid_header_name(name)) return builder_error("invalid HTTP header name");
      if (!valid_header_value(value)) return builder_error("failed to parse header value");
      header_block += widen_bytes(name) + L": " + widen_bytes(value) + L"\r\n";
    }
    if (body.size() > 0xffffffffu) return builder_error("request body too large");

    if (!session_) return send_error(open_error_);
    Handle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return send_error(GetLastError());
    Handle request(
        WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return send_error(GetLastError());
    // A redirect is an answer like any other: the caller sees the 3xx.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    set_timeouts(request.get(), deadline);

    if (!header_block.empty() &&
        !WinHttpAddRequestHeaders(request.get(), header_block.c_str(),
                                  static_cast<DWORD>(header_block.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return builder_error("failed to parse header value");
    }
    const auto length = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            length ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                            length, length, 0)) {
      return send_error(GetLastError());
    }
    set_timeouts(request.get(), deadline);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return send_error(GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return send_error(GetLastError());
    }

    auto body_error = [&](const std::string& detail) {
      return HttpResponse{static_cast<long>(status),
                          {},
                          "error decoding response body for url (" + shown + "): " + detail};
    };
    std::string answer;
    char chunk[65536];
    for (;;) {
      if (Clock::now() >= deadline) return body_error(os_error(ERROR_WINHTTP_TIMEOUT));
      set_timeouts(request.get(), deadline);
      // A read waits for all it asked for: ask only for what has arrived, so a body that trickles
      // in meets the deadline between reads.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &available)) {
        return body_error(os_error(winhttp_code(GetLastError())));
      }
      if (available == 0) break;
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), chunk, std::min<DWORD>(available, sizeof chunk), &read)) {
        return body_error(os_error(winhttp_code(GetLastError())));
      }
      if (read == 0) break;
      if (answer.size() + read > MAX_RESPONSE_BODY) {
        return body_error("response body larger than 16 MiB");
      }
      answer.append(chunk, read);
    }
    return HttpResponse{static_cast<long>(status), std::move(answer)};
  }

 private:
  // WinHTTP's limits are per step (resolve, connect, send, each receive); the whole exchange is
  // bounded by giving each step only what is left of it.
  static void set_timeouts(HINTERNET request, Clock::time_point deadline) {
    DWORD left = millis_left(deadline);
    WinHttpSetTimeouts(request, static_cast<int>(left), static_cast<int>(left),
                       static_cast<int>(left), static_cast<int>(left));
    // The wait for the answer's headers has a limit of its own.
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  }

  Handle session_;
  DWORD open_error_ = 0;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<WinHttpClient>();
}

}  // namespace tallowmere
