/*
 * Drives one simulated game: it owns at most one Lua state over a shared world, replaces it on a
 * level load, and turns text lines into actions on it. handle_line() sends slash commands to a
 * table of handlers and hands other lines to the Lua state when the console is in the client
 * context. Results go out as lines that start with "sim: ". Between unload() and reset() there is
 * no state, so code that uses it tests for that first. The hook flags live outside the state and
 * are applied again after a reset.
 */
#include "game.h"

#include <sstream>

namespace se_sim {

// on_lua_state cannot be set yet, so nobody is told of this first state; listeners hear only of
// later changes.
Game::Game(World& world, Output& out, double fps) : world_(world), out_(out), fps_(fps) {
  state_ = std::make_unique<SimState>(world_);
}

// After unload() there is no state, so the first notice is skipped and listeners are not told
// twice that it is gone.
void Game::reset() {
  // Told while the old state is still there: what waited for its frame is answered as unrun.
  if (state_ && on_lua_state) on_lua_state(false);
  state_.reset();
  // The old state is destroyed above before this one is built; assigning alone would build the new
  // one first and have both alive over the same world.
  state_ = std::make_unique<SimState>(world_);
  // A new state is given only the world and not the flags, so the hook is set again before
  // listeners hear of the state.
  apply_line_hook();
  if (on_lua_state) on_lua_state(true);
}

void Game::unload() {
  if (!state_) return;
  state_.reset();
  // Told once the state is gone: what waits for a frame is held until a new state runs one.
  if (on_lua_state) on_lua_state(false);
}

void Game::set_debugger_attached(bool attached) {
  debugger_attached_ = attached;
  apply_line_hook();
}

void Game::set_line_hook_always(bool always) {
  line_hook_always_ = always;
  apply_line_hook();
}

void Game::apply_line_hook() {
  // Either flag keeps the hook on, so a debugger that detaches does not end it while the other
  // flag is set. Without a state only the flags change, and reset() applies them to the next one.
  if (state_) state_->set_line_hook(debugger_attached_ || line_hook_always_);
}

void Game::frame(std::optional<double> dt) {
  if (on_frame) on_frame();
  // Without a Lua state the context does not tick.
  if (state_) state_->tick(dt);
}

void Game::load(const std::filesystem::path& file) {
  if (!state_) return out_.line("sim: load " + file.filename().string() + ": error: no Lua state");
  EvalResult r = state_->load_file(file);
  out_.line(std::string("sim: load ") + file.filename().string() + (r.ok ? ": " : ": error: ") +
            r.text);
}

void Game::handle_line(const std::string& line) {
  if (line.empty()) return;
  // Tested before the context, so slash commands work in both contexts and without a Lua state.
  if (line[0] == '/') return command(line.substr(1));
  if (line == "client" || line == "server") {
    console_in_client_ = line == "client";
    out_.line("sim: console context " + line);
    return;
  }
  if (!console_in_client_) {
    out_.line("sim: no Lua state in the server context: " + line);
  } else if (!state_) {
    out_.line("sim: no Lua state in the client context: " + line);
  } else if (line[0] != '!') {
    EvalResult r = state_->evaluate(line, "=console");
    if (!r.ok) out_.line("sim: console error: " + r.text);
  } else if (!state_->console(line.substr(1))) {
    // The space is counted from the "!", so its position less one is the name's length: for "!foo
    // bar" it is 4, and substr(1, 3) gives "foo". Without a space the rest of the line is taken.
    out_.line("sim: unknown console command: " + line.substr(1, line.find(' ') - 1));
  }
}

void Game::command(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  std::string arguments;
  std::getline(in, arguments);
  // Drops the blanks between verb and arguments, so "/step  3 0.1" passes on "3 0.1". When only
  // blanks or nothing is left, the search gives npos and erase empties the string.
  arguments.erase(0, arguments.find_first_not_of(' '));
  for (const auto& c : commands()) {
    if (c.verb == verb) return c.run(*this, arguments);
  }
  out_.line("sim: error: unknown command /" + verb);
}

void Game::patch(const std::string& verb, const std::string& arguments) {
  std::istringstream args(arguments);
  std::string id, pointer;
  args >> id >> pointer;
  std::string value_text;
  std::getline(args, value_text);
  std::string error;
  json value;
  bool ok = true;
  // For "del" the value stays null, so "/set ID POINTER null" makes the same call to the fixture.
  if (verb == "set") {
    try {
      value = json::parse(value_text);
    } catch (const json::exception& e) {
      ok = false;
      error = e.what();
    }
  }
  // A parse error stops here: the fixture is not touched and the parser's message is the one
  // reported.
  ok = ok && world_.fixture.patch(id, pointer, value, error);
  out_.line(ok ? "sim: " + verb + " " + id + pointer : "sim: error: " + error);
}

std::span<const Game::Command> Game::commands() {
  static const Command COMMANDS[] = {
      {"step", "N [DT]", "run N frames with DeltaTime DT seconds (\"missing\": no DeltaTime)",
       [](Game& g, const std::string& arguments) {
         std::istringstream args(arguments);
         long n = 1;
         std::string dt_text;
         // With no arguments nothing is extracted and n stays 1. DT is read only after a valid N.
         args >> n >> dt_text;
         std::optional<double> dt = 1.0 / g.fps_;
         if (dt_text == "missing") {
           dt.reset();
         } else if (!dt_text.empty()) {
           dt = std::strtod(dt_text.c_str(), nullptr);
         }
         for (long i = 0; i < n; ++i) g.frame(dt);
         g.out_.line("sim: stepped " + std::to_string(n));
       }},
      {"eval", "CHUNK", "evaluate Lua",
       [](Game& g, const std::string& chunk) {
         if (!g.state_) return g.out_.line("sim: error: no Lua state");
         EvalResult r = g.state_->evaluate(chunk);
         g.out_.line(std::string(r.ok ? "sim: = " : "sim: error: ") + r.text);
       }},
      {"load", "FILE", "run a Lua file", [](Game& g, const std::string& file) { g.load(file); }},
      {"reset", "", "level load: a new Lua state",
       [](Game& g, const std::string&) {
         g.reset();
         g.out_.line("sim: reset");
       }},
      {"unload", "", "the client context has no Lua state until \"/reset\"",
       [](Game& g, const std::string&) {
         g.unload();
         g.out_.line("sim: unloaded");
       }},
      {"debugger", "eof", "the debugger ends its sending side to its client (it reads on)",
       [](Game& g, const std::string& arguments) {
         if (!g.on_debugger_command || !g.on_debugger_command(arguments)) {
           g.out_.line("sim: error: /debugger " + arguments + ": no such debugger command");
         }
       }},
      {"clock", "advance MS", "move the virtual clock",
       [](Game& g, const std::string& arguments) {
         std::istringstream args(arguments);
         std::string what;
         double ms = 0;
         args >> what >> ms;
         if (what == "advance" && g.world_.clock.is_virtual()) {
           g.world_.clock.advance(ms);
           g.out_.line("sim: clock " +
                       std::to_string(static_cast<long long>(g.world_.clock.now_ms())));
         } else {
           g.out_.line("sim: error: /clock advance MS needs the virtual clock");
         }
       }},
      {"fault", "NAME on|off", "switch a fault (the faults are listed below)",
       [](Game& g, const std::string& arguments) {
         std::istringstream args(arguments);
         std::string name, state;
         args >> name >> state;
         // Anything but "off" switches the fault on, and so does leaving the word out.
         if (g.world_.faults.set(name, state != "off")) {
           g.out_.line("sim: fault " + name + " " + (state != "off" ? "on" : "off"));
         } else {
           g.out_.line("sim: error: unknown fault " + name);
         }
       }},
      {"set", "ID POINTER JSON", "change a value of an entity of the fixture",
       [](Game& g, const std::string& arguments) { g.patch("set", arguments); }},
      {"del", "ID POINTER", "remove a value of an entity of the fixture",
       [](Game& g, const std::string& arguments) { g.patch("del", arguments); }},
      {"errors", "", "count of errors that reached the game",
       [](Game& g, const std::string&) {
         if (!g.state_) return g.out_.line("sim: error: no Lua state");
         g.out_.line("sim: errors " + std::to_string(g.state_->escaped_errors()));
       }},
      {"hook", "", "whether the Lua state has the debugger's line hook",
       [](Game& g, const std::string&) {
         g.out_.line(std::string("sim: hook ") +
                     (g.state_ ? (g.state_->line_hook() ? "on" : "off") : "none"));
       }},
      {"reads", "", "count of reads of engine objects so far",
       [](Game& g, const std::string&) {
         g.out_.line("sim: reads " + std::to_string(g.world_.engine_reads));
       }},
      {"sync", "", "answers \"sim: sync\"",
       [](Game& g, const std::string&) { g.out_.line("sim: sync"); }},
      {"quit", "", "end the game", [](Game& g, const std::string&) { g.quit_ = true; }},
  };
  return COMMANDS;
}

}  // namespace se_sim
