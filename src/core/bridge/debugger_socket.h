// The injector's connection to the Script Extender's Lua debugger: connect, write and read, each
// with a time limit, over Asio (Winsock on Windows).
//
// Every connection ends abortively. The game's debugger treats only a failed receive as the end of
// a connection: after a graceful close (FIN) it loops on the empty read, spinning a core with its
// line hooks still on and refusing the next client, until one of its own sends fails. With linger
// on and a time of 0, closing the socket resets it (RST), and so does the system when the agent
// exits, is killed or crashes with the socket open.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/app/clock.h"
#include "protocol/protobuf.h"
#include "protocol/result.h"

namespace tallowmere {

class DebuggerSocket {
 public:
  DebuggerSocket();
  ~DebuggerSocket();
  DebuggerSocket(const DebuggerSocket&) = delete;
  DebuggerSocket& operator=(const DebuggerSocket&) = delete;

  // Connects within `timeout`; the error's text is not shown to the user.
  Result<void> connect(std::string_view host, std::uint16_t port, Millis timeout);

  // Writes the whole frame within `timeout`; a peer that stops reading cannot hold the caller.
  // Past the limit the connection is reset.
  Result<void> write(const Bytes& frame, Millis timeout);

  // The bytes that arrived within `tick` (empty when none did), or the error that ended the stream
  // ("early eof" for the peer's close). Bytes that arrive after a tick are kept for the next call.
  Result<Bytes> read_some(Millis tick);

  // Resets the connection (RST); the destructor does the same.
  void close();

 private:
  // Asio stays inside the unit: the core's users need none of it.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere
