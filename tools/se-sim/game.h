// The running stand-in game: its world, the one current Lua state, and the console lines and
// commands that reach it. Everything here runs on the frame loop's thread; other threads (the
// console reader, later the debugger server) hand work to it through the TaskQueue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim_state.h"

namespace se_sim {

// Lines to stdout, whole and flushed, from whichever thread writes them.
class Output {
 public:
  void line(std::string_view text) {
    if (muted_) return;
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void mute(bool on) { muted_ = on; }

 private:
  std::mutex mutex_;
  std::atomic<bool> muted_ = false;
};

class Game {
 public:
  Game(World& world, Output& out, double fps);

  // Runs a Lua file in the current state, as the injected mod is run, and reports the result.
  void load(const std::filesystem::path& file);
  void frame(std::optional<double> dt) { state_->tick(dt); }
  // A console line: "!…" is a chat message, "/…" a command of the stand-in, anything else a
  // console command of the Lua state.
  void handle_line(const std::string& line);
  // A level load: the Lua state is torn down and a new one starts, without any mod.
  void reset();

  // Told on the frame loop's thread when a level load takes the Lua state away (false) and when
  // the new one is in place (true); the debugger reports both to its clients.
  std::function<void(bool)> on_lua_state;

  bool quit() const { return quit_; }
  void request_quit() { quit_ = true; }
  SimState& state() { return *state_; }

 private:
  void command(const std::string& text);

  World& world_;
  Output& out_;
  double fps_;
  std::unique_ptr<SimState> state_;
  bool quit_ = false;
};

// Work posted to the frame loop's thread from other threads: console lines, evaluations.
class TaskQueue {
 public:
  void post(std::function<void(Game&)> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return tasks_.empty();
  }
  // Runs what is queued; waits up to `wait` for the first task when there is none.
  void run(Game& game, std::chrono::milliseconds wait) {
    std::deque<std::function<void(Game&)>> batch;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, wait, [&] { return !tasks_.empty(); });
      batch.swap(tasks_);
    }
    for (auto& t : batch) t(game);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(Game&)>> tasks_;
};

}  // namespace se_sim
