// The Script Extender's Lua debugger, as the stand-in game offers it: a TCP server on loopback that
// speaks the framed Protocol Buffers messages of the real one. It announces its protocol version,
// reports whether Lua context 1 is ready, and evaluates requests in the game's Lua state. Sockets
// are served on a thread of their own; Lua runs only on the frame loop's thread, through the
// TaskQueue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/debugger_protocol.h"
#include "game.h"

namespace se_sim {

using tallowmere::Bytes;

// One request of a debugger client, decoded from its payload.
struct DebuggerRequest {
  std::uint64_t number = 0;
  enum class Kind { Other, Connect, Evaluate } kind = Kind::Other;
  std::uint64_t version = 0;  // Connect
  std::uint64_t context = 0;  // Evaluate
  std::string source{};       // Evaluate
};

// None when the payload is not a well-formed message.
std::optional<DebuggerRequest> decode_debugger_request(std::span<const std::uint8_t> payload);

// Evaluates `source` like a console: as an expression first ("return " .. source), as a chunk
// when that does not compile.
EvalResult evaluate_repl(SimState& state, const std::string& source);

class DebuggerServer {
 public:
  struct Options {
    std::uint16_t port = tallowmere::DEBUGGER_PORT;
    std::uint64_t version = tallowmere::INITIAL_PROTOCOL_VERSION;
    // How long a new Lua state takes to become ready after a level load.
    std::chrono::milliseconds ready_delay{0};
  };

  DebuggerServer(Options options, std::shared_ptr<TaskQueue> tasks, Output& out);
  ~DebuggerServer();
  DebuggerServer(const DebuggerServer&) = delete;
  DebuggerServer& operator=(const DebuggerServer&) = delete;

  // Binds 127.0.0.1 at the port and starts serving; the error text when the port cannot be had.
  bool start(std::string& error);

  // Called on the frame loop's thread around a level load.
  void lua_state_gone();
  void lua_state_made();

 private:
  struct Client;
  struct Mail {
    enum class Kind { Reply, StateGone, StateMade } kind;
    std::uint64_t client = 0;
    Bytes payload{};
  };

  void serve();
  void post(Mail mail);
  void take_mail(std::chrono::steady_clock::time_point now);
  void accept_clients();
  // False when the client is to be dropped; `why` then says why.
  bool read_from(Client& client, std::string& why);
  bool write_to(Client& client, std::string& why);
  bool handle(Client& client, std::span<const std::uint8_t> payload, std::string& why);
  void send(Client& client, const Bytes& payload);
  void notify_all(bool ready);
  // Runs on the frame loop's thread; the answer to send.
  Bytes evaluate(Game& game, std::uint64_t client, const DebuggerRequest& request);

  Options options_;
  std::shared_ptr<TaskQueue> tasks_;
  Output& out_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  // Set on the frame thread when a state goes, on the server thread when the new one is ready.
  std::atomic<bool> ready_ = true;
  std::optional<std::chrono::steady_clock::time_point> ready_at_;
  std::mutex mail_mutex_;
  std::deque<Mail> mail_;
  std::deque<std::unique_ptr<Client>> clients_;
  std::uint64_t next_client_ = 1;
};

}  // namespace se_sim
