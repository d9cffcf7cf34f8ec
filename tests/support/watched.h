// A child process whose every output line is kept, for the integration tests that watch programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json.h"
#include "support/process.h"

namespace tallowmere::test {

// A child process whose output lines a thread of its own collects as they come, so that a chatty
// child never stalls on a full pipe while the test waits for something else.
class Watched {
 public:
  explicit Watched(std::vector<std::string> argv, std::map<std::string, std::string> env = {})
      : process_(std::move(argv), std::move(env)) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto line = process_.read_line(std::chrono::milliseconds(100));
        if (!line) continue;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*line));
        arrived_.notify_all();
      }
    });
  }
  ~Watched() {
    reader_.request_stop();
    reader_.join();
  }

  // The index of the first line from `from` on that `match` accepts, waiting up to `limit`.
  std::optional<std::size_t> find(std::size_t from,
                                  const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    arrived_.wait_for(lock, limit, [&] {
      for (; from < lines_.size(); ++from) {
        if (match(lines_[from])) {
          found = from;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> find_text(std::size_t from, const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return find(
        from, [&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string line(std::size_t i) {
    std::lock_guard lock(mutex_);
    return lines_.at(i);
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void write(const std::string& line) { process_.write_line(line); }
  test::ChildProcess& process() { return process_; }

 private:
  test::ChildProcess process_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

// The port a child announced in a line such as "listening on http://127.0.0.1:PORT".
inline int announced_port(Watched& child, const std::string& marker) {
  auto at = child.find_text(0, marker, std::chrono::seconds(10));
  if (!at) return 0;
  std::smatch m;
  std::string line = child.line(*at);
  return std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))")) ? std::stoi(m[1]) : 0;
}

// The next status event a watched agent printed from line `from` on whose payload `match`
// accepts: the line's index and the payload.
inline std::optional<std::pair<std::size_t, Json>> status_event(
    Watched& agent, std::size_t from, const std::function<bool(const Json&)>& match,
    std::chrono::milliseconds limit) {
  Json payload;
  auto at = agent.find(
      from,
      [&](const std::string& l) {
        auto j = parse_json_strict(l);
        if (!j || !j->is_object() || j->value("event", "") != "sync://status") return false;
        payload = (*j)["payload"];
        return match(payload);
      },
      limit);
  if (!at) return std::nullopt;
  return std::pair{*at, payload};
}

}  // namespace tallowmere::test
