// An in-process stand-in for the web app's ingest endpoints on a loopback port: it records every
// request and answers from a script, so tests can see exactly what the agent sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tallowmere::test {

struct RecordedRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;  // a gzip body arrives inflated; its content-encoding header stays recorded
};

struct Answer {
  int status = 200;
  std::string body;
};

class RecordingWebApp {
 public:
  RecordingWebApp();
  ~RecordingWebApp();

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queues answers for `path`; once they are used up it answers 200 (with the next
  // {"seq":N,"capturedAt":"…"} on /api/ingest).
  void script(const std::string& path, std::vector<Answer> answers);
  std::vector<RecordedRequest> requests(const std::string& path = "");
  // Waits until `count` requests to `path` (all paths when empty) have arrived.
  bool wait_for(std::size_t count, const std::string& path = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<Answer>> scripts_;
  unsigned long long seq_ = 0;
};

}  // namespace tallowmere::test
