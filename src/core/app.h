// The application handle: what every worker and session-action task is given. The window and the
// headless agent build one over the same core; tests build one with a fake clock and a recorder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/http.h"
#include "core/state.h"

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

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TaskRunner> tasks;
  HttpClientFactory http_factory;
};

// Creates the AppState from the settings file and a handle with the real clock and the
// platform's HTTP client.
AppHandle make_app(const fs::path& config_file, EventSink sink);

// What closing the window does: removes the flag from the last known Script Extender folder so
// the capture mod stops exporting. Nothing is saved and no session action is posted.
void handle_close_request(const AppState& state);

// Starts the three workers, in order: sync worker, live streamer, capture-mod injector.
void start_workers(const AppHandle& app);

}  // namespace tallowmere
