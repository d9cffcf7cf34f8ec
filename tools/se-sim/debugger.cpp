#include "debugger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <lua.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace se_sim {

namespace {

// Answers queued for a client that does not read them.
constexpr std::size_t MAX_OUTBOX = 8u << 20;
// A value or error text is cut to keep the answer within the frame size the client accepts.
constexpr std::size_t MAX_TEXT = tallowmere::MAX_FRAME_LENGTH - 64;
constexpr std::size_t MAX_PRINTED = 200;

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string shortened(std::string_view text) {
  std::string out(text.substr(0, MAX_PRINTED));
  if (text.size() > MAX_PRINTED) out += "…";
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

using tallowmere::encode_debugger_message;
using tallowmere::EvaluationResult;

Bytes version_info(std::uint64_t reply, std::uint64_t version) {
  return encode_debugger_message({reply, tallowmere::VersionInfo{version}});
}
Bytes lua_state_notice(bool ready) {
  return encode_debugger_message({0, tallowmere::LuaStateNotice{tallowmere::LUA_CONTEXT, ready}});
}
Bytes value_result(std::uint64_t reply, std::string_view text) {
  return encode_debugger_message(
      {reply, EvaluationResult{std::string(text.substr(0, MAX_TEXT)), std::nullopt}});
}
Bytes error_result(std::uint64_t reply, std::string_view text) {
  return encode_debugger_message(
      {reply, EvaluationResult{std::nullopt, std::string(text.substr(0, MAX_TEXT))}});
}
Bytes request_status(std::uint64_t reply, std::uint64_t code) {
  return encode_debugger_message({reply, tallowmere::RequestStatus{code}});
}

}  // namespace

EvalResult evaluate_repl(SimState& state, const std::string& source) {
  lua_State* L = state.lua();
  int top = lua_gettop(L);
  // Only an expression: the game compiles it as a local's value first, and a chunk of statements
  // fails there with the compiler's message.
  std::string check = "local x = " + source;
  int rc = luaL_loadbufferx(L, check.data(), check.size(), "=debugger", "t");
  if (rc == LUA_OK) {
    lua_pop(L, 1);
    std::string expression = "return " + source;
    rc = luaL_loadbufferx(L, expression.data(), expression.size(), "=debugger", "t");
  }
  if (rc == LUA_OK) rc = lua_pcall(L, 0, 1, 0);
  if (rc == LUA_OK) {
    // A __tostring that raises is an error of the evaluation, not of the game.
    lua_pushcfunction(L, [](lua_State* L) {
      luaL_tolstring(L, 1, nullptr);
      return 1;
    });
    lua_insert(L, -2);
    rc = lua_pcall(L, 1, 1, 0);
  }
  EvalResult result;
  result.ok = rc == LUA_OK;
  std::size_t len = 0;
  if (const char* text = lua_tolstring(L, -1, &len)) {
    result.text.assign(text, len);
  } else {
    result.text = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  lua_settop(L, top);
  return result;
}

struct DebuggerServer::Client {
  std::uint64_t id = 0;
  int fd = -1;
  tallowmere::FrameReader reader;
  Bytes outbox;
  bool connected = false;          // announced the version this debugger speaks
  bool peer_closed = false;        // closed its end gracefully; stays until a reset
  bool sent_eof = false;           // the debugger shut its sending side ("/debugger eof")
  bool close_after_flush = false;  // spoke another version: dropped once its answer is out
};

DebuggerServer::DebuggerServer(Options options, Game& game, Output& out)
    : options_(options), game_(game), out_(out) {}

DebuggerServer::~DebuggerServer() {
  for (auto& c : clients_) ::close(c->fd);
  if (listener_ >= 0) ::close(listener_);
}

bool DebuggerServer::start(std::string& error) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    error = "debugger socket: " + os_error(errno);
    return false;
  }
  // A restarted game takes its port back while the old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + os_error(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  out_.line("sim: debugger: listening on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
            ", protocol v" + std::to_string(options_.version));
  return true;
}

void DebuggerServer::lua_state_gone() {
  ready_ = false;
  ready_at_.reset();
  // A level load tells this while the old state is still there: what waited for its frame never
  // runs. A context left without a state holds what waits until a new state runs a frame.
  if (game_.has_state()) {
    for (const auto& q : std::exchange(queued_, {})) {
      if (Client* c = client_by_id(q.client)) {
        out_.line("sim: debugger: client " + std::to_string(q.client) + " evaluate #" +
                  std::to_string(q.number) + ": not ready");
        send(*c, request_status(q.number, tallowmere::STATUS_LUA_NOT_READY));
      }
    }
  } else {
    for (const auto& q : queued_) {
      out_.line("sim: debugger: client " + std::to_string(q.client) + " evaluate #" +
                std::to_string(q.number) + ": held: the client context has no Lua state");
    }
  }
  notify_all(false);
}

void DebuggerServer::lua_state_made() {
  ready_at_ = Clock::now() + options_.ready_delay;
  announce_ready_when_due();
}

void DebuggerServer::announce_ready_when_due() {
  if (!ready_at_ || Clock::now() < *ready_at_) return;
  ready_at_.reset();
  ready_ = true;
  notify_all(true);
}

bool DebuggerServer::holding() const {
  return !clients_.empty() && clients_.front()->peer_closed;
}

void DebuggerServer::watch(std::vector<pollfd>& fds) const {
  // One client at a time: while one is connected, the next waits in the listen queue. While a
  // gracefully closed client holds the connection the listener is watched until a waiting client
  // has been reported, once; it would report the same client on every turn.
  bool listen = clients_.empty() || (holding() && !told_waiting_);
  fds.push_back({listen ? listener_ : -1, POLLIN, 0});
  for (const auto& c : clients_) {
    short events = 0;
    // A closed end reads as ready for ever: the game spins on it, while the stand-in waits only
    // for the error that would end that receive (a reset), which poll reports unasked. Once both
    // sides are shut, poll would report that on every turn.
    if (!c->peer_closed) events |= POLLIN;
    if (!c->outbox.empty()) events |= POLLOUT;
    bool watched = events != 0 || !c->sent_eof;
    fds.push_back({watched ? c->fd : -1, events, 0});
  }
}

void DebuggerServer::serve(std::span<const pollfd> polled) {
  announce_ready_when_due();
  // `polled` holds the listener, then the clients in the order `watch` saw them; a client
  // accepted below comes after them and was not polled.
  for (std::size_t i = 1; i < polled.size() && i <= clients_.size(); ++i) {
    short revents = polled[i].revents;
    Client& c = *clients_[i - 1];
    if (!revents || c.fd < 0) continue;
    std::string why;
    bool keep = true;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && (!c.peer_closed || (revents & POLLERR))) {
      keep = read_from(c, why);
    }
    if (keep && (revents & (POLLOUT | POLLHUP | POLLERR)) && !c.outbox.empty()) {
      keep = write_to(c, why);
    }
    if (!keep && c.peer_closed) why = "reset after its graceful close: " + why;
    if (keep && c.close_after_flush && c.outbox.empty()) {
      keep = false;
      why = "it speaks another protocol version";
    }
    if (keep && c.outbox.size() > MAX_OUTBOX) {
      keep = false;
      why = "it does not read its answers";
    }
    if (!keep) {
      out_.line("sim: debugger: client " + std::to_string(c.id) + " gone: " + why);
      ::close(c.fd);
      c.fd = -1;
    }
  }
  std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
  std::erase_if(queued_, [this](const Queued& q) { return !client_by_id(q.client); });
  if (!holding()) told_waiting_ = false;
  if (!polled.empty() && polled[0].revents) {
    if (clients_.empty()) {
      accept_client();
    } else if (holding() && !told_waiting_) {
      told_waiting_ = true;
      out_.line("sim: debugger: a client waits: not accepted while client " +
                std::to_string(clients_.front()->id) +
                " holds the connection it closed gracefully");
    }
  }
  update_line_hook();
}

void DebuggerServer::update_line_hook() {
  bool hooked =
      std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->connected; });
  if (hooked == hooked_) return;
  hooked_ = hooked;
  game_.set_debugger_attached(hooked);
  out_.line(hooked ? "sim: debugger: line hook on" : "sim: debugger: line hook off");
}

void DebuggerServer::accept_client() {
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto c = std::make_unique<Client>();
  c->id = next_client_++;
  c->fd = fd;
  out_.line("sim: debugger: client " + std::to_string(c->id) + " connected");
  clients_.push_back(std::move(c));
}

bool DebuggerServer::command(const std::string& arguments) {
  if (arguments == "eof") {
    if (clients_.empty()) {
      out_.line("sim: debugger: eof: no client");
    } else {
      ::shutdown(clients_.front()->fd, SHUT_WR);
      clients_.front()->sent_eof = true;
      out_.line("sim: debugger: client " + std::to_string(clients_.front()->id) +
                ": sending side closed");
    }
    return true;
  }
  return false;
}

bool DebuggerServer::read_from(Client& c, std::string& why) {
  std::uint8_t buffer[64 * 1024];
  ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    why = (c.reader.mid_frame() ? "closed inside a frame: " : "") + os_error(errno);
    return false;
  }
  if (n == 0) {
    if (c.peer_closed) return true;
    // The game's receive loop takes only an error as the end of a connection.
    c.peer_closed = true;
    out_.line("sim: debugger: client " + std::to_string(c.id) + " closed gracefully" +
              (c.reader.mid_frame() ? " inside a frame" : "") + ": still connected" +
              (c.connected ? ", line hook on" : "") +
              ", no other client accepted, until a send of its own draws a reset (the game "
              "spins a core on the empty receive meanwhile)");
    return true;
  }
  c.reader.feed({buffer, static_cast<std::size_t>(n)});
  for (;;) {
    auto next = c.reader.next_payload();
    if (!next) {
      why = next.error();
      return false;
    }
    if (!*next) return true;
    if (!handle(c, **next, why)) return false;
  }
}

bool DebuggerServer::write_to(Client& c, std::string& why) {
  ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    why = os_error(errno);
    return false;
  }
  c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
  return true;
}

bool DebuggerServer::handle(Client& c, std::span<const std::uint8_t> payload, std::string& why) {
  if (payload.empty()) return true;
  auto request = tallowmere::decode_debugger_request(payload);
  if (!request) {
    why = "malformed message";
    return false;
  }
  std::string who = "sim: debugger: client " + std::to_string(c.id);
  switch (request->kind) {
    case DebuggerRequest::Kind::Connect:
      out_.line(who + " speaks v" + std::to_string(request->version));
      send(c, version_info(request->number, options_.version));
      // A client that speaks another version is dropped right after the answer, to reconnect
      // with this one.
      c.connected = request->version == options_.version;
      c.close_after_flush = !c.connected;
      if (c.connected) send(c, lua_state_notice(ready_));
      break;
    case DebuggerRequest::Kind::Evaluate:
      evaluate(c, *request);
      break;
    case DebuggerRequest::Kind::Other:
      out_.line(who + " sent request #" + std::to_string(request->number) + " of no known kind");
      break;
  }
  return true;
}

void DebuggerServer::send(Client& c, const Bytes& payload) {
  Bytes frame = tallowmere::encode_frame(payload);
  c.outbox.insert(c.outbox.end(), frame.begin(), frame.end());
}

void DebuggerServer::notify_all(bool ready) {
  out_.line(ready ? "sim: debugger: lua context 1 ready"
                  : "sim: debugger: lua context 1 not ready");
  Bytes notice = lua_state_notice(ready);
  for (auto& c : clients_) {
    if (c->connected) send(*c, notice);
  }
}

DebuggerServer::Client* DebuggerServer::client_by_id(std::uint64_t id) {
  for (auto& c : clients_) {
    if (c->id == id && c->fd >= 0) return c.get();
  }
  return nullptr;
}

void DebuggerServer::evaluate(Client& c, const DebuggerRequest& r) {
  std::string what =
      "sim: debugger: client " + std::to_string(c.id) + " evaluate #" + std::to_string(r.number);
  if (!game_.has_state()) {
    out_.line(what + ": held: the client context has no Lua state");
    queued_.push_back({c.id, r.number, r.source});
    return;
  }
  if (!ready_) {
    out_.line(what + ": not ready");
    return send(c, request_status(r.number, tallowmere::STATUS_LUA_NOT_READY));
  }
  if (r.context != tallowmere::LUA_CONTEXT) {
    std::string error = "no Lua context " + std::to_string(r.context);
    out_.line(what + ": error: " + error);
    return send(c, error_result(r.number, error));
  }
  out_.line("sim: debugger: client " + std::to_string(c.id) + " queued #" +
            std::to_string(r.number) + " for the next frame");
  queued_.push_back({c.id, r.number, r.source});
}

void DebuggerServer::run_queued() {
  // Held while the context has no Lua state.
  if (!game_.has_state()) return;
  for (const auto& q : std::exchange(queued_, {})) {
    EvalResult result = evaluate_repl(game_.state(), q.source);
    out_.line("sim: debugger: client " + std::to_string(q.client) + " evaluate #" +
              std::to_string(q.number) + (result.ok ? ": = " : ": error: ") +
              shortened(result.text));
    // The evaluation may have taken its client's connection down with it; then no one hears.
    if (Client* c = client_by_id(q.client)) {
      send(*c,
           result.ok ? value_result(q.number, result.text) : error_result(q.number, result.text));
    }
  }
}

}  // namespace se_sim
