/*
 * Wraps the socket calls that differ between Winsock and POSIX. Failures come back as values, such
 * as NO_SOCKET, 0 or false, and not as exceptions. On Windows init_sockets must run before other
 * socket calls, which listen_loopback sees to.
 */
#include "support/socket.h"

#include <mutex>

namespace tallowmere::test {

void init_sockets() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

Socket listen_loopback(int port) {
  init_sockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == NO_SOCKET) return NO_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks a free port, which local_port can then read back.
  addr.sin_port = htons(static_cast<unsigned short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    close_socket(s);
    return NO_SOCKET;
  }
  return s;
}

int local_port(Socket s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}

void close_socket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

bool wait_readable(Socket s, int millis) {
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
#ifdef _WIN32
  // A hang-up or error also counts as readable, and the next receive_some reports it. False means
  // time-out or a failed poll.
  return ::WSAPoll(&p, 1, millis) > 0;
#else
  return ::poll(&p, 1, millis) > 0;
#endif
}

long receive_some(Socket s, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(s, buffer, static_cast<int>(size), 0));
}

bool send_all(Socket s, std::string_view data) {
#ifdef _WIN32
  constexpr int flags = 0;
#else
  // Without this flag, sending to a peer that has gone would raise SIGPIPE, which by default ends
  // the process.
  constexpr int flags = MSG_NOSIGNAL;
#endif
  while (!data.empty()) {
    const auto n = ::send(s, data.data(), static_cast<int>(data.size()), flags);
    if (n <= 0) return false;
    // send may take fewer bytes than offered: if it takes 4 of 10, the next round offers the other
    // 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reset_connection(Socket s) {
  linger hard{1, 0};  // close with RST instead of FIN
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  close_socket(s);
}

int free_port() {
  const Socket s = listen_loopback();
  const int port = local_port(s);
  close_socket(s);
  // The port is not reserved after the close, so another program may take it.
  return port;
}

}  // namespace tallowmere::test
