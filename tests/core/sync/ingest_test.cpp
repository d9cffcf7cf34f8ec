/*
 * Tests how snapshots, live documents and session actions reach the web app. Snapshots and session
 * posts share one retry schedule, whose waits go to a FakeClock so that tests can compare them,
 * while a live upload is sent once and gives a bare outcome. IngestTest holds the client, clock
 * and stop source that its helpers pass to the operations, and the servers record the requests
 * that arrive. The last part is built only when a server program's path is defined; it starts that
 * program and sends the same operations to it.
 */
#include "core/sync/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/gzip.h"
#include "support/fake_clock.h"
#include "support/inflate.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using Kind = UploadError::Kind;
using test::http_answer;
using test::RawServer;
using test::refused_base;

// Distinctive, so a leak into any message shows.
const std::string CODE = "c0de-XYZZY-9";
const std::vector<Millis> NO_SLEEPS{};
// Three waits lie between four attempts, each twice the one before.
const std::vector<Millis> FULL_SCHEDULE{2000ms, 4000ms, 8000ms};

// ---- decoding the summary -------------------------------------------------------------------

TEST(IngestSummaryTest, DecodesOnlyWellFormedSummaries) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> seq;
    std::string captured_at = {};
  };
  // seq must be written as a plain integer from 0 to 2^64 - 1, so 7.0 and 7e0 are refused although
  // they equal 7. A second seq or capturedAt at the top level voids the answer, while repeated
  // unknown keys and anything inside a nested object are ignored. Only whitespace may surround the
  // object.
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
    // Ends the test on a mismatch, so the code below never reads an empty c.seq.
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
  Outcome snapshot(const std::string& base, std::string_view doc = R"({"party":[]})") {
    // Compresses here because upload_snapshot takes the body as already gzipped bytes. The token
    // is fetched for each call, so a stop requested earlier in the test is seen.
    return upload_snapshot(*http_, *clock_, stop_.get_token(), base, CODE, gzip_compress(doc));
  }
  std::optional<UploadError> session(const std::string& base, const std::string& word = "start") {
    return post_session_action(*http_, *clock_, stop_.get_token(), base, CODE, word);
  }
  // The session post's result in the snapshot's shape, so one table serves both.
  Outcome session_as_outcome(const std::string& base) {
    if (auto error = session(base)) return *error;
    return IngestSummary{};
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  test::RecordingWebApp web_;
  std::unique_ptr<HttpClient> http_ = make_http_client();
  // Held by pointer so that a test can swap in a new clock and start again with an empty record of
  // sleeps.
  std::unique_ptr<test::FakeClock> clock_ = std::make_unique<test::FakeClock>();
  std::stop_source stop_;
};

void expect_error(const Outcome& outcome, Kind kind, const std::string& message) {
  // A failed ASSERT leaves just this helper, not the calling test, but it keeps std::get from
  // throwing on a summary.
  ASSERT_TRUE(std::holds_alternative<UploadError>(outcome));
  const auto& error = std::get<UploadError>(outcome);
  EXPECT_EQ(error.kind, kind);
  EXPECT_EQ(error.message, message);
}

TEST_F(IngestTest, SnapshotGoesOutGzippedWithItsHeaders) {
  RawServer server(RawServer::Mode::Answer,
                   http_answer(200, "OK", R"({"seq":41,"capturedAt":"2026-12-15T10:00:00Z"})"));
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
  EXPECT_EQ(r.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // In zlib's window bits, 15 is the largest window and 16 more selects the gzip wrapper.
  EXPECT_EQ(test::inflate_all(r.body, 15 + 16), doc);
}

TEST_F(IngestTest, LiveAndSessionBodiesGoOutAsTheyAre) {
  RawServer server(RawServer::Mode::Answer, http_answer(200, "OK", ""));
  const std::string doc = "{\"mono\":123,\"party\":[{\"x\":1.5}]}\n";
  EXPECT_EQ(upload_live(*http_, server.base(), CODE, doc), LiveOutcome::Accepted);
  EXPECT_FALSE(session(server.base(), "pause"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "POST /api/ingest/live HTTP/1.1");
  EXPECT_EQ(requests[0].body, doc);
  EXPECT_EQ(requests[1].request_line, "POST /api/ingest/session HTTP/1.1");
  EXPECT_EQ(requests[1].body, R"({"action":"pause"})");
  for (auto& r : requests) {
    EXPECT_EQ(r.headers["x-sync-code"], CODE);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  }
}

TEST_F(IngestTest, TrailingSlashesAreDroppedAndBasePathsKept) {
  // Each pair holds what is added to the base address and what must be left of it in the path:
  // "/web//" must give "/web/api/ingest".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"/", ""}, {"///", ""}, {"/web", "/web"}, {"/web//", "/web"}};
  for (const auto& [suffix, prefix] : cases) {
    const std::string base = web_.base() + suffix;
    SCOPED_TRACE(base);
    // web_ keeps its requests across the loop, so new ones are found by their offset from this
    // count.
    const std::size_t before = web_.requests().size();
    // Scripts the snapshot answer alone; the live and session posts get the answers web_ gives
    // unscripted, which count as success.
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
  // One scripted 500 serves the first attempt; the second, after 2 seconds on the clock, gets the
  // unscripted answer with seq 1.
  web_.script("/api/ingest", {{500, "try later"}});
  auto outcome = snapshot(web_.base());
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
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
  // 302 stands with the server errors: it is retried, not followed.
  const Case cases[] = {
      {503, "503 Service Unavailable: four"},
      {500, "500 Internal Server Error: four"},
      {302, "302 Found: four"},
      {599, "599 <unknown status code>: four"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/api/ingest", "/api/ingest/session"}) {
      SCOPED_TRACE(path + " " + std::to_string(c.status));
      clock_ = std::make_unique<test::FakeClock>();
      const std::size_t before = web_.requests(path).size();
      // Different texts show which answer is reported: the message must end in "four", and the
      // earlier three are dropped.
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
  // These 4xx answers are final. 401 gets its own kind, and the others are Rejected with status,
  // phrase and body. Bytes that are not UTF-8 become U+FFFD: 0xff and 0xfe one each, and the
  // cut-off pair 0xe2 0x80 one together.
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
  // The clock is not replaced in the loop, so this covers all eight runs.
  EXPECT_EQ(clock_->sleeps(), NO_SLEEPS);
}

TEST_F(IngestTest, SnapshotAnswerMustBeASummary) {
  // A 200 with an unusable summary fails without a retry, because the server already took the
  // snapshot and a repeat would send it twice.
  web_.script("/api/ingest", {{200, R"({"seq":7})"}});
  expect_error(snapshot(web_.base()), Kind::Failed,
               "error decoding response body for url (" + web_.base() +
                   "/api/ingest): expected an object with seq and capturedAt");
  EXPECT_EQ(web_.requests("/api/ingest").size(), 1u);

  // Extra keys are let through and capturedAt is kept as text, so "10:00" passes without being a
  // full date.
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
  // Statuses are grouped: 404 and 503 both mean Unavailable, while 500, 422 and 302 are plain
  // failures. Unlike a snapshot, a live upload is not repeated on 503, hence one request per case.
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
    EXPECT_EQ(web_.requests().size(), before + 1);
  }
  EXPECT_EQ(upload_live(*http_, refused_base(), CODE, "{}"), LiveOutcome::Failed);
  EXPECT_EQ(upload_live(*http_, "", CODE, "{}"), LiveOutcome::Failed);
}

TEST_F(IngestTest, LiveUploadToAServerThatNeverAnswersFails) {
  // upload_live takes no time limit from its caller, so returning at all shows that it sets one;
  // without it this test would hang.
  RawServer silent(RawServer::Mode::Silent);
  EXPECT_EQ(upload_live(*http_, silent.base(), CODE, "{}"), LiveOutcome::Failed);
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(IngestTest, BadApiBaseFailsEveryAttemptWithoutARequest) {
  const std::string hostport = web_.base().substr(7);
  // A base address is not repaired: the last two cases are good but for a leading space and a
  // trailing tab, and they are refused as well.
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
    // A bad address counts as a failed attempt and goes through the full schedule. The waits are
    // checked before the session post, which shares the clock and could add its own.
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
  // The server's own phrase "Busy" is not used: the message takes the phrase that belongs to 503.
  // Since 503 is retried, the large answer is fetched four times.
  expect_error(snapshot(failing.base()), Kind::Failed, "503 Service Unavailable: ");
  EXPECT_EQ(failing.requests().size(), 4u);
}

TEST_F(IngestTest, StopEndsTheWaitsWithTheLastFailure) {
  // The second answer would be used only if the stop were ignored.
  web_.script("/api/ingest", {{503, "busy"}, {503, "busy"}});
  // The stop comes before the call, yet the first attempt is still sent and its wait begun: the
  // clock records 2000 ms, then the call returns that attempt's failure in place of a second try.
  stop_.request_stop();
  expect_error(snapshot(web_.base()), Kind::Failed, "503 Service Unavailable: busy");
  EXPECT_EQ(clock_->sleeps(), std::vector<Millis>{2000ms});
  EXPECT_EQ(web_.requests("/api/ingest").size(), 1u);
}

// ---- the stand-in web app -------------------------------------------------------------------

#ifdef TALLOWMERE_INGEST_SERVER_PATH

class IngestServerTest : public IngestTest {
 protected:
  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns from
  // start() only and would leave base_ unset. Extra arguments go after the fixed ones.
  void start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so the real address has to be read from the
    // server's first line.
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
    // The callback sees each line it passes over, so the check for the code covers skipped lines
    // too. Reading moves forward through the log, so expected lines must be asked for in the order
    // they were logged.
    auto line = server_->read_until(
        [&](const std::string& l) {
          EXPECT_EQ(l.find(CODE), std::string::npos) << l;
          return l.rfind(wanted, 0) == 0;
        },
        10s);
    EXPECT_TRUE(line) << "no log line " << wanted;
  }
  Result<HttpResponse> post(const std::string& path, const HttpHeaders& headers,
                            const std::string& body) {
    // Room for the slowest case, the 128 MiB inflation, under the sanitizers.
    return http_->post(base_ + path, headers, body, 60s);
  }

  // Empty until start() runs, so a test can choose the server's arguments first.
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
    EXPECT_TRUE(std::regex_match(summary.captured_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << summary.captured_at;
  }
  // What is stored is the unpacked document, not the gzip bytes that were sent.
  EXPECT_EQ(slurp(store() / "snapshot.json"), doc);
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{\"mono\":5}"), LiveOutcome::Accepted);
  EXPECT_EQ(slurp(store() / "live.json"), "{\"mono\":5}");
  EXPECT_FALSE(session(base_, "start"));
  EXPECT_FALSE(session(base_, "end"));
  const std::string log = slurp(store() / "session.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\S+Z start\n\S+Z end\n)"))) << log;

  expect_log_line("POST /api/ingest 200 seq=1");
  expect_log_line("POST /api/ingest 200 seq=2");
  expect_log_line("POST /api/ingest/session 200");
}

TEST_F(IngestServerTest, RefusesOtherCodesAndBadBodies) {
  ASSERT_NO_FATAL_FAILURE(start());
  // {} makes a stop token with no source, so these calls cannot be stopped. std::get throws if the
  // upload succeeded, which fails the test.
  EXPECT_EQ(std::get<UploadError>(
                upload_snapshot(*http_, *clock_, {}, base_, "other", gzip_compress("{}")))
                .kind,
            Kind::Unauthorized);
  EXPECT_EQ(upload_live(*http_, base_, "other", "{}"), LiveOutcome::Unauthorized);
  auto action = post_session_action(*http_, *clock_, {}, base_, "other", "start");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, Kind::Unauthorized);
  // A word the server does not accept comes back as Rejected, the kind used for final 4xx answers.
  auto dance = session(base_, "dance");
  ASSERT_TRUE(dance);
  EXPECT_EQ(dance->kind, Kind::Rejected);

  // A gzip bomb: 160 MiB of zeros in a few hundred kilobytes.
  std::string bomb;
  {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    char out[65536];
    // Rounds 0 to 159 feed 1 MiB of zeros each; round 160 feeds nothing and passes Z_FINISH to
    // close the stream.
    for (int i = 0; i <= 160; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = i < 160 ? static_cast<uInt>(zeros.size()) : 0;
      const int flush = i < 160 ? Z_NO_FLUSH : Z_FINISH;
      // A full output buffer may mean that more is waiting, so deflate is called again until it
      // leaves space.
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
  // The status tells the faults apart: 422 when the content is not gzip or not a whole JSON
  // object, 413 when it unpacks to too much, and 400 when the encoding or code header is absent.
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
  ASSERT_NO_FATAL_FAILURE(start({"--fail-with", "503,500"}));
  // Two failures, then success on the third attempt. The seq is still 1, so failed attempts use up
  // no number.
  auto outcome = snapshot(base_);
  ASSERT_TRUE(std::holds_alternative<IngestSummary>(outcome));
  EXPECT_EQ(std::get<IngestSummary>(outcome).seq, 1u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<Millis>{2000ms, 4000ms}));

  // A reply is given either as an object with status and body or as a bare status. The 3 received
  // are the snapshot attempts, so the control post is not counted.
  auto control = post("/__control", {}, R"({"replies":[{"status":422,"body":"nope"},503]})");
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(control->body, R"({"received":3,"pending":2})");
  // Queued replies go out in order whatever the path: 422 answers the session post and 503 the
  // first live upload, which leaves none for the second.
  auto action = session(base_, "pause");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, Kind::Rejected);
  EXPECT_EQ(action->message, "422 Unprocessable Entity: nope");
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Unavailable);
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Accepted);

  auto bad = post("/__control", {}, R"({"replies":[99]})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(IngestServerTest, ABusyPortIsAnError) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string port = base_.substr(base_.rfind(':') + 1);
  test::ChildProcess second({TALLOWMERE_INGEST_SERVER_PATH, "--port", port});
  // The second server must exit with 1 rather than wait for the port, and the first must go on
  // answering.
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(upload_live(*http_, base_, CODE, "{}"), LiveOutcome::Accepted);
}

#endif

}  // namespace
}  // namespace tallowmere
