// A loopback TCP server that speaks just enough HTTP/1.1 to see the exact bytes a client sends
// and to misbehave on purpose: answer with fixed bytes, never answer, reset the connection after
// the request, or trickle a body slower than any time-out. The same on Linux and Windows.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace tallowmere::test {

std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::string& content_type = "application/json");

struct RawRequest {
  std::string request_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class RawServer {
 public:
  enum class Mode { Answer, Silent, Reset, Trickle };

  explicit RawServer(Mode mode, std::string answer = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  std::vector<RawRequest> requests();

 private:
  bool wait_readable(Socket s);
  bool receive(Socket s, std::string& buffer);
  std::optional<RawRequest> read_request(Socket s, std::string& buffer);
  void accept_loop();
  // True when it closed the socket itself.
  bool serve(Socket s);

  const Mode mode_;
  const std::string answer_;
  Socket listener_ = NO_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread and the destructor only
  std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

// An address on 127.0.0.1 where nothing listens.
std::string refused_base();

}  // namespace tallowmere::test
