// Drives the capture mod inside the real game stand-in: a se-sim process with its data folder in
// the test's sandbox, the mod's shipped text loaded as the injector loads it, and frames run on
// request with a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/app/embedded.h"
#include "core/bridge/debugger_session.h"
#include "protocol/json.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace tallowmere::test {

class SeSim {
 public:
  struct Options {
    std::string fixture = "party";  // a name under the fixtures folder or a file
    bool load_mod = true;
    bool step_mode = true;          // frames only on "/step", virtual clock
    std::vector<std::string> args;  // further options of se-sim

    Options& with_fixture(std::string f) {
      fixture = std::move(f);
      return *this;
    }
    Options& without_mod() {
      load_mod = false;
      return *this;
    }
    Options& real_time() {
      step_mode = false;
      return *this;
    }
    Options& fault(const std::string& name) {
      args.insert(args.end(), {"--fault", name});
      return *this;
    }
  };

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static constexpr std::chrono::milliseconds WAIT{15000};

  SeSim(const fs::path& data_dir, Options options) : data_dir_(data_dir) {
    fs::create_directories(data_dir_);
    write(data_dir_ / MOD_FILE_NAME, std::string(embedded::capture_mod_source));
    // With the debugger's line hook set, as the game runs the mod while the agent is connected.
    std::vector<std::string> argv = {TALLOWMERE_SE_SIM_PATH, "--trace-io",       "--line-hook",
                                     "--data-dir",           data_dir_.string(), "--fixture",
                                     options.fixture};
    if (options.step_mode) argv.push_back("--step-mode");
    if (options.load_mod) {
      argv.push_back("--load");
      argv.push_back((data_dir_ / MOD_FILE_NAME).string());
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    if (options.load_mod) {
      auto loaded = until([](const std::string& l) { return l.rfind("sim: load ", 0) == 0; });
      load_result_ = loaded.empty() ? "" : loaded.back();
    }
    // The console starts in the server's context; the mod lives in the client's.
    command("client");
  }

  ~SeSim() {
    if (!process_) return;
    process_->write_line("/quit");
    process_->close_stdin();
    process_->wait(std::chrono::seconds(5));
  }

  // The line that reported the mod's load ("sim: load divod-avuvuviv-mod.lua: loaded").
  const std::string& load_result() const { return load_result_; }
  const fs::path& data_dir() const { return data_dir_; }

  // A command of the stand-in ("/…"); returns the lines printed up to and including its reply.
  std::vector<std::string> command(const std::string& line) {
    process_->write_line(line);
    return until([](const std::string& l) {
      return l.rfind("sim: ", 0) == 0 && l.rfind("sim: io ", 0) != 0 &&
             l.rfind("sim: lua error", 0) != 0;
    });
  }

  // The reply text of a stand-in command ("sim: = 2" gives "= 2").
  std::string reply(const std::string& line) {
    auto lines = command(line);
    return lines.empty() ? "" : lines.back().substr(5);
  }

  std::string eval(const std::string& chunk) { return reply("/eval " + chunk); }

  // A console or chat line; returns what was printed while it ran.
  std::vector<std::string> type(const std::string& line) {
    process_->write_line(line);
    process_->write_line("/sync");
    return until([](const std::string& l) { return l == "sim: sync"; });
  }

  // Reads output until a line contains `part`; returns the lines read.
  std::vector<std::string> wait_for(const std::string& part) {
    return until([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Runs `frames` frames with DeltaTime `dt` seconds (or "missing"); returns what they printed.
  std::vector<std::string> step(int frames, const std::string& dt = "0.1") {
    return command("/step " + std::to_string(frames) + " " + dt);
  }

  std::optional<Json> document(const std::string& name) const {
    std::error_code ec;
    if (!fs::exists(data_dir_ / name, ec)) return std::nullopt;
    return parse_json_strict(read(data_dir_ / name));
  }

  // The game polls the flag on its own clock; a rename keeps it from reading a half-written one,
  // which would start live sync with the previous cadences and log the wrong line.
  void write_flag(const std::string& text) {
    write(data_dir_ / "live-sync.flag.tmp", text);
    fs::rename(data_dir_ / "live-sync.flag.tmp", data_dir_ / "live-sync.flag");
  }
  void remove_flag() { fs::remove(data_dir_ / "live-sync.flag"); }

  // Errors that reached the game from a handler: the mod must leave none.
  int escaped_errors() {
    auto r = reply("/errors");
    return r.rfind("errors ", 0) == 0 ? std::stoi(r.substr(7)) : -1;
  }

  static int count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  // Reads output until `done` holds for a line; returns the lines read.
  std::vector<std::string> until(const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (done(*line)) return lines;
    }
    ADD_FAILURE() << "se-sim did not answer; last lines:\n"
                  << (lines.empty() ? std::string("(none)") : lines.back());
    return lines;
  }

 private:
  fs::path data_dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string load_result_;
};

// Writes a fixture into `dir` and returns its path; `include` names the fixture it builds on.
inline std::string write_fixture(const fs::path& dir, const std::string& name, Json fixture) {
  auto path = dir / (name + ".json");
  SeSim::write(path, fixture.dump(1));
  return path.string();
}

}  // namespace tallowmere::test
