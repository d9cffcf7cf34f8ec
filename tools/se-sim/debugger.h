// The Script Extender's Lua debugger, as the stand-in game offers it: a TCP server on loopback that
// speaks the framed Protocol Buffers messages of the real one. It announces its protocol version,
// reports whether Lua context 1 is ready, and evaluates requests in the game's Lua state. Its
// sockets are served by the game's one loop, between frames; as in the game, an evaluation waits
// for the next frame and runs there, and waits on while the context has no Lua state.
//
// Like the game's, it serves one client at a time (the next waits in the listen queue), sets the
// line hook on the Lua state from the connect handshake until the client is gone, and takes only
// an error as the end of a connection: after a graceful close (the receive gives 0 bytes) the
// client stays connected, hook on and the next client not accepted, until one of the debugger's
// own sends draws a reset from the closed socket. The game spins a core on the empty receive
// meanwhile; the stand-in only keeps the state and says so on its console. A reset ends the
// connection at once.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game.h"
#include "protocol/debugger_messages.h"

namespace se_sim {

using tallowmere::Bytes;
using tallowmere::DebuggerRequest;

// Evaluates `source` as the game's debugger does: an expression only, checked by compiling
// "local x = " .. source, then run as "return " .. source.
EvalResult evaluate_repl(SimState& state, const std::string& source);

class DebuggerServer {
 public:
  struct Options {
    std::uint16_t port = tallowmere::DEBUGGER_PORT;
    std::uint64_t version = tallowmere::INITIAL_PROTOCOL_VERSION;
    // How long a new Lua state takes to become ready after a level load.
    std::chrono::milliseconds ready_delay{0};
  };

  using Clock = std::chrono::steady_clock;

  DebuggerServer(Options options, Game& game, Output& out);
  ~DebuggerServer();
  DebuggerServer(const DebuggerServer&) = delete;
  DebuggerServer& operator=(const DebuggerServer&) = delete;

  // Binds 127.0.0.1 at the port; the error text when the port cannot be had.
  bool start(std::string& error);

  // Told around a level load.
  void lua_state_gone();
  void lua_state_made();

  // The loop's part: the sockets to poll (appended to `fds`), the time by which `serve` must run
  // even without traffic, and the serving of what poll reported for the appended entries.
  void watch(std::vector<pollfd>& fds) const;
  std::optional<Clock::time_point> deadline() const { return ready_at_; }
  void serve(std::span<const pollfd> polled);
  // The frame's part: runs the evaluations that came in since the last frame, in their order.
  void run_queued();
  // A console command for the debugger ("eof"); false for any other.
  bool command(const std::string& arguments);

 private:
  struct Client;
  struct Queued {
    std::uint64_t client = 0;
    std::uint64_t number = 0;
    std::string source;
  };

  void announce_ready_when_due();
  void accept_client();
  // A client that closed gracefully and still holds the connection.
  bool holding() const;
  // The line hook is on while a client that spoke this debugger's version is connected.
  void update_line_hook();
  // False when the client is to be dropped; `why` then says why.
  bool read_from(Client& client, std::string& why);
  bool write_to(Client& client, std::string& why);
  bool handle(Client& client, std::span<const std::uint8_t> payload, std::string& why);
  void send(Client& client, const Bytes& payload);
  void notify_all(bool ready);
  // Queues an evaluation for the next frame, or answers at once when it cannot run.
  void evaluate(Client& client, const DebuggerRequest& request);
  Client* client_by_id(std::uint64_t id);

  Options options_;
  Game& game_;
  Output& out_;
  int listener_ = -1;
  bool ready_ = true;
  std::optional<Clock::time_point> ready_at_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Queued> queued_;
  std::uint64_t next_client_ = 1;
  bool told_waiting_ = false;  // said that a client waits while a closed one holds the connection
  bool hooked_ = false;
};

}  // namespace se_sim
