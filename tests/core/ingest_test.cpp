/*
 * Tests the HTTP client, the summary decoder and the three ingest operations (snapshot, live,
 * session) from the bytes on the wire up to retries and error texts. RawServer records requests
 * and misbehaves at the socket level, while RecordingWebApp plays scripted statuses. The
 * IngestTest fixture joins a real client to a fake clock, so retry waits are recorded and compared
 * with the schedule. Where a server program is configured, the last group runs it as a child
 * process and drives it with the same operations.
 */
#include "core/ingest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/gzip.h"
#include "support/fake_clock.h"
#include "support/inflate.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using Kind = UploadError::Kind;

// Distinctive, so a leak into any message shows.
const std::string CODE = "c0de-XYZZY-9";
const std::vector<Millis> NO_SLEEPS{};
// Three waits separate four attempts, each twice as long as the one before, 14 seconds in all.
const std::vector<Millis> FULL_SCHEDULE{2000ms, 4000ms, 8000ms};

// The exact Content-Length tells the client where the body ends without a close, which is what
// lets a connection be used again.
std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::string& content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct RawRequest {
  std::string request_line;
  // A header sent twice keeps its last value, because the parser assigns by name.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A loopback TCP server that speaks just enough HTTP/1.1 to see the exact bytes a client sends
// and to misbehave on purpose: answer with fixed bytes, never answer, reset the connection after
// the request, or trickle a body slower than any time-out.
class RawServer {
 public:
  enum class Mode { Answer, Silent, Reset, Trickle };

  // Port 0 lets the kernel pick a free port, and getsockname reads it back into addr. The socket
  // is already listening before the thread starts, so base() can be used as soon as the
  // constructor returns.
  explicit RawServer(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the port is known; every member is already initialised when the
    // constructor body runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The flag ends the polling loops, joining the acceptor guarantees that no
  // more threads are added to connections_, and only then can that vector be walked. The listening
  // socket is closed once nobody polls it.
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts connections, not requests, so three posts with a count of 1 prove that the connection
  // was reused.
  int accepted() const { return accepted_; }
  // Returns a copy made under the lock, because connection threads may still be appending.
  std::vector<RawRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls in slices of 20 ms so that a raised stop flag is noticed soon even when no data comes.
  // An interrupted poll is tried again. A hang-up also counts as readable, and the following recv
  // then reports it.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // Appends whatever has arrived, up to 64 KiB. False means stop, a closed peer or an error, and
  // callers treat the three alike.
  bool receive(int fd, std::string& buffer) {
    if (!wait_readable(fd)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
  // vanished peer into an error return; without it SIGPIPE could kill the whole test process.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Takes one request off the front of the buffer and leaves any bytes after it for the next call,
  // so the caller must pass the same buffer for the whole connection. An empty result means the
  // peer left or the server is stopping before the request was complete.
  std::optional<RawRequest> read_request(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(fd, buffer)) return std::nullopt;
    }
    RawRequest req;
    std::size_t pos = buffer.find("\r\n");
    req.request_line = buffer.substr(0, pos);
    // Here pos is the line break before a header and end the start of the blank-line mark. For
    // "POST / HTTP/1.1", CRLF, "A: b", CRLF, CRLF, pos is 15 and end is 21: the line is 21 - 15 -
    // 2 = 4 characters from 17, then pos becomes 21 and the loop ends. With no headers pos equals
    // end at once.
    while (pos < end) {
      const std::size_t next = buffer.find("\r\n", pos + 2);
      const std::string line = buffer.substr(pos + 2, next - pos - 2);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      // For an empty or blank value the search gives npos, which erases everything and leaves "".
      // Tabs are kept, so a test can see them.
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
      pos = next;
    }
    buffer.erase(0, end + 4);
    // A client that asks this may hold its body back until it gets the interim answer. Reading
    // through [] also adds an empty "expect" entry, and the next line does the same for
    // "content-length", so a count() of those two names says nothing about what was sent.
    if (req.headers["expect"] == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // The leading zero makes a missing length parse as 0 instead of throwing, while "11" becomes
    // "011", which is still 11 in base ten.
    const std::size_t length = std::stoul("0" + req.headers["content-length"]);
    while (buffer.size() < length) {
      if (!receive(fd, buffer)) return std::nullopt;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return req;
  }
  void accept_loop() {
    // Shares the stop flag with the connections, so the destructor's join returns within about one
    // poll slice.
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      // Each connection gets its own thread, so a silent or trickling one does not hold up the
      // next accept.
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
  void serve(int fd) {
    std::string buffer;
    while (auto req = read_request(fd, buffer)) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before any answer goes out, so a client that has its reply, or has seen the
        // reset, will find the request in requests().
        requests_.push_back(*req);
      }
      switch (mode_) {
        case Mode::Answer:
          if (!send_all(fd, answer_)) return;
          break;  // the connection stays open for the next request
        case Mode::Silent:
          // Keeps the connection open and discards what comes in until the client gives up or the
          // server stops.
          while (receive(fd, buffer)) {
          }
          return;
        // This only sets the option; the reset is sent by the close that follows when serve()
        // returns.
        case Mode::Reset: {
          linger hard{1, 0};  // close with RST instead of FIN
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          return;
        }
        case Mode::Trickle:
          // Promises 1,000,000 bytes and sends one every 20 ms, which would take over five hours.
          // The client's time-out must therefore strike in mid-body, after the status has arrived.
          if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return;
          while (!stop_ && send_all(fd, "x")) std::this_thread::sleep_for(20ms);
          return;
      }
    }
  }

  const Mode mode_;
  const std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the acceptor and connection threads read it
  // without the mutex.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread and the destructor only
  // Guards requests_, which connection threads fill while the test thread copies it.
  std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

// The tests need nothing to be listening on this port, so that the connection attempt fails at
// once.
std::string refused_base() {
  return "http://127.0.0.1:" + std::to_string(test::free_port());
}

// ---- the HTTP client ------------------------------------------------------------------------

TEST(HttpClientTest, SendsTheExactRequestAndReusesTheConnection) {
  RawServer server(RawServer::Mode::Answer, http_answer(201, "Created", "hello"));
  auto http = make_http_client();
  // The length is given because the body holds a zero byte, where a plain C string would end: 7
  // characters of JSON plus 4 raw bytes make 11.
  const std::string body("{\"a\":1}\0\xff\r\n", 11);
  for (int i = 0; i < 3; ++i) {
    auto reply =
        http->post(server.base() + "/x/y", {{"x-sync-code", ""}, {"x-other", "a b\tc"}}, body, 5s);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "hello");
    EXPECT_FALSE(reply->body_error);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (auto& r : requests) {
    EXPECT_EQ(r.request_line, "POST /x/y HTTP/1.1");
    EXPECT_EQ(r.body, body);
    // ASSERT comes first because the [] lookup below would create a missing header as "" and hide
    // its absence.
    ASSERT_TRUE(r.headers.count("x-sync-code"));  // an empty value is still sent
    EXPECT_EQ(r.headers["x-sync-code"], "");
    EXPECT_EQ(r.headers["x-other"], "a b\tc");
  }
  // All three posts went over one connection.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpClientTest, RefusesBadAddressesAndHeadersWithoutConnecting) {
  RawServer server(RawServer::Mode::Answer, http_answer(200, "OK", "{}"));
  const std::string hostport = server.base().substr(7);  // "127.0.0.1:N"
  struct Case {
    std::string url;
    HttpHeaders headers;
  };
  const HttpHeaders good{{"x-sync-code", CODE}};
  // Most rows spoil the address: no scheme, another scheme, no host, spaces, a line break, a zero
  // byte or an open bracket. The zero-byte row gives its length of 4 so the text is not cut at
  // "/a". The last three keep a good address and spoil a header instead.
  const Case cases[] = {
      {"", good},
      {"/api/ingest", good},
      {hostport + "/api/ingest", good},
      {"ftp://" + hostport + "/api/ingest", good},
      {"gopher://" + hostport + "/api/ingest", good},
      {"file:///etc/passwd", good},
      {"http://:" + hostport.substr(hostport.find(':') + 1) + "/api/ingest", good},
      {"http://@/api/ingest", good},
      {"http://" + hostport + " /api/ingest", good},
      {"http://" + hostport + "/api/ in gest", good},
      {"http://" + hostport + "/api/\r\nX-Evil: 1", good},
      {std::string("http://") + hostport + std::string("/a\0b", 4), good},
      {"http://[::1/api/ingest", good},
      {server.base() + "/api/ingest", {{"x-sync-code", CODE + "\r\nx-evil: 1"}}},
      {server.base() + "/api/ingest", {{"x-sync-code", CODE + "\n"}}},
      {server.base() + "/api/ingest", {{"bad name", "v"}}},
  };
  auto http = make_http_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = http->post(c.url, c.headers, "{}", 5s);
    ASSERT_FALSE(reply.ok());
    // rfind from position 0 tests for a prefix. The address with a line break and the codes with
    // one must not bring a raw newline into the message either.
    EXPECT_EQ(reply.error().rfind("builder error for url (", 0), 0u) << reply.error();
    EXPECT_EQ(reply.error().find(CODE), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find('\n'), std::string::npos) << reply.error();
  }
  // The server was up and reachable, so a count of zero shows that the refusals came before any
  // connection.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpClientTest, TransportFailuresNameTheAddress) {
  RawServer silent(RawServer::Mode::Silent);
  RawServer reset(RawServer::Mode::Reset);
  struct Case {
    std::string base;
    const char* detail;
  };
  // "onnect" matches the word with a capital or a small first letter. The empty detail matches any
  // text, so for the reset only the prefix and the absence of the code are checked.
  const Case cases[] = {
      {refused_base(), "onnect"},
      {silent.base(), "timed out"},
      {reset.base(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto http = make_http_client();
    const std::string url = c.base + "/api/ingest/live";
    auto reply = http->post(url, {{"x-sync-code", CODE}}, "{}", 300ms);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind("error sending request for url (" + url + "): ", 0), 0u)
        << reply.error();
    EXPECT_NE(reply.error().find(c.detail), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find(CODE), std::string::npos);
  }
  // One request each: the client does not repeat a failed post by itself, which leaves retrying to
  // the upload functions.
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(reset.requests().size(), 1u);
}

TEST(HttpClientTest, BodyTooLargeOrTooSlowKeepsTheStatus) {
  RawServer at_limit(RawServer::Mode::Answer,
                     http_answer(200, "OK", std::string(MAX_RESPONSE_BODY, 'a')));
  RawServer over_limit(RawServer::Mode::Answer,
                       http_answer(200, "OK", std::string(MAX_RESPONSE_BODY + 1, 'a')));
  RawServer trickle(RawServer::Mode::Trickle);
  auto http = make_http_client();

  // A body of exactly MAX_RESPONSE_BODY bytes is still accepted; the over_limit server sends one
  // byte more.
  auto fits = http->post(at_limit.base() + "/", {}, "", 10s);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), MAX_RESPONSE_BODY);

  struct Case {
    // A reference, because RawServer cannot be copied.
    RawServer& server;
    std::chrono::milliseconds timeout;
    const char* detail;
  };
  const Case cases[] = {
      {over_limit, 10s, "larger than 16 MiB"},
      // The time-out bounds the whole exchange, not only the wait for the first byte.
      {trickle, 500ms, "timed out"},
  };
  for (const auto& c : cases) {
    const std::string url = c.server.base() + "/api/ingest";
    auto reply = http->post(url, {}, "", c.timeout);
    // Once a status has arrived, a body that fails is not a failed post. The reply is ok with its
    // status, the body is empty rather than partial, and body_error says why.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty());
    ASSERT_TRUE(reply->body_error);
    EXPECT_EQ(reply->body_error->rfind("error decoding response body for url (" + url + "): ", 0),
              0u)
        << *reply->body_error;
    EXPECT_NE(reply->body_error->find(c.detail), std::string::npos) << *reply->body_error;
  }
}

// ---- decoding the summary -------------------------------------------------------------------

TEST(IngestSummaryTest, DecodesOnlyWellFormedSummaries) {
  struct Case {
    std::string body;
    // No value means the body must be refused.
    std::optional<std::uint64_t> seq;
    std::string captured_at = {};
  };
  // The sequence number must be written as a plain unsigned integer: 7.0 and 7e0 are refused
  // although they equal 7, and a number one above the 64-bit maximum is refused rather than
  // wrapped. Repeating seq or capturedAt is an error at the top level only; other keys may repeat,
  // and a nested seq is ignored.
  const Case cases[] = {
      {R"({"seq":7,"capturedAt":"2026-12-15T10:00:00Z"})", 7, "2026-12-15T10:00:00Z"},
      {" {\"capturedAt\":\"t\",\"seq\":0}\r\n\t", 0, "t"},
      {R"({"seq":7,"capturedAt":"t","extra":{"a":[1,2]},"other":null})", 7, "t"},
      {R"({"seq":7,"capturedAt":"t","other":1,"other":2})", 7, "t"},  // ignored, even repeated
      {R"({"seq":7,"capturedAt":"t","nested":{"seq":-1,"seq":"x"}})", 7, "t"},
      {R"({"seq":18446744073709551615,"capturedAt":"t"})", UINT64_MAX, "t"},
      {R"({"seq":18446744073709551616,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":-1,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":7.5,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":7.0,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":7e0,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":"7","capturedAt":"t"})", std::nullopt},
      {R"({"seq":7})", std::nullopt},
      {R"({"capturedAt":"t"})", std::nullopt},
      {R"({"seq":7,"capturedAt":12})", std::nullopt},
      {R"({"seq":7,"capturedAt":null})", std::nullopt},
      {R"({"seq":7,"seq":8,"capturedAt":"t"})", std::nullopt},
      {R"({"seq":7,"capturedAt":"t","capturedAt":"u"})", std::nullopt},
      {R"([{"seq":7,"capturedAt":"t"}])", std::nullopt},
      {R"({"seq":7,"capturedAt":"t"} {})", std::nullopt},
      {R"({"seq":7,"capturedAt":"t"}x)", std::nullopt},
      {"{\"seq\":7,\"capturedAt\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto summary = decode_ingest_summary(c.body);
    // Fatal, so the dereference of c.seq below is reached only when both sides hold a value.
    ASSERT_EQ(summary.has_value(), c.seq.has_value());
    if (summary) {
      EXPECT_EQ(summary->seq, *c.seq);
      EXPECT_EQ(summary->captured_at, c.captured_at);
    }
  }
}

// ---- the three operations against a scripted web app ---------------------------------------

using Outcome = std::variant<IngestSummary, UploadError>;

class IngestTest : public test::Sandbox {
 protected:
  // Passes the fixture's clock and stop token, so waits are recorded rather than slept and a test
  // can request the stop beforehand.
  Outcome snapshot(const std::string& base, std::string_view doc = R"({"party":[]})") {
    return upload_snapshot(*http_, *clock_, stop_.get_token(), base, CODE, doc);
  }
  std::optional<UploadError> session(const std::string& base, const std::string& word = "start") {
    return post_session_action(*http_, *clock_, stop_.get_token(), base, CODE, word);
  }
  // The session post's result in the snapshot's shape, so one table serves both.
  Outcome session_as_outcome(const std::string& base) {
    // Success has no summary to give, so an empty one stands for it; callers should look only at
    // which alternative is held.
    if (auto error = session(base)) return *error;
    return IngestSummary{};
  }

  test::RecordingWebApp web_;
  std::unique_ptr<HttpClient> http_ = make_http_client();
  // Held by pointer so that a test can swap in a new clock between cases and start again with an
  // empty list of sleeps.
  std::unique_ptr<test::FakeClock> clock_ = std::make_unique<test::FakeClock>();
  std::stop_source stop_;
};

void expect_error(const Outcome& outcome, Kind kind, const std::string& message) {
  // A fatal assertion leaves only this helper, not the calling test. It is there to keep std::get
  // below from throwing on a success.
  ASSERT_TRUE(std::holds_alternative<UploadError>(outcome));
  const auto& error = std::get<UploadError>(outcome);
  EXPECT_EQ(error.kind, kind);
  EXPECT_EQ(error.message, message);
}

TEST_F(IngestTest, SnapshotGoesOutGzippedWithItsHeaders) {
  RawServer server(RawServer::Mode::Answer,
                   http_answer(200, "OK", R"({"seq":41,"capturedAt":"2026-12-15T10:00:00Z"})"));
  // Mixes multi-byte characters, an escaped line break and a real one, so any re-encoding or
  // newline change would show after inflating.
  const std::string doc =
      "{\"name\":\"Shadowheart\",\"note\":\"Ærø — ‘x’\\r\\n\",\"hp\":[12,12]}\r\n";
  auto outcome = snapshot(server.base(), doc);
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
  EXPECT_EQ(std::get<IngestSummary>(outcome).seq, 41u);
  EXPECT_EQ(std::get<IngestSummary>(outcome).captured_at, "2026-12-15T10:00:00Z");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto& r = requests[0];
  EXPECT_EQ(r.request_line, "POST /api/ingest HTTP/1.1");
  EXPECT_EQ(r.headers["x-sync-code"], CODE);
  EXPECT_EQ(r.headers["content-encoding"], "gzip");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The whole gzip header is pinned, with its flag and time bytes at zero. The length of 10 is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(r.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(test::inflate_all(r.body, 15 + 16), doc);
}

TEST_F(IngestTest, LiveAndSessionBodiesGoOutAsTheyAre) {
  RawServer server(RawServer::Mode::Answer, http_answer(200, "OK", ""));
  const std::string doc = "{\"mono\":123,\"party\":[{\"x\":1.5}]}\n";
  // The answer's body is empty, so neither a live upload nor a session action may depend on it.
  EXPECT_EQ(upload_live(*http_, server.base(), CODE, doc), LiveOutcome::Accepted);
  EXPECT_FALSE(session(server.base(), "pause"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "POST /api/ingest/live HTTP/1.1");
  EXPECT_EQ(requests[0].body, doc);
  EXPECT_EQ(requests[1].request_line, "POST /api/ingest/session HTTP/1.1");
  // The helper passes a bare word; the JSON object around it is built by post_session_action.
  EXPECT_EQ(requests[1].body, R"({"action":"pause"})");
  for (auto& r : requests) {
    EXPECT_EQ(r.headers["x-sync-code"], CODE);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  }
}

TEST_F(IngestTest, TrailingSlashesAreDroppedAndBasePathsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"/", ""}, {"///", ""}, {"/web", "/web"}, {"/web//", "/web"}};
  for (const auto& [suffix, prefix] : cases) {
    const std::string base = web_.base() + suffix;
    SCOPED_TRACE(base);
    // The web app keeps requests from earlier rounds, so this round's three are found by their
    // offset.
    const std::size_t before = web_.requests().size();
    // Only the snapshot's answer is scripted. The live and session posts rely on the web app
    // giving a success where nothing is scripted.
    web_.script(prefix + "/api/ingest", {{200, R"({"seq":3,"capturedAt":"t"})"}});
    EXPECT_TRUE(std::holds_alternative<IngestSummary>(snapshot(base)));
    EXPECT_EQ(upload_live(*http_, base, CODE, "{}"), LiveOutcome::Accepted);
    EXPECT_FALSE(session(base));
    auto requests = web_.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before].path, prefix + "/api/ingest");
    EXPECT_EQ(requests[before + 1].path, prefix + "/api/ingest/live");
    EXPECT_EQ(requests[before + 2].path, prefix + "/api/ingest/session");
  }
}

TEST_F(IngestTest, ServerErrorThenSuccessWaitsTwoSeconds) {
  web_.script("/api/ingest", {{500, "try later"}});
  auto outcome = snapshot(web_.base());
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
  // The one scripted answer is used up by the first attempt, so this number comes from the web
  // app's own reply to the second.
  EXPECT_EQ(std::get<IngestSummary>(outcome).seq, 1u);
  EXPECT_EQ(clock_->sleeps(), std::vector<Millis>{2000ms});
  EXPECT_EQ(web_.requests("/api/ingest").size(), 2u);
}

// Statuses that are retried: after four answers the fourth one's message is the failure.
TEST_F(IngestTest, RetriedStatusesFailWithTheFourthAnswer) {
  struct Case {
    int status;
    const char* message;
  };
  // A redirect is not followed but retried like a server error. A number without a known reason
  // phrase gets a placeholder in the message.
  const Case cases[] = {
      {503, "503 Service Unavailable: four"},
      {500, "500 Internal Server Error: four"},
      {302, "302 Found: four"},
      {599, "599 <unknown status code>: four"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/api/ingest", "/api/ingest/session"}) {
      SCOPED_TRACE(path + " " + std::to_string(c.status));
      // A new clock for each round, because sleeps() accumulates and is compared with the full
      // schedule.
      clock_ = std::make_unique<test::FakeClock>();
      const std::size_t before = web_.requests(path).size();
      // The four bodies differ, so the message shows which answer was kept, and the request count
      // below would reveal a fifth attempt.
      web_.script(path,
                  {{c.status, "one"}, {c.status, "two"}, {c.status, "three"}, {c.status, "four"}});
      const Outcome outcome =
          path == "/api/ingest" ? snapshot(web_.base()) : session_as_outcome(web_.base());
      expect_error(outcome, Kind::Failed, c.message);
      EXPECT_EQ(web_.requests(path).size(), before + 4);
      EXPECT_EQ(clock_->sleeps(), FULL_SCHEDULE);
    }
  }
}

TEST_F(IngestTest, AnswersThatEndAtOnce) {
  struct Case {
    test::Answer answer;
    Kind kind;
    std::string message;
  };
  // A 401 drops the body text, and an empty body still leaves the colon and space. In the last row
  // the two bytes that can never occur in UTF-8 become one replacement character each, while the
  // cut-off sequence of two bytes becomes a single one.
  const Case cases[] = {
      {{401, "who are you"}, Kind::Unauthorized, ""},
      {{422, "bad party"}, Kind::Rejected, "422 Unprocessable Entity: bad party"},
      {{404, ""}, Kind::Rejected, "404 Not Found: "},
      {{400, "\xff\xfe ok \xe2\x80"}, Kind::Rejected, "400 Bad Request: \uFFFD\uFFFD ok \uFFFD"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/api/ingest", "/api/ingest/session"}) {
      SCOPED_TRACE(path + " " + std::to_string(c.answer.status));
      const std::size_t before = web_.requests(path).size();
      web_.script(path, {c.answer});
      const Outcome outcome =
          path == "/api/ingest" ? snapshot(web_.base()) : session_as_outcome(web_.base());
      expect_error(outcome, c.kind, c.message);
      EXPECT_EQ(web_.requests(path).size(), before + 1);
    }
  }
  // The clock is not replaced between cases, so one check at the end covers them all.
  EXPECT_EQ(clock_->sleeps(), NO_SLEEPS);
}

TEST_F(IngestTest, SnapshotAnswerMustBeASummary) {
  web_.script("/api/ingest", {{200, R"({"seq":7})"}});
  // The status was a success, so an answer that does not decode is reported at once and not
  // retried, as the request count below confirms.
  expect_error(snapshot(web_.base()), Kind::Failed,
               "error decoding response body for url (" + web_.base() +
                   "/api/ingest): expected an object with seq and capturedAt");
  EXPECT_EQ(web_.requests("/api/ingest").size(), 1u);

  // An unknown key is ignored, and capturedAt is passed on as plain text without being checked as
  // a time.
  web_.script("/api/ingest", {{200, R"({"seq":7,"capturedAt":"10:00","server":"v2"})"}});
  auto outcome = snapshot(web_.base());
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
  EXPECT_EQ(std::get<IngestSummary>(outcome).seq, 7u);
  EXPECT_EQ(std::get<IngestSummary>(outcome).captured_at, "10:00");
  EXPECT_EQ(clock_->sleeps(), NO_SLEEPS);

  // A session action's answer body is not looked at.
  web_.script("/api/ingest/session", {{204, ""}, {200, "not json"}});
  EXPECT_FALSE(session(web_.base()));
  EXPECT_FALSE(session(web_.base()));
}

TEST_F(IngestTest, LiveOutcomes) {
  // 404 and 503 are set apart as Unavailable, while 500, 422 and a redirect are plain failures.
  const std::pair<int, LiveOutcome> cases[] = {
      {200, LiveOutcome::Accepted},     {201, LiveOutcome::Accepted},
      {401, LiveOutcome::Unauthorized}, {404, LiveOutcome::Unavailable},
      {503, LiveOutcome::Unavailable},  {500, LiveOutcome::Failed},
      {422, LiveOutcome::Failed},       {302, LiveOutcome::Failed},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    const std::size_t before = web_.requests().size();
    web_.script("/api/ingest/live", {{status, "x"}});
    EXPECT_EQ(upload_live(*http_, web_.base(), CODE, "{}"), expected);
    // A live document is sent once whatever the answer; upload_live takes no clock to wait on.
    EXPECT_EQ(web_.requests().size(), before + 1);
  }
  EXPECT_EQ(upload_live(*http_, refused_base(), CODE, "{}"), LiveOutcome::Failed);
  EXPECT_EQ(upload_live(*http_, "", CODE, "{}"), LiveOutcome::Failed);
}

TEST_F(IngestTest, LiveUploadToAServerThatNeverAnswersFails) {
  RawServer silent(RawServer::Mode::Silent);
  // This waits in real time, since the fake clock plays no part here. The call returns only
  // because upload_live sets a time-out of its own.
  EXPECT_EQ(upload_live(*http_, silent.base(), CODE, "{}"), LiveOutcome::Failed);
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(IngestTest, BadApiBaseFailsEveryAttemptWithoutARequest) {
  const std::string hostport = web_.base().substr(7);
  // Covers blank bases, missing or foreign schemes, a missing host, and white space before, inside
  // and after an otherwise good address. None of it is trimmed away.
  const std::string cases[] = {
      "",
      "   ",
      "/",
      hostport,
      "ftp://" + hostport,
      "file:///tmp",
      "http://:" + hostport.substr(hostport.find(':') + 1),
      "http://" + hostport + " x",
      "http:// " + hostport,
      " " + web_.base(),
      web_.base() + "\t",
  };
  for (const auto& base : cases) {
    SCOPED_TRACE(base);
    clock_ = std::make_unique<test::FakeClock>();
    auto outcome = snapshot(base);
    ASSERT_TRUE(std::holds_alternative<UploadError>(outcome));
    const auto& error = std::get<UploadError>(outcome);
    EXPECT_EQ(error.kind, Kind::Failed);
    EXPECT_EQ(error.message.rfind("builder error for url (", 0), 0u) << error.message;
    EXPECT_EQ(error.message.find(CODE), std::string::npos);
    // A bad address goes through the same retries as a transport failure. This must be checked
    // before session() runs, because its waits land on the same clock.
    EXPECT_EQ(clock_->sleeps(), FULL_SCHEDULE);

    auto action = session(base);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->kind, Kind::Failed);
    EXPECT_EQ(action->message.rfind("builder error for url (", 0), 0u) << action->message;
    EXPECT_EQ(upload_live(*http_, base, CODE, "{}"), LiveOutcome::Failed);
  }
  EXPECT_EQ(web_.requests().size(), 0u);
}

TEST_F(IngestTest, TransportFailuresAreRetriedOnSchedule) {
  RawServer reset(RawServer::Mode::Reset);
  // One base refuses the connection, the other accepts it and then resets it after reading the
  // request; both must end in the same kind of error.
  const std::string bases[] = {refused_base(), reset.base()};
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    clock_ = std::make_unique<test::FakeClock>();
    auto outcome = snapshot(base);
    ASSERT_TRUE(std::holds_alternative<UploadError>(outcome));
    const auto& error = std::get<UploadError>(outcome);
    EXPECT_EQ(error.kind, Kind::Failed);
    EXPECT_EQ(error.message.rfind("error sending request for url (" + base + "/api/ingest): ", 0),
              0u)
        << error.message;
    EXPECT_EQ(clock_->sleeps(), FULL_SCHEDULE);
  }
  // One request for each of the four attempts. The refused base has no server that could count.
  EXPECT_EQ(reset.requests().size(), 4u);
}

TEST_F(IngestTest, OversizedAnswerBodies) {
  // An accepted snapshot whose answer cannot be read is not sent again.
  RawServer accepted(RawServer::Mode::Answer,
                     http_answer(200, "OK", std::string(MAX_RESPONSE_BODY + 1, ' ')));
  auto outcome = snapshot(accepted.base());
  ASSERT_TRUE(std::holds_alternative<UploadError>(outcome));
  EXPECT_EQ(std::get<UploadError>(outcome).message.rfind(
                "error decoding response body for url (" + accepted.base() + "/api/ingest): ", 0),
            0u);
  EXPECT_EQ(accepted.requests().size(), 1u);
  EXPECT_EQ(clock_->sleeps(), NO_SLEEPS);

  // An error answer too large to read counts as empty text.
  RawServer failing(RawServer::Mode::Answer,
                    http_answer(503, "Busy", std::string(MAX_RESPONSE_BODY + 1, 'x'), "text/html"));
  // The server's own reason was "Busy", so the phrase in the message is looked up from the status
  // number and not taken from the reply.
  expect_error(snapshot(failing.base()), Kind::Failed, "503 Service Unavailable: ");
  // An unreadable body does not change how the status is treated: 503 still gets all four
  // attempts.
  EXPECT_EQ(failing.requests().size(), 4u);
}

TEST_F(IngestTest, StopEndsTheWaitsWithTheLastFailure) {
  // Two answers are scripted, but the second should stay unused.
  web_.script("/api/ingest", {{503, "busy"}, {503, "busy"}});
  // Requested before the upload starts, yet the first attempt still goes out. The stop takes
  // effect in the first wait, which is recorded and then ends the retries with the failure in
  // hand.
  stop_.request_stop();
  expect_error(snapshot(web_.base()), Kind::Failed, "503 Service Unavailable: busy");
  EXPECT_EQ(clock_->sleeps(), std::vector<Millis>{2000ms});
  EXPECT_EQ(web_.requests("/api/ingest").size(), 1u);
}

// ---- the stand-in web app -------------------------------------------------------------------

#ifdef TALLOWMERE_INGEST_SERVER_PATH

class IngestServerTest : public IngestTest {
 protected:
  // Port 0 makes the server choose its port, which is then read from its first output line. The
  // assertions leave only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE;
  // without that they would go on with an empty base_.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TALLOWMERE_INGEST_SERVER_PATH,
                                  "--port",
                                  "0",
                                  "--sync-code",
                                  CODE,
                                  "--store",
                                  store().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.emplace(argv);
    auto line = server_->read_line(10s);
    ASSERT_TRUE(line) << "the server did not start";
    const std::string prefix = "listening on ";
    ASSERT_EQ(line->rfind(prefix + "http://127.0.0.1:", 0), 0u) << *line;
    base_ = line->substr(prefix.size());
  }
  test::fs::path store() const { return root() / "store"; }
  // Reads the server's log up to a line that starts with `wanted`; no line may hold the code.
  void expect_log_line(const std::string& wanted) {
    // Lines passed over are checked for the code as well. They are also consumed, so calls must
    // follow the order in which the server logs.
    auto line = server_->read_until(
        [&](const std::string& l) {
          EXPECT_EQ(l.find(CODE), std::string::npos) << l;
          return l.rfind(wanted, 0) == 0;
        },
        10s);
    EXPECT_TRUE(line) << "no log line " << wanted;
  }
  // Goes past the upload functions, so a test can send headers and bodies that those would never
  // produce.
  Result<HttpResponse> post(const std::string& path, const HttpHeaders& headers,
                            const std::string& body) {
    return http_->post(base_ + path, headers, body, 10s);
  }

  // Optional, because the child is started by start() with arguments that differ from test to
  // test.
  std::optional<test::ChildProcess> server_;
  std::string base_;
};

TEST_F(IngestServerTest, AcceptsSnapshotsLiveDocumentsAndActions) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string doc = "{\"party\":[{\"name\":\"Karlach\",\"hp\":[30,30]}]}";
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    auto outcome = snapshot(base_, doc);
    ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
    const auto& summary = std::get<IngestSummary>(outcome);
    EXPECT_EQ(summary.seq, expected);
    // Matches for example 2026-12-15T10:00:00.000Z, with exactly three decimals.
    EXPECT_TRUE(std::regex_match(summary.captured_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << summary.captured_at;
  }
  // The snapshot travelled gzipped, but the store holds the inflated document byte for byte.
  EXPECT_EQ(slurp(store() / "snapshot.json"), doc);
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{\"mono\":5}"), LiveOutcome::Accepted);
  EXPECT_EQ(slurp(store() / "live.json"), "{\"mono\":5}");
  EXPECT_FALSE(session(base_, "start"));
  EXPECT_FALSE(session(base_, "end"));
  const std::string log = slurp(store() / "session.log");
  // One line for each action, a time ending in Z and then the word, in the order the actions were
  // posted.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\S+Z start\n\S+Z end\n)"))) << log;

  expect_log_line("POST /api/ingest 200 seq=1");
  expect_log_line("POST /api/ingest 200 seq=2");
  expect_log_line("POST /api/ingest/session 200");
}

TEST_F(IngestServerTest, RefusesOtherCodesAndBadBodies) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The {} is a stop token that can never be triggered. Should the upload succeed, std::get throws
  // and the test fails there.
  EXPECT_EQ(std::get<UploadError>(upload_snapshot(*http_, *clock_, {}, base_, "other", "{}")).kind,
            Kind::Unauthorized);
  EXPECT_EQ(upload_live(*http_, base_, "other", "{}"), LiveOutcome::Unauthorized);
  auto action = post_session_action(*http_, *clock_, {}, base_, "other", "start");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, Kind::Unauthorized);
  // The code is right but the word is unknown, so this is Rejected and not Unauthorized.
  auto dance = session(base_, "dance");
  ASSERT_TRUE(dance);
  EXPECT_EQ(dance->kind, Kind::Rejected);

  // A gzip bomb: 160 MiB of zeros in a few hundred kilobytes.
  std::string bomb;
  {
    // Zeroed fields make zlib use its default allocator.
    z_stream zs{};
    // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    char out[65536];
    // Rounds 0 to 159 feed 1 MiB each, 160 MiB in all. Round 160 feeds nothing and passes
    // Z_FINISH, which writes out what is pending and the gzip trailer.
    for (int i = 0; i <= 160; ++i) {
      // zlib takes a non-const pointer here, but deflate does not write to its input.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = i < 160 ? static_cast<uInt>(zeros.size()) : 0;
      const int flush = i < 160 ? Z_NO_FLUSH : Z_FINISH;
      // A completely filled output buffer may mean that more is waiting, so deflate is called
      // again until it leaves some room.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof out;
        deflate(&zs, flush);
        bomb.append(out, sizeof out - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  const HttpHeaders gzip_headers{
      {"x-sync-code", CODE}, {"content-encoding", "gzip"}, {"content-type", "application/json"}};
  struct Case {
    HttpHeaders headers;
    std::string body;
    long status;
  };
  // Good gzip around cut-off JSON or around an array is refused just like data that is not gzip.
  // The bomb gets a status of its own. A body without the gzip header or a request without the
  // code is a 400, whereas a wrong code above counts as Unauthorized.
  const Case cases[] = {
      {gzip_headers, gzip_compress("{\"ok\":1}"), 200},
      {gzip_headers, "{\"not\":\"gzip\"}", 422},
      {gzip_headers, gzip_compress("{\"cut\":"), 422},
      {gzip_headers, gzip_compress("[1,2]"), 422},
      {gzip_headers, bomb, 413},
      {{{"x-sync-code", CODE}, {"content-type", "application/json"}}, "{}", 400},
      {{{"content-encoding", "gzip"}, {"content-type", "application/json"}},
       gzip_compress("{}"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto reply = post("/api/ingest", c.headers, c.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  expect_log_line("POST /api/ingest 413");
}

TEST_F(IngestServerTest, ScriptsFaultsFromTheCommandLineAndAtRunTime) {
  // The two faults are used by the first two attempts, and the third succeeds after waits of 2 and
  // 4 seconds. Its number is 1, so refused attempts use up no sequence number.
  ASSERT_NO_FATAL_FAILURE(start({"--fail-with", "503,500"}));
  auto outcome = snapshot(base_);
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
  EXPECT_EQ(std::get<IngestSummary>(outcome).seq, 1u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<Millis>{2000ms, 4000ms}));

  // A reply can be an object with a status and a body or just a bare status.
  auto control = post("/__control", {}, R"({"replies":[{"status":422,"body":"nope"},503]})");
  ASSERT_TRUE(control.ok());
  // The three received are the snapshot attempts above; the control request itself is not counted.
  EXPECT_EQ(control->body, R"({"received":3,"pending":2})");
  // Scripted replies form one queue for all paths: the session action takes the 422, the first
  // live upload the 503, and the second finds the queue empty and is accepted.
  auto action = session(base_, "pause");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, Kind::Rejected);
  EXPECT_EQ(action->message, "422 Unprocessable Entity: nope");
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Unavailable);
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Accepted);

  // 99 is below the range of HTTP statuses, so the control request is refused.
  auto bad = post("/__control", {}, R"({"replies":[99]})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(IngestServerTest, ABusyPortIsAnError) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The last colon is the one before the port, as the base has no path.
  const std::string port = base_.substr(base_.rfind(':') + 1);
  test::ChildProcess second({TALLOWMERE_INGEST_SERVER_PATH, "--port", port});
  EXPECT_EQ(second.wait(10s), 1);
  // The first server must go on serving after the second has failed to take its port.
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Accepted);
}

#endif

}  // namespace
}  // namespace tallowmere
