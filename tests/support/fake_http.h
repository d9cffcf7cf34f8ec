// An HTTP client for tests that need no server. Every client a factory makes writes its requests
// into one shared log, numbered by client, and takes its answers from one shared script; when the
// script runs out, each request gets the standing answer.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app/app.h"
#include "core/net/http.h"

namespace tallowmere::test {

class FakeHttp {
 public:
  struct Request {
    int client = 0;  // 1 for the factory's first client, 2 for its second, …
    std::string url;
    HttpHeaders headers;
    std::string body;
    Millis timeout{};
  };

  explicit FakeHttp(Result<HttpResponse> standing) : shared_(std::make_shared<Shared>(standing)) {}

  // Answers for the next requests, in order, before the standing answer.
  void script(std::vector<Result<HttpResponse>> answers) {
    std::lock_guard lock(shared_->mutex);
    for (auto& a : answers) shared_->script.push_back(std::move(a));
  }

  HttpClientFactory factory() const {
    return [shared = shared_]() -> std::unique_ptr<HttpClient> {
      std::lock_guard lock(shared->mutex);
      return std::make_unique<Client>(shared, ++shared->clients);
    };
  }

  int clients_made() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->clients;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->log;
  }

 private:
  struct Shared {
    explicit Shared(Result<HttpResponse> answer) : standing(std::move(answer)) {}
    std::mutex mutex;
    int clients = 0;
    std::deque<Result<HttpResponse>> script;
    Result<HttpResponse> standing;
    std::vector<Request> log;
  };

  class Client final : public HttpClient {
   public:
    Client(std::shared_ptr<Shared> shared, int number)
        : shared_(std::move(shared)), number_(number) {}
    Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                              const std::string& body, std::chrono::milliseconds timeout) override {
      std::lock_guard lock(shared_->mutex);
      shared_->log.push_back({number_, url, headers, body, timeout});
      if (shared_->script.empty()) return shared_->standing;
      Result<HttpResponse> answer = std::move(shared_->script.front());
      shared_->script.pop_front();
      return answer;
    }

   private:
    std::shared_ptr<Shared> shared_;
    int number_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowmere::test
