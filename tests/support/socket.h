// The few BSD socket calls the tests' loopback servers use, the same on POSIX and Winsock.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string_view>

namespace tallowmere::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
#endif

// Starts Winsock once per process; nothing to do elsewhere.
void init_sockets();

// A TCP socket listening on 127.0.0.1 at `port` (0: the system's choice), or NO_SOCKET.
Socket listen_loopback(int port = 0);
int local_port(Socket s);
Socket accept_connection(Socket listener);
void close_socket(Socket s);
// Waits up to `millis` for data (or a connection) on `s`; false on time-out or error.
bool wait_readable(Socket s, int millis);
// Bytes received (0 at the end, below 0 on error).
long receive_some(Socket s, char* buffer, std::size_t size);
bool send_all(Socket s, std::string_view data);
// Closes with a reset instead of an orderly end.
void reset_connection(Socket s);

// A free TCP port on 127.0.0.1 (bound and released, so there is a small race; good enough here).
int free_port();

}  // namespace tallowmere::test
