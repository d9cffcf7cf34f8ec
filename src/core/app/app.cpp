#include "core/app/app.h"

#include "core/bridge/injector.h"
#include "core/sync/live_streamer.h"
#include "core/sync/session.h"
#include "core/sync/sync_worker.h"

namespace tallowmere {

TaskRunner::~TaskRunner() {
  stop_all();
}

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // Session actions finish within seconds; their threads are joined as new tasks arrive.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          done->store(true);
                        })});
}

void TaskRunner::stop_all() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

AppHandle make_app(const fs::path& config_file, EventSink sink) {
  return AppHandle{std::make_shared<AppState>(load_config(config_file), std::move(sink)),
                   std::make_shared<SystemClock>(), std::make_shared<TaskRunner>(),
                   make_http_client, std::make_shared<PendingActions>()};
}

void PendingActions::begin() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void PendingActions::end() {
  {
    std::lock_guard lock(mutex_);
    --pending_;
  }
  changed_.notify_all();
}

bool PendingActions::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return pending_ <= 0; });
}

void handle_close_request(const AppHandle& app) {
  session::close(app);
}

void start_workers(const AppHandle& app) {
  app.tasks->spawn([app](std::stop_token stop) { run_sync_worker(app, stop); });
  app.tasks->spawn([app](std::stop_token stop) { run_live_streamer(app, stop); });
  app.tasks->spawn([app](std::stop_token stop) { run_injector(app, stop); });
}

}  // namespace tallowmere
