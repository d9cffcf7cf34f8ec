// The platform's HTTP client (libcurl on Linux, WinHTTP on Windows) against loopback servers that
// answer, stay silent, reset or trickle: one set of cases for both clients.
#include <gtest/gtest.h>

#include "core/net/http.h"
#include "support/raw_server.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using test::http_answer;
using test::RawServer;
using test::refused_base;

// Distinctive, so a leak into any message shows.
const std::string CODE = "c0de-XYZZY-9";

// One client posts three times while the server counts a single accepted connection, so the client
// must keep the connection open between posts.
TEST(HttpClientTest, SendsTheExactRequestAndReusesTheConnection) {
  RawServer server(RawServer::Mode::Answer, http_answer(201, "Created", "hello"));
  auto http = make_http_client();
  // Eleven bytes: seven of JSON, then a zero byte, 0xff and a line break. The length is given
  // because the literal alone would end at the zero byte.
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
    // Comes before the lookups because operator[] adds a missing key, which would hide that the
    // header never arrived.
    ASSERT_TRUE(r.headers.count("x-sync-code"));  // an empty value is still sent
    EXPECT_EQ(r.headers["x-sync-code"], "");
    EXPECT_EQ(r.headers["x-other"], "a b\tc");
  }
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
  // The last three cases pair a good address with a bad header, either a line break in the value
  // or a space in the name. The rest break the address.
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
    // rfind with position 0 matches at the start only, so this is a prefix test. The message may
    // name the address but must not carry the code or a line break, even where the input holds
    // one.
    EXPECT_EQ(reply.error().rfind("builder error for url (", 0), 0u) << reply.error();
    EXPECT_EQ(reply.error().find(CODE), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find('\n'), std::string::npos) << reply.error();
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpClientTest, TransportFailuresNameTheAddress) {
  RawServer silent(RawServer::Mode::Silent);
  RawServer reset(RawServer::Mode::Reset);
  struct Case {
    std::string base;
    const char* detail;
  };
  // "onnect" fits the word with a capital or a small c, so the wording of either client can match.
  const Case cases[] = {
      {refused_base(), "onnect"},
      {silent.base(), "timed out"},
      {reset.base(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto http = make_http_client();
    const std::string url = c.base + "/api/ingest/live";
    // The silent server never ends the exchange, so the 300 ms limit is what makes that case
    // return.
    auto reply = http->post(url, {{"x-sync-code", CODE}}, "{}", 300ms);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind("error sending request for url (" + url + "): ", 0), 0u)
        << reply.error();
    EXPECT_NE(reply.error().find(c.detail), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find(CODE), std::string::npos);
  }
  // One request per server shows that the client does not retry by itself.
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(reset.requests().size(), 1u);
}

TEST(HttpClientTest, BodyTooLargeOrTooSlowKeepsTheStatus) {
  // The limit itself is allowed: a body of exactly MAX_RESPONSE_BODY bytes is returned whole, and
  // one byte more is refused.
  RawServer at_limit(RawServer::Mode::Answer,
                     http_answer(200, "OK", std::string(MAX_RESPONSE_BODY, 'a')));
  RawServer over_limit(RawServer::Mode::Answer,
                       http_answer(200, "OK", std::string(MAX_RESPONSE_BODY + 1, 'a')));
  RawServer trickle(RawServer::Mode::Trickle);
  auto http = make_http_client();

  auto fits = http->post(at_limit.base() + "/", {}, "", 10s);
  ASSERT_TRUE(fits.ok()) << fits.error();
  // The message is evaluated only when the check fails, which is when body_error has a value to
  // read.
  EXPECT_FALSE(fits->body_error) << *fits->body_error;
  EXPECT_EQ(fits->body.size(), MAX_RESPONSE_BODY);

  struct Case {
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
    // A body failure is not a failed post: the reply keeps its status, has an empty body and sets
    // body_error, so callers must look at body_error before they use the body.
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

}  // namespace
}  // namespace tallowmere
