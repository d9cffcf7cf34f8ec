// A sandboxed agent for the worker and command tests: real files in a temporary Script Extender
// folder, a recording web app on loopback, a fake clock, and a recorder for status events.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/app/app.h"
#include "support/fake_clock.h"
#include "support/sandbox.h"
#include "support/web_app.h"

namespace tallowmere::test {

class AgentTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(se_dir());
    auto sink = [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, payload});
    };
    app_ =
        AppHandle{std::make_shared<AppState>(Config{web_.base(), "code-123", "", "normal"}, sink),
                  clock_,
                  std::make_shared<TaskRunner>(),
                  make_http_client,
                  std::make_shared<PendingActions>(),
                  nullptr};
  }
  void TearDown() override {
    app_.tasks->stop_all();
    Sandbox::TearDown();
  }

  fs::path se_dir() const { return default_se_dir(); }
  AppState& state() { return *app_.state; }
  void set_config(const std::function<void(Config&)>& change) {
    Config c = state().config();
    change(c);
    state().set_config(c);
  }
  // Publishes the folder the way the sync worker would.
  void publish_se_dir(std::optional<fs::path> dir) {
    Discovery found = state().discovery();
    found.se_dir = std::move(dir);
    state().publish_discovery(found, Emit::No);
  }
  std::size_t event_count() {
    std::lock_guard lock(events_mutex_);
    return events_.size();
  }
  Json last_event() {
    std::lock_guard lock(events_mutex_);
    return events_.empty() ? Json() : events_.back().second;
  }
  // Gives the file a last-write time of its own, so a rewrite is always seen as new.
  void write_versioned(const fs::path& path, const std::string& bytes) {
    spit(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++version_));
  }

  RecordingWebApp web_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  AppHandle app_;

 private:
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  int version_ = 0;
};

}  // namespace tallowmere::test
