// se-sim: the stand-in for Baldur's Gate 3 with its Script Extender. A Lua 5.3 state offers the
// `Ext` functions that the capture mod calls, over a party fixture; a frame loop fires the tick
// event; stdin is the game's console ("client" or "server" picks the context, a line starting
// with "!" runs a console command, any other runs as Lua; a line starting with "/" is a command
// of the stand-in itself).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debugger.h"
#include "game.h"
#include "loop.h"
#include "sim_state.h"

namespace se_sim {
namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path data_dir;
  std::string fixture = "party";
  LoopOptions loop;
  std::vector<fs::path> loads;
  std::vector<std::string> faults;
  bool trace_io = false;
  bool line_hook = false;
  double microsec_per_read = 0;
  int carried_items = 0;
  std::optional<DebuggerServer::Options> debugger;
};

// A decimal number up to `max`; false (with the reason) for anything else.
bool parse_number(std::string_view option, const char* text, unsigned long long max,
                  unsigned long long& n, std::string& error) {
  char* end = nullptr;
  n = std::strtoull(text, &end, 10);
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
  // first character must be a digit; that also refuses an empty text. The test of *end refuses a
  // tail, as in "80x".
  if (*text < '0' || *text > '9' || *end || n > max) {
    error = std::string(option) + " needs a number" +
            (max < ~0ull ? " from 0 to " + std::to_string(max) : "");
    return false;
  }
  return true;
}

DebuggerServer::Options& debugger_options(Options& o) {
  // Made on the first use only, so the debugger options may come in any order, and each turns the
  // debugger on without undoing the ones before it.
  if (!o.debugger) o.debugger.emplace();
  return *o.debugger;
}

struct OptionRule {
  std::string_view name;
  std::string_view value;  // empty for a switch
  std::string_view help;
  // A plain function pointer, so the entries cannot capture; value is "" for a switch. On false,
  // error holds the reason.
  bool (*apply)(Options& o, const char* value, std::string& error);
};

// The parser and the usage text both read this table, so a row here is enough for both to know an
// option. An option given twice takes the last value, except --load and --fault, which collect.
const OptionRule OPTIONS[] = {
    {"--data-dir", "DIR", "the Script Extender data folder (default: the per-user one)",
     [](Options& o, const char* v, std::string&) {
       o.data_dir = v;
       return true;
     }},
    {"--fixture", "F",
     "party fixture: a JSON file or a name under the fixtures folder (default: party)",
     [](Options& o, const char* v, std::string&) {
       o.fixture = v;
       return true;
     }},
    {"--carried-items", "N",
     "every party member also carries N more items, copies of the fixture's (a late-game pack)",
     [](Options& o, const char* v, std::string& error) {
       unsigned long long n = 0;
       if (!parse_number("--carried-items", v, 100000, n, error)) return false;
       o.carried_items = static_cast<int>(n);
       return true;
     }},
    {"--fps", "N", "frames per second of the frame loop (default 60)",
     [](Options& o, const char* v, std::string& error) {
       o.loop.fps = std::atof(v);
       // Text that is no number reads as 0 and is refused here; the loop and "/step" divide by
       // this value, so it must not be 0.
       if (o.loop.fps > 0 && o.loop.fps <= 1000) return true;
       error = "--fps must be between 0 and 1000";
       return false;
     }},
    {"--frames", "N", "run N frames, then exit",
     [](Options& o, const char* v, std::string&) {
       o.loop.frames = std::atol(v);
       return true;
     }},
    {"--virtual-clock", "", "MonotonicTime advances by each frame's DeltaTime; frames run unpaced",
     [](Options& o, const char*, std::string&) {
       o.loop.virtual_clock = true;
       return true;
     }},
    {"--microsec-per-read", "US",
     "with the virtual clock, MicrosecTime also moves on US at every read of an engine object",
     [](Options& o, const char* v, std::string& error) {
       o.microsec_per_read = std::atof(v);
       if (o.microsec_per_read >= 0 && o.microsec_per_read <= 1e6) return true;
       error = "--microsec-per-read must be between 0 and 1000000";
       return false;
     }},
    {"--step-mode", "", "no frame runs unless \"/step\" asks for it (virtual clock)",
     [](Options& o, const char*, std::string&) {
       // The clock is not touched here: run() makes it virtual for either option.
       o.loop.step_mode = true;
       return true;
     }},
    {"--load", "FILE", "run a Lua file in the state at start, as the injected mod is (repeatable)",
     [](Options& o, const char* v, std::string&) {
       // Only collected; run() loads the files in this order once the game exists.
       o.loads.emplace_back(v);
       return true;
     }},
    {"--fault", "NAME", "start with a fault switched on (see \"/fault\")",
     [](Options& o, const char* v, std::string&) {
       // The name is checked in run(), where the world with its faults exists.
       o.faults.emplace_back(v);
       return true;
     }},
    {"--trace-io", "", "print a line for every file the Lua state reads or writes",
     [](Options& o, const char*, std::string&) {
       o.trace_io = true;
       return true;
     }},
    {"--line-hook", "",
     "the debugger's line hook on the Lua state throughout, as while a client is connected",
     [](Options& o, const char*, std::string&) {
       o.line_hook = true;
       return true;
     }},
    {"--debugger", "", "serve the Script Extender's Lua debugger on 127.0.0.1:9998",
     [](Options& o, const char*, std::string&) {
       debugger_options(o);
       return true;
     }},
    {"--debugger-port", "N",
     "the same on port N (0: any free port; the line \"listening on\" names it)",
     [](Options& o, const char* v, std::string& error) {
       unsigned long long n = 0;
       if (!parse_number("--debugger-port", v, 65535, n, error)) return false;
       // parse_number() capped n at 65535, so the cast loses nothing.
       debugger_options(o).port = static_cast<std::uint16_t>(n);
       return true;
     }},
    {"--debugger-version", "V", "the protocol version the debugger announces (default 4)",
     [](Options& o, const char* v, std::string& error) {
       unsigned long long n = 0;
       if (!parse_number("--debugger-version", v, ~0ull, n, error)) return false;
       debugger_options(o).version = n;
       return true;
     }},
    {"--ready-delay", "MS", "after a level load, the new Lua state is reported ready MS later",
     [](Options& o, const char* v, std::string& error) {
       unsigned long long n = 0;
       if (!parse_number("--ready-delay", v, ~0ull, n, error)) return false;
       debugger_options(o).ready_delay = std::chrono::milliseconds(n);
       return true;
     }},
};

// Two columns: what to type, and what it does.
std::string column(std::string_view left, std::string_view right) {
  std::string line = "  " + std::string(left);
  // Padded by characters, not bytes ("…" is three).
  auto width = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xc0) != 0x80; });
  // The width includes the two leading blanks: "--data-dir DIR" counts 16 and gets 3 more, so its
  // help starts after 21 characters. The test keeps a longer left side from giving a negative
  // count, which would become huge as a size; its help just starts further right.
  line.append(width < 19 ? 19 - width : 0, ' ');
  return line + "  " + std::string(right) + "\n";
}

// Built from the tables of options and commands themselves, so it needs no change when one is
// added; only the plain console lines are written out by hand.
std::string usage() {
  std::string text = "usage: bg3 [options]\n";
  for (const auto& o : OPTIONS) {
    text +=
        column(std::string(o.name) + (o.value.empty() ? "" : " ") + std::string(o.value), o.help);
  }
  text += "stdin:\n";
  text += column("client, server", "switch the console's context (it starts in the server's)");
  text += column("!NAME ARGS…", "run a console command");
  text += column("LUA", "run a line of Lua");
  for (const auto& c : Game::commands()) {
    text += column(
        "/" + std::string(c.verb) + (c.arguments.empty() ? "" : " ") + std::string(c.arguments),
        c.help);
  }
  text += "faults:";
  for (const auto& f : Faults::SWITCHES) text += std::string(" ") + f.name;
  return text + "\n";
}

fs::path default_data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // An empty variable counts as unset, as the XDG base directory rules ask; then comes
  // ~/.local/share, and the temporary folder only when there is no HOME.
  if (data && *data) {
    base = data;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "Larian Studios" / "Baldur's Gate 3" / "Script Extender";
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Acts at once: the arguments after it are not looked at, but a bad one before it has already
    // failed.
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      std::exit(0);
    }
    auto option = std::find_if(std::begin(OPTIONS), std::end(OPTIONS),
                               [&](const OptionRule& s) { return s.name == a; });
    if (option == std::end(OPTIONS)) {
      error = "unknown option " + std::string(a);
      return false;
    }
    const char* value = "";
    if (!option->value.empty()) {
      if (i + 1 >= argc) {
        error = std::string(a) + " needs a value";
        return false;
      }
      // Taken as it is, even when it looks like an option: "--load --fps" loads a file named
      // "--fps".
      value = argv[++i];
    }
    if (!option->apply(o, value, error)) return false;
  }
  // Done last, so that it applies only when no option set the folder; an empty --data-dir also
  // gets the default.
  if (o.data_dir.empty()) o.data_dir = default_data_dir();
  return true;
}

// Builds output, world, game and debugger in that order. They are locals and go in the reverse
// order, so none outlives one that it refers to. A failure while starting returns 2; once the loop
// has ended the result is 0.
int run(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "bg3: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }
  auto fixture = Fixture::load(o.fixture, SE_SIM_FIXTURES_DIR, error, o.carried_items);
  if (!fixture) {
    std::fprintf(stderr, "bg3: %s\n", error.c_str());
    return 2;
  }
  std::error_code ec;
  // With the error code a failure does not throw, and the start goes on without the folder.
  fs::create_directories(o.data_dir, ec);

  Output out;
  // Either option makes the clock virtual, so "/clock advance" also works with --step-mode alone.
  bool virtual_clock = o.loop.virtual_clock || o.loop.step_mode;
  World world{std::move(*fixture), o.data_dir, GameClock(virtual_clock), Faults{},
              [&out](std::string_view line) { out.line(line); }};
  world.trace_io = o.trace_io;
  world.microsec_per_read = o.microsec_per_read;
  // Done before the game exists, so the first Lua state is made with these faults on.
  for (const auto& f : o.faults) {
    if (!world.faults.set(f, true)) {
      std::fprintf(stderr, "bg3: unknown fault %s\n", f.c_str());
      return 2;
    }
  }

  Game game(world, out, o.loop.fps);
  // Set ahead of the loads, so that the files already run with the hook.
  game.set_line_hook_always(o.line_hook);
  // A file that fails is reported as a line and does not stop the start.
  for (const auto& f : o.loads) game.load(f);
  std::unique_ptr<DebuggerServer> debugger;
  if (o.debugger) {
    debugger = std::make_unique<DebuggerServer>(*o.debugger, game, out);
    if (!debugger->start(error)) {
      std::fprintf(stderr, "bg3: %s\n", error.c_str());
      return 2;
    }
    // The lambdas refer to the local pointer, so it must stay in place for as long as the game can
    // call them, which is until run_loop() has returned.
    game.on_lua_state = [&debugger](bool made) {
      made ? debugger->lua_state_made() : debugger->lua_state_gone();
    };
    game.on_frame = [&debugger] { debugger->run_queued(); };
    game.on_debugger_command = [&debugger](const std::string& arguments) {
      return debugger->command(arguments);
    };
  }
  run_loop(game, debugger.get(), STDIN_FILENO, o.loop);
  return 0;
}

}  // namespace
}  // namespace se_sim

int main(int argc, char** argv) {
  return se_sim::run(argc, argv);
}
