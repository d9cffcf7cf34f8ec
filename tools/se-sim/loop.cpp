#include "loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace se_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what `fd` has and hands each complete line to the game, without its "\r\n" or "\n"; at
// the end of input, the last line even without a newline. False once the input has ended.
bool read_lines(int fd, std::string& pending, Game& game) {
  char buffer[64 * 1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) {
    if (!pending.empty()) game.handle_line(std::exchange(pending, {}));
    return false;
  }
  pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t end; !game.quit() && (end = pending.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = pending.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    game.handle_line(line);
  }
  pending.erase(0, start);
  return true;
}

// Milliseconds until `when` (rounded up so that a frame never runs early), or -1 for never.
int timeout_until(std::optional<Clock::time_point> when, Clock::time_point now) {
  if (!when) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

void run_loop(Game& game, DebuggerServer* debugger, int input, const LoopOptions& options) {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.fps));
  bool input_open = true;
  std::string pending;
  auto last = Clock::now();
  std::optional<Clock::time_point> next_frame;
  if (!options.step_mode) next_frame = last;
  long frames = 0;
  std::vector<pollfd> fds;
  while (!game.quit() && (input_open || !options.step_mode)) {
    fds.clear();
    // A closed console is polled no more: it would report its end on every turn.
    fds.push_back({input_open ? input : -1, POLLIN, 0});
    if (debugger) debugger->watch(fds);

    auto now = Clock::now();
    auto wake = next_frame;
    if (debugger && debugger->deadline() && (!wake || *debugger->deadline() < *wake)) {
      wake = debugger->deadline();
    }
    if (::poll(fds.data(), fds.size(), timeout_until(wake, now)) < 0 && errno != EINTR) {
      std::fprintf(stderr, "bg3: poll failed: %s\n", std::strerror(errno));
      return;
    }
    if (fds[0].revents) input_open = read_lines(input, pending, game);
    if (game.quit()) break;
    if (debugger) debugger->serve(std::span(fds).subspan(1));

    now = Clock::now();
    if (!next_frame || now < *next_frame) continue;
    double dt = 1.0 / options.fps;
    if (!options.virtual_clock) {
      dt = std::chrono::duration<double>(now - last).count();
      last = now;
    }
    game.frame(dt);
    if (options.frames > 0 && ++frames >= options.frames) break;
    // Unpaced with the virtual clock; paced frames that fell behind start afresh from now.
    if (options.virtual_clock) continue;
    *next_frame += period;
    now = Clock::now();
    if (*next_frame < now) next_frame = now;
  }
}

}  // namespace se_sim
