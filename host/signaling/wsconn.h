// One WebSocket client connection (ws:// or wss://) with the blocking calls the
// signaling loop is written in: dial with a time-out, read the next message, write one
// text frame within a deadline, close at once from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace quor {

struct WsDialOptions {
  Duration handshakeTimeout = std::chrono::seconds(10);  // name lookup, TCP, TLS and upgrade together
  size_t readLimit = 262144;                             // a larger message ends the connection
  std::string caFile;  // an extra trusted certificate file (tests); the system store is always used
};

struct WsDialError {
  Error err;
  int status = 0;  // the HTTP status of a refused upgrade, 0 when there was none
};

class WsConn {
 public:
  // Connects directly (no proxy, no compression, no extra headers). For wss:// the
  // server's certificate and host name are checked.
  static std::expected<std::shared_ptr<WsConn>, WsDialError> dial(std::string_view url, const WsDialOptions& opts);

  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Blocks for the next data message; fails when the connection ends. One reader at a time.
  Result<std::string> read();
  // Sends one text frame; the connection is closed when it is not out within the deadline.
  // One writer at a time (callers hold a lock).
  Result<void> writeText(std::string_view text, Duration deadline);
  // Closes the connection at once (no close handshake); a pending read or write fails.
  void close();
  // The code of the close frame the server sent, once read() has failed because of it.
  std::optional<uint16_t> closeCode() const;

  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor
