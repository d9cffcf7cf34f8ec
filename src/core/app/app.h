// The application handle: what every worker and session-action task is given. The window and the
// headless agent build one over the same core; tests build one with a fake clock and a recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/app/clock.h"
#include "core/app/log.h"
#include "core/app/state.h"
#include "core/net/http.h"

namespace tallowmere {

// Runs background tasks on their own threads. Destroying it asks every task to stop and waits.
class TaskRunner {
 public:
  ~TaskRunner();
  void spawn(std::function<void(std::stop_token)> task);
  void stop_all();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

// Makes the HTTP client that a worker keeps for its life, or a session action for its one request.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// Session actions whose first request has not ended yet. Closing right after End, Pause or Stop
// waits a little for them, so the web app hears of the last click.
class PendingActions {
 public:
  void begin();
  void end();
  // Waits in real time until none is pending or `limit` has passed; true when none is pending.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
};

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TaskRunner> tasks;
  HttpClientFactory http_factory;
  std::shared_ptr<PendingActions> actions;
  std::shared_ptr<Log> log;  // none in tests that do not look at it
};

// A line for the log, when there is one.
void log_info(const AppHandle& app, std::string_view line);
void log_warning(const AppHandle& app, std::string_view line);

// Creates the AppState from the settings file and a handle with the real clock and the
// platform's HTTP client. With a log, the log hears of the start (`program`, version and system)
// and of every status change, and never sees the sync code.
AppHandle make_app(const fs::path& config_file, EventSink sink, std::shared_ptr<Log> log = nullptr,
                   std::string_view program = "tallowmere");

// What closing the window or ending the headless agent does: the session's close (session.h).
// Nothing is saved and no session action is posted. The log records the end and is written out.
void handle_close_request(const AppHandle& app);

// Starts the three workers, in order: sync worker, live streamer, capture-mod injector.
void start_workers(const AppHandle& app);

}  // namespace tallowmere
