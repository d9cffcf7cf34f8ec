#include "game.h"

#include <sstream>

namespace se_sim {

Game::Game(World& world, Output& out, double fps) : world_(world), out_(out), fps_(fps) {
  state_ = std::make_unique<SimState>(world_);
}

void Game::reset() {
  if (on_lua_state) on_lua_state(false);
  state_.reset();
  state_ = std::make_unique<SimState>(world_);
  if (on_lua_state) on_lua_state(true);
}

void Game::load(const std::filesystem::path& file) {
  EvalResult r = state_->load_file(file);
  out_.line(std::string("sim: load ") + file.filename().string() + (r.ok ? ": " : ": error: ") +
            r.text);
}

void Game::handle_line(const std::string& line) {
  if (line.empty()) return;
  if (line[0] == '!') {
    state_->chat(line);
  } else if (line[0] == '/') {
    command(line.substr(1));
  } else if (!state_->console(line)) {
    out_.line("sim: unknown console command: " + line.substr(0, line.find(' ')));
  }
}

void Game::command(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  rest.erase(0, rest.find_first_not_of(' '));
  if (verb == "step") {
    std::istringstream args(rest);
    long n = 1;
    std::string dt_text;
    args >> n >> dt_text;
    std::optional<double> dt = 1.0 / fps_;
    if (dt_text == "missing") {
      dt.reset();
    } else if (!dt_text.empty()) {
      dt = std::strtod(dt_text.c_str(), nullptr);
    }
    for (long i = 0; i < n; ++i) state_->tick(dt);
    out_.line("sim: stepped " + std::to_string(n));
  } else if (verb == "eval") {
    EvalResult r = state_->evaluate(rest);
    out_.line(std::string(r.ok ? "sim: = " : "sim: error: ") + r.text);
  } else if (verb == "load") {
    load(rest);
  } else if (verb == "reset") {
    reset();
    out_.line("sim: reset");
  } else if (verb == "clock") {
    std::istringstream args(rest);
    std::string what;
    double ms = 0;
    args >> what >> ms;
    if (what == "advance" && world_.clock.is_virtual()) {
      world_.clock.advance(ms);
      out_.line("sim: clock " + std::to_string(static_cast<long long>(world_.clock.now_ms())));
    } else {
      out_.line("sim: error: /clock advance MS needs the virtual clock");
    }
  } else if (verb == "fault") {
    std::istringstream args(rest);
    std::string name, state;
    args >> name >> state;
    if (world_.faults.set(name, state != "off")) {
      out_.line("sim: fault " + name + " " + (state != "off" ? "on" : "off"));
    } else {
      out_.line("sim: error: unknown fault " + name);
    }
  } else if (verb == "set" || verb == "del") {
    std::istringstream args(rest);
    std::string id, pointer;
    args >> id >> pointer;
    std::string value_text;
    std::getline(args, value_text);
    std::string error;
    json value;
    bool ok = true;
    if (verb == "set") {
      try {
        value = json::parse(value_text);
      } catch (const json::exception& e) {
        ok = false;
        error = e.what();
      }
    }
    ok = ok && world_.fixture.patch(id, pointer, value, error);
    out_.line(ok ? "sim: " + verb + " " + id + pointer : "sim: error: " + error);
  } else if (verb == "errors") {
    out_.line("sim: errors " + std::to_string(state_->escaped_errors()));
  } else if (verb == "sync") {
    out_.line("sim: sync");
  } else if (verb == "quit") {
    quit_ = true;
  } else {
    out_.line("sim: error: unknown command /" + verb);
  }
}

}  // namespace se_sim
