#include "core/bridge/debugger_socket.h"

#include <asio.hpp>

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

struct DebuggerSocket::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::uint8_t buffer[16384];
  bool reading = false;
  Bytes received;
  std::error_code error;
};

DebuggerSocket::DebuggerSocket() : impl_(std::make_unique<Impl>()) {}

DebuggerSocket::~DebuggerSocket() {
  close();
}

Result<void> DebuggerSocket::connect(std::string_view host, std::uint16_t port, Millis timeout) {
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(os_error_text(ec));
  // Linger 0 goes on before the connection exists, so that no path, a connect that completes as
  // the time runs out included, can end it with a FIN.
  impl_->socket.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (!ec) impl_->socket.set_option(asio::socket_base::linger(true, 0), ec);
  if (ec) {
    close();
    return fail(os_error_text(ec));
  }
  std::error_code result = asio::error::would_block;
  impl_->socket.async_connect({address, port}, [&](const std::error_code& e) { result = e; });
  impl_->io.run_for(timeout);
  if (result == asio::error::would_block) {
    close();
    impl_->io.run();  // lets the cancelled handler finish before `result` goes out of scope
    return fail(timed_out());
  }
  if (result) return fail(os_error_text(result));
  impl_->io.restart();
  return {};
}

Result<void> DebuggerSocket::write(const Bytes& frame, Millis timeout) {
  bool done = false;
  std::error_code result;
  std::size_t n = 0;
  asio::async_write(impl_->socket, asio::buffer(frame),
                    [&](const std::error_code& e, std::size_t written) {
                      done = true;
                      result = e;
                      n = written;
                    });
  impl_->io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && impl_->io.run_one_until(deadline) > 0) {
  }
  if (!done) {
    close();
    // The cancelled handlers run before `done` and `result` go out of scope.
    impl_->io.restart();
    while (!done && impl_->io.run_one() > 0) {
    }
    return fail(timed_out());
  }
  if (result) return fail(socket_error_text(result));
  if (n < frame.size()) return fail("write zero");
  return {};
}

Result<Bytes> DebuggerSocket::read_some(Millis tick) {
  // One read stays outstanding across ticks, so bytes that arrive after a tick are not lost.
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->socket.async_read_some(
        asio::buffer(impl_->buffer), [impl = impl_.get()](const std::error_code& e, std::size_t n) {
          impl->reading = false;
          impl->received.insert(impl->received.end(), impl->buffer, impl->buffer + n);
          if (e) impl->error = e;
        });
  }
  impl_->io.restart();
  impl_->io.run_for(tick);
  if (!impl_->received.empty()) {
    Bytes out;
    out.swap(impl_->received);
    return out;
  }
  if (impl_->error) return fail(socket_error_text(impl_->error));
  return Bytes{};
}

void DebuggerSocket::close() {
  std::error_code ignored;
  if (!impl_->socket.is_open()) return;
  impl_->socket.close(ignored);
  // A read still outstanding completes (cancelled) here, while `this` is alive.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace tallowmere
