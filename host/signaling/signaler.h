// The one way to write to the signaling WebSocket: any thread may send through the
// signaler; it holds the current connection (none while disconnected) under its lock,
// so frames never interleave.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/duration.h"
#include "common/json.h"
#include "host/signaling/sigmsg.h"

namespace quor {

class WsConn;

// How long one frame may take to go out before the connection is given up.
inline constexpr Duration kSignalWriteDeadline = std::chrono::seconds(5);

class signaler {
 public:
  explicit signaler(Duration writeDeadline = kSignalWriteDeadline) : writeDeadline_(writeDeadline) {}
  signaler(const signaler&) = delete;
  signaler& operator=(const signaler&) = delete;

  // Serialises the message and sends it as one text frame.
  bool send(const sigMsg& m);
  bool send(const Json& v);
  // Sends one text frame on the current connection. False when there is none or the
  // write failed (logged as "signal send: ...").
  bool sendText(std::string_view text);

  // The loop's side: the connection that sends go to, or none.
  void attach(std::shared_ptr<WsConn> conn);
  void detach();
  // The keep-alive's ping on its own connection, under the same lock; errors ignored.
  void pingOn(WsConn& conn);

 private:
  std::mutex mu_;
  std::shared_ptr<WsConn> conn_;
  const Duration writeDeadline_;
};

}  // namespace quor
