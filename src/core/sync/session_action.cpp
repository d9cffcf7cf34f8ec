/*
 * Posts session actions and puts a final failure in the status. A spawned action posts through
 * FirstAttempt, which wraps the real client and settles the pending count once the first request
 * returns; later retries run on without holding up a close. run_session_action uses a plain client
 * and leaves the count alone.
 */
#include "core/sync/session_action.h"

#include <utility>

#include "core/sync/ingest.h"

namespace tallowmere {

namespace {

// Tells PendingActions once, when the first request has ended (or the action ends without one).
class FirstAttempt final : public HttpClient {
 public:
  FirstAttempt(std::unique_ptr<HttpClient> client, std::shared_ptr<PendingActions> actions)
      : client_(std::move(client)), actions_(std::move(actions)) {}
  // Without this, an action that never posts would leave the begin() of spawn_session_action
  // unmatched.
  ~FirstAttempt() override { ended(); }
  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body, std::chrono::milliseconds timeout) override {
    auto response = client_->post(url, headers, body, timeout);
    ended();
    return response;
  }

 private:
  void ended() {
    // The pointer is emptied before end() is called: four attempts and the destructor come here
    // five times, yet end() runs once.
    if (actions_) std::exchange(actions_, nullptr)->end();
  }
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<PendingActions> actions_;
};

void post_and_report(const AppHandle& app, const std::string& action, HttpClient& client,
                     std::stop_token stop) {
  Config config = app.state->config();
  auto error =
      post_session_action(client, *app.clock, stop, config.api_base, config.sync_code, action);
  // During a stop the error may only mean that the retries were cut short, so it is not shown.
  if (!error || stop.stop_requested()) return;
  app.state->update_status(Emit::Yes, [&](StatusSnapshot& s) {
    s.last_error =
        "server didn't record session " + action + " — the chronicle may need a manual touch-up";
  });
}

}  // namespace

void run_session_action(const AppHandle& app, const std::string& action, std::stop_token stop) {
  auto client = app.http_factory();
  post_and_report(app, action, *client, stop);
}

void spawn_session_action(const AppHandle& app, const std::string& action) {
  // Counted before the task starts, so a close right after the command waits for it.
  app.actions->begin();
  // Captured by value, since the task can outlive this call.
  app.tasks->spawn([app, action](std::stop_token stop) {
    FirstAttempt client(app.http_factory(), app.actions);
    post_and_report(app, action, client, stop);
  });
}

}  // namespace tallowmere
