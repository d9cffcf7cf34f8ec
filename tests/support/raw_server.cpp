/*
 * Runs an HTTP server on loopback with one thread accepting and one more for each connection. A
 * connection thread parses a request, logs it under mutex_ and then behaves as mode_ says. Socket
 * waits run in short slices that check stop_, which is how the destructor gets the threads to
 * finish before it joins them.
 */
#include "support/raw_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tallowmere::test {

using namespace std::chrono_literals;

std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::string& content_type) {
  // The length lets the client find the end of the body while the connection stays open; a body of
  // "{}" gives Content-Length: 2.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RawServer::RawServer(Mode mode, std::string answer) : mode_(mode), answer_(std::move(answer)) {
  listener_ = listen_loopback();
  if (listener_ == NO_SOCKET) throw std::runtime_error("cannot listen on loopback");
  port_ = local_port(listener_);
  // Started last, because the thread uses listener_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // The acceptor goes first: once it has ended, connections_ can no longer grow during the loop
  // below. The listener is closed only when nothing polls it.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  close_socket(listener_);
}

std::vector<RawRequest> RawServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawServer::wait_readable(Socket s) {
  while (!stop_) {
    if (test::wait_readable(s, 20)) return true;
  }
  return false;
}

bool RawServer::receive(Socket s, std::string& buffer) {
  if (!wait_readable(s)) return false;
  char chunk[65536];
  const long n = receive_some(s, chunk, sizeof chunk);
  // 0 means the client closed the connection, a negative value an error.
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawRequest> RawServer::read_request(Socket s, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive(s, buffer)) return std::nullopt;
  }
  RawRequest req;
  std::size_t pos = buffer.find("\r\n");
  req.request_line = buffer.substr(0, pos);
  // pos stands on the line break before the next header. For "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
  // it goes from 14 to 23, which is end, and the loop stops.
  while (pos < end) {
    const std::size_t next = buffer.find("\r\n", pos + 2);
    const std::string line = buffer.substr(pos + 2, next - pos - 2);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[name] = value;
    pos = next;
  }
  // Bytes after the blank line stay in the buffer: they begin the body or, past that, the next
  // request.
  buffer.erase(0, end + 4);
  // A client that sent this header may hold back its body until it gets the interim answer.
  if (req.headers["expect"] == "100-continue") send_all(s, "HTTP/1.1 100 Continue\r\n\r\n");
  // The leading "0" turns a missing header into 0 and leaves "12" as 12.
  const std::size_t length = std::stoul("0" + req.headers["content-length"]);
  while (buffer.size() < length) {
    if (!receive(s, buffer)) return std::nullopt;
  }
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return req;
}

void RawServer::accept_loop() {
  while (wait_readable(listener_)) {
    const Socket s = accept_connection(listener_);
    if (s == NO_SOCKET) continue;
    ++accepted_;
    connections_.emplace_back([this, s] {
      if (!serve(s)) close_socket(s);
    });
  }
}

bool RawServer::serve(Socket s) {
  std::string buffer;
  while (auto req = read_request(s, buffer)) {
    {
      // Logged before any answer goes out, so a client that has its answer can already find the
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(*req);
    }
    switch (mode_) {
      case Mode::Answer:
        if (!send_all(s, answer_)) return false;
        break;  // the connection stays open for the next request
      case Mode::Silent:
        while (receive(s, buffer)) {
        }
        return false;
      case Mode::Reset:
        reset_connection(s);
        // reset_connection has closed the socket, and a second close could hit a descriptor reused
        // by another thread.
        return true;
      case Mode::Trickle:
        // At one byte per 20 ms the promised body would take over five hours, so the client
        // leaving or stop_ ends the loop.
        if (!send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return false;
        while (!stop_ && send_all(s, "x")) std::this_thread::sleep_for(20ms);
        return false;
    }
  }
  return false;
}

std::string refused_base() {
  return "http://127.0.0.1:" + std::to_string(free_port());
}

}  // namespace tallowmere::test
