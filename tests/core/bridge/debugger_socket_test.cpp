#include "core/bridge/debugger_socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "protocol/fs.h"
#include "support/sandbox.h"
#include "support/socket.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

// Whatever ends the injector's connection, the debugger's receive fails (a reset) instead of
// reading the end of the stream: the game's debugger would otherwise stay connected, spinning on
// the empty read.
TEST(DebuggerSocketTest, EveryConnectionEndsWithAReset) {
  // Windows resets a socket closed with linger on and a time of 0; Wine closes it gracefully.
  if (test::under_wine()) GTEST_SKIP() << "Wine closes a socket with linger 0 gracefully";
  test::init_sockets();
  struct Case {
    std::string what;
    std::function<void(std::unique_ptr<DebuggerSocket>&)> end;
  };
  const Case cases[] = {
      {"closed", [](std::unique_ptr<DebuggerSocket>& s) { s->close(); }},
      {"destroyed", [](std::unique_ptr<DebuggerSocket>& s) { s.reset(); }},
      {"a write past its time limit",
       [](std::unique_ptr<DebuggerSocket>& s) {
         // Far more than both sides' buffers hold while the peer does not read.
         Bytes frame(64u << 20, 0x5a);
         auto written = s->write(frame, 300ms);
         ASSERT_FALSE(written);
         EXPECT_EQ(written.error(), os_error_text(std::make_error_code(std::errc::timed_out)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Socket listener = test::listen_loopback();
    ASSERT_NE(listener, test::NO_SOCKET);
    auto socket = std::make_unique<DebuggerSocket>();
    ASSERT_TRUE(
        socket->connect("127.0.0.1", static_cast<std::uint16_t>(test::local_port(listener)), 2s));
    test::Socket peer = test::accept_connection(listener);
    ASSERT_NE(peer, test::NO_SOCKET);
    c.end(socket);
    // What the peer still has to read comes first; then its receive must fail, not return 0.
    long n = 1;
    char buffer[65536];
    while (n > 0 && test::wait_readable(peer, 5000))
      n = test::receive_some(peer, buffer, sizeof buffer);
    EXPECT_LT(n, 0) << "the peer read the end of the stream: the connection was closed gracefully";
    test::close_socket(peer);
    test::close_socket(listener);
  }
}

TEST(DebuggerSocketTest, ReadsWhatArrivesAndTheEndOfTheStream) {
  test::init_sockets();
  test::Socket listener = test::listen_loopback();
  ASSERT_NE(listener, test::NO_SOCKET);
  DebuggerSocket socket;
  ASSERT_TRUE(
      socket.connect("127.0.0.1", static_cast<std::uint16_t>(test::local_port(listener)), 2s));
  test::Socket peer = test::accept_connection(listener);
  EXPECT_EQ(socket.read_some(20ms).value(), Bytes{});
  ASSERT_TRUE(test::send_all(peer, "abc"));
  Bytes got;
  for (int i = 0; i < 100 && got.size() < 3; ++i) {
    auto more = socket.read_some(20ms);
    ASSERT_TRUE(more);
    got.insert(got.end(), more->begin(), more->end());
  }
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
  test::close_socket(peer);
  Result<Bytes> end = Bytes{};
  for (int i = 0; i < 100 && end; ++i) end = socket.read_some(20ms);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "early eof");
  test::close_socket(listener);
}

}  // namespace
}  // namespace tallowmere
