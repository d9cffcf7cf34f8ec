/*
 * Runs an HTTP server on its own thread inside the test process, records each POST and answers it
 * from per-path queues. The handler runs on the server's threads while the test calls in from
 * another, so the recorded requests, the queues and the sequence number are touched only under one
 * mutex. Each arrival wakes a waiting test. The constructor returns once the server runs, and the
 * destructor stops it before joining.
 */
#include "support/web_app.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace tallowmere::test {

RecordingWebApp::RecordingWebApp() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      r.headers[lower] = value;
    }
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      auto& queue = scripts_[req.path];
      if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
      } else if (req.path == "/api/ingest") {
        // A scripted answer leaves the number alone. Only its last digit goes into the seconds: 12
        // gives 10:00:02Z.
        ++seq_;
        answer.body = "{\"seq\":" + std::to_string(seq_) + ",\"capturedAt\":\"2026-12-15T10:00:0" +
                      std::to_string(seq_ % 10) + "Z\"}";
      }
    }
    arrived_.notify_all();
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

RecordingWebApp::~RecordingWebApp() {
  server_->stop();
  thread_.join();
}

void RecordingWebApp::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) scripts_[path].push_back(std::move(a));
}

std::vector<RecordedRequest> RecordingWebApp::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

bool RecordingWebApp::wait_for(std::size_t count, const std::string& path,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Requests recorded before the call count too; false means the time ran out.
  return arrived_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](auto& r) {
             return path.empty() || r.path == path;
           })) >= count;
  });
}

}  // namespace tallowmere::test
