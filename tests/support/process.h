// A real child process with pipes on stdin and stdout, for the integration tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the given arguments; `env` entries are added to the environment.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               std::string cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void write_line(const std::string& line);
  void close_stdin();
  // Closes our end of the child's stdout, as a parent that stops reading would.
  void close_stdout();
  // The next stdout line, or none when `timeout` passes or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until `match` accepts one (returned) or `timeout` passes (none).
  std::optional<std::string> read_until(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout);
  // Waits for the exit; returns the exit status, or -1 when it did not exit in time.
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tallowmere::test
