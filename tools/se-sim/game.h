// The running stand-in game: its world, the one current Lua state, and the console lines and
// commands that reach it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim_state.h"

namespace se_sim {

// Lines to stdout, whole and flushed, so that a reader sees each as soon as it is written.
class Output {
 public:
  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

class Game {
 public:
  Game(World& world, Output& out, double fps);

  // Runs a Lua file in the current state, as the injected mod is run, and reports the result.
  void load(const std::filesystem::path& file);
  // One game frame: what waits for it (`on_frame`), then the tick event and the timers.
  void frame(std::optional<double> dt);
  // A console line, as the game's console takes it: "client" and "server" switch its context
  // (it starts in the server's), "!…" runs a console command and anything else runs as Lua, both
  // in the context's Lua state; the stand-in has only the client's. "/…" is a command of the
  // stand-in itself.
  void handle_line(const std::string& line);
  // A level load: the Lua state is torn down and a new one starts, without any mod.
  void reset();
  // The client context is left without a Lua state (the main menu, a load that has not made the
  // new state yet) until reset() makes one.
  void unload();
  bool has_state() const { return state_ != nullptr; }

  // The Script Extender's line hook on the Lua state: on while a debugger client is connected
  // (`attached`), or throughout when the stand-in is told to run as if one were (`always`).
  void set_debugger_attached(bool attached);
  void set_line_hook_always(bool always);

  // Told when a level load takes the Lua state away (false) and when the new one is in place
  // (true); the debugger reports both to its clients.
  std::function<void(bool)> on_lua_state;
  // Told at the start of every frame; the debugger runs its queued evaluations there.
  std::function<void()> on_frame;
  // "/debugger …": the arguments go to the debugger, which answers whether it knew them.
  std::function<bool(const std::string&)> on_debugger_command;

  bool quit() const { return quit_; }
  bool console_in_client() const { return console_in_client_; }
  // Only while has_state().
  SimState& state() { return *state_; }

  // The stand-in's own commands ("/verb arguments").
  struct Command {
    std::string_view verb;
    std::string_view arguments;  // for the usage text
    std::string_view help;
    void (*run)(Game& game, const std::string& arguments);
  };
  static std::span<const Command> commands();

 private:
  void command(const std::string& text);
  void apply_line_hook();
  void patch(const std::string& verb, const std::string& arguments);

  World& world_;
  Output& out_;
  double fps_;
  std::unique_ptr<SimState> state_;
  bool quit_ = false;
  bool debugger_attached_ = false;
  bool line_hook_always_ = false;
  bool console_in_client_ = false;
};

}  // namespace se_sim
