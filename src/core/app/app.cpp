/*
 * Builds the handle that all background work shares, and owns the threads that work runs on.
 * TaskRunner keeps each thread beside a flag its task sets last, which lets finished ones be
 * cleared out. make_app loads the settings, gives the log the sync code to mask, then ties status
 * changes to log lines. start_workers copies the handle into each worker, so the state, clock and
 * log outlive whichever task still uses them.
 */
#include "core/app/app.h"

#include "core/bridge/injector.h"
#include "core/sync/live_streamer.h"
#include "core/sync/session.h"
#include "core/sync/sync_worker.h"
#include "protocol/text.h"

namespace tallowmere {

TaskRunner::~TaskRunner() {
  stop_all();
}

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Erasing a finished Task joins its thread while the lock is held; the wait is short because
  // setting the flag is the thread's last step.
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
    // Taken out under the lock but joined without it, so a task that calls spawn while it is
    // ending cannot deadlock with the join.
    tasks.swap(tasks_);
  }
  // Every task is asked before the first join, so they wind down together and not one after
  // another.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

void log_info(const AppHandle& app, std::string_view line) {
  if (app.log) app.log->info(line);
}

void log_warning(const AppHandle& app, std::string_view line) {
  if (app.log) app.log->warn(line);
}

AppHandle make_app(const fs::path& config_file, EventSink sink, std::shared_ptr<Log> log,
                   std::string_view program) {
  Config config = load_config(config_file);
  if (log) {
    // Before any line that could carry it.
    log->set_secret(config.sync_code);
    log->info(std::string(program) + " started: " + system_description());
    log->info("settings: " + path_to_text(config_file) +
              (trim_unicode(config.sync_code).empty() ? ", no sync code" : ", sync code set"));
  }
  AppHandle app{std::make_shared<AppState>(config, std::move(sink)),
                std::make_shared<SystemClock>(),
                std::make_shared<TaskRunner>(),
                make_http_client,
                std::make_shared<PendingActions>(),
                log};
  if (log) {
    // Each change once: the record seen last is what the next one is compared with.
    app.state->add_status_observer(
        [log, seen = std::make_shared<StatusSnapshot>()](const StatusSnapshot& now) {
          for (const auto& line : status_changes(*seen, now)) {
            // The prefixes come from status_changes; "error cleared" lacks the colon and so stays
            // an info line.
            const bool trouble =
                line.rfind("error:", 0) == 0 ||
                (line.rfind("injector ", 0) == 0 &&
                 (now.injector_status == "error" || now.injector_status == "debugger-unreachable"));
            trouble ? log->warn(line) : log->info(line);
          }
          *seen = now;
        });
  }
  return app;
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
  // Closed first, so that "ended" follows whatever closing the session logs.
  session::close(app);
  if (app.log) {
    app.log->info("ended");
    app.log->flush();
  }
}

void start_workers(const AppHandle& app) {
  app.tasks->spawn([app](std::stop_token stop) { run_sync_worker(app, stop); });
  app.tasks->spawn([app](std::stop_token stop) { run_live_streamer(app, stop); });
  app.tasks->spawn([app](std::stop_token stop) { run_injector(app, stop); });
}

}  // namespace tallowmere
