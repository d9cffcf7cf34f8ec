// The headless agent's panel server as a real process on loopback: who gets in, and that the
// page's calls and events get the same lines as the agent's JSON lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/app/settings.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

// Stored in the agent's config before it starts. Refused replies are searched for it, and a later
// get_config must return it unchanged, so it has to be text that would not turn up in a reply by
// chance.
const char* const SYNC_CODE = "code-never-shown-7f3a";

// A status of 0 means there was no usable response: the connection failed, or what came back was
// not a complete HTTP/1.1 head.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; repeats joined by "\n"
  std::string body;
};

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // send_request turns this into an empty Reply, so a refused connection shows up as status 0 in
    // the caller's check.
    return -1;
  }
  // A recv that gets nothing for ten seconds returns -1 instead of blocking for good. The read
  // loops here rely on it to end, and the lingering-streams test uses it to tell a silent open
  // stream (-1) from a closed one (0).
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads the status line and headers of `raw`; the body up to `body_limit` bytes or the end.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  // "HTTP/1.1 " is nine characters, so the three digits of the code start at index 9: "HTTP/1.1
  // 403 Forbidden" gives 403.
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    // The last header's line end is the first half of the blank-line marker, so this finds
    // head_end itself; stepping past it puts `at` beyond head_end and the loop stops.
    auto end = raw.find("\r\n", at);
    std::string line = raw.substr(at, end - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // A value that is empty or all spaces gives npos here, and erasing npos characters clears it.
    value.erase(0, value.find_first_not_of(' '));
    auto& slot = reply.headers[name];
    slot += (slot.empty() ? "" : "\n") + value;
    at = end + 2;
  }
  // Taken as it came, with no look at Content-Length. That also lets the events test parse the
  // head of a stream that is still open.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// One request on its own connection, as written here: the Host and every other header are the
// test's to choose.
Reply send_request(int port, const std::string& head, const std::string& body = "") {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  // `head` must end with a line end, because the remaining headers are glued straight onto it.
  // "Connection: close" matters: the loop below reads until the server ends the connection.
  std::string raw = head + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[8192];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, got);
  ::close(fd);
  return parse_reply(in);
}

// Starts a fresh agent for each test, with its config and state inside the sandbox, and learns the
// port and token from the files the agent writes.
class PanelTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The tests that start a session first wait for get_status to report this folder as seDir.
    fs::create_directories(default_se_dir());
    // Saved before the agent starts. The four values come back from get_config as apiBase,
    // syncCode, seDirOverride and syncPreset, and the second test compares them all.
    ASSERT_TRUE(save_config(config_path(), Config{"http://127.0.0.1:1/", SYNC_CODE, "", "normal"}));
    agent_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{TALLOWMERE_HEADLESS_PATH, "--serve", "--port", "0"},
        std::map<std::string, std::string>{{"XDG_STATE_HOME", state().string()}});
    // The first output line is the sign that the server is up. The address and token files are
    // read right after it with no retry, so the agent must have written both before it prints.
    auto banner = agent_->read_line(10s);
    ASSERT_TRUE(banner) << "the panel did not start";
    banner_ = *banner;
    std::string address = slurp(state() / "tallowmere" / "panel-address");
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    // The prefix checked above is 17 characters long, and stoi stops at the first non-digit, so
    // whatever follows the port is ignored.
    port_ = std::stoi(address.substr(17));
    token_ = slurp(state() / "tallowmere" / "panel-token");
    ASSERT_FALSE(token_.empty());
    token_.pop_back();  // the line end
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  fs::path state() const { return root() / "state"; }
  // The port is part of the name because browsers do not keep cookies apart by port: two panels on
  // one host would otherwise overwrite each other's.
  std::string cookie() const { return "tallowmere_panel_" + std::to_string(port_) + "=" + token_; }
  // Sends a request that satisfies every check the refusal cases break: right Host, own Origin,
  // cookie and X-Requested-With.
  Reply command(const Json& request) {
    return send_request(
        port_,
        "POST /api/command HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
            "\r\nCookie: " + cookie() +
            "\r\nX-Requested-With: tallowmere\r\nContent-Type: application/json\r\n",
        request.dump());
  }

  std::unique_ptr<test::ChildProcess> agent_;
  std::string banner_;
  int port_ = 0;
  std::string token_;
  std::string host_;
};

TEST_F(PanelTest, RefusesEveryoneButThePlayersBrowser) {
  const std::string right_cookie = "Cookie: " + cookie() + "\r\n";
  // Would replace the sync code if it ran, which is what the get_config after the loop looks for.
  const std::string set_code =
      Json{{"id", 1},
           {"cmd", "set_config"},
           {"args", {{"config", {{"apiBase", "http://evil.example/"}, {"syncCode", "stolen"}}}}}}
          .dump();
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
  };
  // A neighbouring port, with 1 standing in at the top of the range since 65536 is not a port.
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  // A request with no credential at all gets 401; a wrong token or cookie, a bad Host or Origin,
  // or a missing X-Requested-With gets 403. The one-digit case swaps the token's last character
  // for "a", or for "b" when it is already "a", so it always differs.
  const Case cases[] = {
      {"wrong Host (a rebound name)",
       "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n" + right_cookie, "",
       403},
      {"Host of another port", "GET / HTTP/1.1\r\nHost: " + other_port + "\r\n" + right_cookie, "",
       403},
      {"no Host", "GET / HTTP/1.1\r\n" + right_cookie, "", 403},
      {"foreign Origin on a command",
       "POST /api/command HTTP/1.1\r\nHost: " + host_ +
           "\r\nOrigin: http://evil.example\r\nX-Requested-With: tallowmere\r\n" + right_cookie,
       set_code, 403},
      {"Origin of another port on the events",
       "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + other_port + "\r\n" +
           right_cookie,
       "", 403},
      {"no cookie for the page", "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n", "", 401},
      {"no cookie for the events", "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n", "", 401},
      {"no cookie for a command",
       "POST /api/command HTTP/1.1\r\nHost: " + host_ + "\r\nX-Requested-With: tallowmere\r\n",
       set_code, 401},
      {"wrong token",
       "GET /?token=" + std::string(token_.size(), '0') + " HTTP/1.1\r\nHost: " + host_ + "\r\n",
       "", 403},
      {"token of the right length, one digit off",
       "GET /?token=" + token_.substr(0, token_.size() - 1) + (token_.back() == 'a' ? "b" : "a") +
           " HTTP/1.1\r\nHost: " + host_ + "\r\n",
       "", 403},
      {"wrong cookie",
       "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: tallowmere_panel_" +
           std::to_string(port_) + "=" + std::string(token_.size(), 'f') + "\r\n",
       "", 403},
      {"command without X-Requested-With",
       "POST /api/command HTTP/1.1\r\nHost: " + host_ + "\r\n" + right_cookie, set_code, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send_request(port_, c.head, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.body.empty());
    EXPECT_LT(r.body.size(), 100u) << r.body;
    EXPECT_EQ(r.body.find(SYNC_CODE), std::string::npos);
    EXPECT_EQ(r.body.find("<"), std::string::npos) << "a short text, not the page";
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    // Indexing a missing header yields an empty string, so its absence fails the check rather than
    // throwing.
    EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    // Without these headers a browser does not let a page from another origin read the reply.
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
    }
  }
  // None of the refused commands ran.
  Reply config = command({{"id", 2}, {"cmd", "get_config"}});
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(Json::parse(config.body)["ok"]["syncCode"], SYNC_CODE);

  // The right token signs in once: a cookie only the browser's own requests to this page carry,
  // and the address without the token.
  Reply signed_in = send_request(port_, "GET /?token=" + token_ + " HTTP/1.1\r\nHost: localhost:" +
                                            std::to_string(port_) + "\r\n");
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.headers["location"], "/");
  // The exact match also rules out a second cookie, since parse_reply would have joined it on with
  // a newline.
  EXPECT_EQ(signed_in.headers["set-cookie"], cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  Reply page = send_request(
      port_, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n" + right_cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<script src=\"/panel-bridge.js\"></script>"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"tallowmere-state\""), std::string::npos);
  for (const auto& [name, value] : page.headers) {
    EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
  }

  // The token is the owner's alone, and a service's output never shows it.
  struct stat st {};
  ASSERT_EQ(::stat((state() / "tallowmere" / "panel-token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_.size(), 64u) << "256 random bits as hex";
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(banner_.find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos)
      << banner_;
  EXPECT_EQ(banner_.find(token_), std::string::npos) << banner_;
}

TEST_F(PanelTest, CommandsAndEventsAreTheAgentsLines) {
  // End of input is no reason to stop serving.
  agent_->close_stdin();
  struct Case {
    std::string body;
    Json answer;
  };
  // A call that fails is still HTTP 200, with the error in the JSON. The id is echoed when there
  // is one, so the garbage case expects none.
  const Case cases[] = {
      {"garbage", {{"error", "not a JSON object"}}},
      {R"({"id":"x","cmd":"launch"})", {{"id", "x"}, {"error", "unknown command launch"}}},
      {R"({"id":3,"cmd":"get_config"})",
       {{"id", 3},
        {"ok",
         {{"apiBase", "http://127.0.0.1:1/"},
          {"syncCode", SYNC_CODE},
          {"seDirOverride", ""},
          {"syncPreset", "normal"},
          {"closeToTray", false},
          {"startAtLogin", false},
          {"autoSession", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send_request(port_,
                           "POST /api/command HTTP/1.1\r\nHost: " + host_ +
                               "\r\nCookie: " + cookie() + "\r\nX-Requested-With: tallowmere\r\n",
                           c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(Json::parse(r.body), c.answer);
  }

  // The events stream: open it, then make the status change.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // Written by hand because send_request reads until the connection ends, and this one stays open.
  std::string head = "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie() +
                     "\r\nAccept: text/event-stream\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[8192];
  // Text gathers in `in` across calls, so an event that arrives together with an earlier one is
  // still found by the next call. The wait ends early if the stream closes or stays quiet for ten
  // seconds.
  auto read_until = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (in.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      in.append(buffer, got);
    }
    return in.find(text) != std::string::npos;
  };
  // A line starting with a colon is a comment in an event stream, so a browser page ignores it;
  // here it shows that the whole head has arrived.
  ASSERT_TRUE(read_until(": open"));
  Reply head_reply = parse_reply(in);
  EXPECT_EQ(head_reply.status, 200);
  EXPECT_EQ(head_reply.headers["content-type"], "text/event-stream");

  // seDir is not a string until the agent has found the folder, so the session is started only
  // after that.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (
      !Json::parse(command({{"id", 5}, {"cmd", "get_status"}}).body)["ok"]["seDir"].is_string()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no Script Extender folder found";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Json::parse(command({{"id", 4}, {"cmd", "start_session"}}).body),
            (Json{{"id", 4}, {"ok", nullptr}}));
  ASSERT_TRUE(read_until("\"sessionPhase\":\"live\"")) << in;
  ::close(fd);
  // Each event is one "data:" line holding the event line the agent prints.
  auto at = in.find("data: {\"event\":\"sync://status\",\"payload\":{");
  ASSERT_NE(at, std::string::npos) << in;
  auto end = in.find("\n\n", at);
  // "data: " is six characters and a blank line ends the event. With `at` 200 and `end` 900, the
  // JSON is the 694 characters from 206.
  Json event = Json::parse(in.substr(at + 6, end - at - 6));
  // A field added to or removed from the status payload has to be reflected in this count.
  EXPECT_EQ(event["payload"].size(), 10u);

  // Sent while the session is live, so the checks below cover ending it too: exit status 0, with
  // the flag and the token file both gone.
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(10s), 0);
  EXPECT_FALSE(fs::exists(default_se_dir() / "live-sync.flag"));
  EXPECT_FALSE(fs::exists(state() / "tallowmere" / "panel-token"));
}

// Pages closed or reloaded leave their streams behind until the next write; the newest page still
// gets its events, and commands still get their threads.
TEST_F(PanelTest, ANewPageGetsTheEventsWhenOldStreamsLinger) {
  const std::string head =
      "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie() + "\r\n\r\n";
  // Returns recv's own result, which callers need: above 0 for data, 0 when the server closed the
  // stream, -1 on timeout.
  auto read_some = [](int fd, std::string& in) {
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) in.append(buffer, got);
    return got;
  };
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string in;
    // The condition does the reading. Each stream is seen open before the next is started, so
    // `streams` runs from oldest to newest.
    while (in.find(": open") == std::string::npos && read_some(fd, in) > 0) {
    }
    EXPECT_NE(in.find(": open"), std::string::npos) << "stream " << i << ": " << in;
    streams.push_back(fd);
  }
  // The oldest ones were ended to make room.
  std::string rest;
  ssize_t last = 1;
  while (last > 0) last = read_some(streams.front(), rest);  // the rest of ": open", then the end
  // 0 is the server's close; -1 would mean the stream was merely silent for ten seconds.
  EXPECT_EQ(last, 0) << "the oldest stream is still open: " << rest;
  Reply answer = command({{"id", 1}, {"cmd", "get_config"}});
  EXPECT_EQ(answer.status, 200);

  // The newest follows the status.
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (
      !Json::parse(command({{"id", 2}, {"cmd", "get_status"}}).body)["ok"]["seDir"].is_string()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(100ms);
  }
  command({{"id", 3}, {"cmd", "start_session"}});
  while (in.find("\"sessionPhase\":\"live\"") == std::string::npos &&
         read_some(streams.back(), in) > 0) {
  }
  EXPECT_NE(in.find("data: {\"event\":\"sync://status\""), std::string::npos) << in;
  for (int fd : streams) ::close(fd);
}

// An option the agent does not know, or one after --serve, is a mistake: the usage line and status
// 2, not the agent started with the option passed over.
class PanelOptionsTest : public test::Sandbox {};

TEST_F(PanelOptionsTest, AnUnknownOptionEndsWithStatusTwo) {
  // The last case names a known option but leaves out its value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--serve", "--bogus"}, {"--serve", "--port"}}) {
    // The program's path comes first, then the options of the case.
    std::vector<std::string> argv{TALLOWMERE_HEADLESS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess agent(argv);
    EXPECT_EQ(agent.wait(10s), 2) << args.back();
  }
}

}  // namespace
}  // namespace tallowmere
