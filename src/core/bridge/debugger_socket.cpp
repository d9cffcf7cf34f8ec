#include "core/bridge/debugger_socket.h"

#include <chrono>
#include <string>

#include "protocol/fs.h"

namespace tallowmere {

namespace {

std::string socket_error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return std::string(EARLY_EOF);
  return os_error_text(ec);
}

std::string timed_out() {
  return os_error_text(std::make_error_code(std::errc::timed_out));
}

}  // namespace

DebuggerSocket::DebuggerSocket() : socket_(io_) {}

DebuggerSocket::~DebuggerSocket() {
  close();
}

Result<void> DebuggerSocket::connect(std::string_view host, std::uint16_t port, Millis timeout) {
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(os_error_text(ec));
  // Linger 0 goes on before the connection exists, so that no path, a connect that completes as
  // the time runs out included, can end it with a FIN.
  socket_.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (!ec) socket_.set_option(asio::socket_base::linger(true, 0), ec);
  if (ec) {
    close();
    return fail(os_error_text(ec));
  }
  std::error_code result = asio::error::would_block;
  socket_.async_connect({address, port}, [&](const std::error_code& e) { result = e; });
  io_.run_for(timeout);
  if (result == asio::error::would_block) {
    close();
    io_.run();  // lets the cancelled handler finish before `result` goes out of scope
    return fail(timed_out());
  }
  if (result) return fail(os_error_text(result));
  io_.restart();
  return {};
}

Result<void> DebuggerSocket::write(const Bytes& frame, Millis timeout) {
  bool done = false;
  std::error_code result;
  std::size_t n = 0;
  asio::async_write(socket_, asio::buffer(frame),
                    [&](const std::error_code& e, std::size_t written) {
                      done = true;
                      result = e;
                      n = written;
                    });
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && io_.run_one_until(deadline) > 0) {
  }
  if (!done) {
    close();
    // The cancelled handlers run before `done` and `result` go out of scope.
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    return fail(timed_out());
  }
  if (result) return fail(socket_error_text(result));
  if (n < frame.size()) return fail("write zero");
  return {};
}

Result<Bytes> DebuggerSocket::read_some(Millis tick) {
  // One read stays outstanding across ticks, so bytes that arrive after a tick are not lost.
  if (!reading_) {
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& e, std::size_t n) {
      reading_ = false;
      received_.insert(received_.end(), buffer_, buffer_ + n);
      if (e) error_ = e;
    });
  }
  io_.restart();
  io_.run_for(tick);
  if (!received_.empty()) {
    Bytes out;
    out.swap(received_);
    return out;
  }
  if (error_) return fail(socket_error_text(error_));
  return Bytes{};
}

void DebuggerSocket::close() {
  std::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.close(ignored);
  // A read still outstanding completes (cancelled) here, while `this` is alive.
  io_.restart();
  io_.poll();
}

}  // namespace tallowmere
