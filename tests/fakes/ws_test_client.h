// Test clients for servers on 127.0.0.1: one HTTP/1.1 request at a time, and a
// WebSocket client whose received messages wait in a queue for the test to read.
// ws:// and http:// as well as wss:// and https:// (certificates are not checked).
// Targets are sent exactly as written ("../" is not cleaned up), so tests can send
// what a hostile client would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quor::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  // The value of a header (name compared without case), or "".
  std::string header(std::string_view name) const;
};

// One request on a fresh connection; the error says what failed (connect, time-out...).
Result<HttpReply> httpRequest(const std::string& method, const std::string& url, const Headers& headers = {},
                              const std::string& body = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

class WsTestClient;

struct WsDial {
  std::unique_ptr<WsTestClient> client;  // set when the upgrade succeeded
  int status = 0;                        // 101, the refusal's HTTP status, or 0 (no answer)
  std::string error;
};

class WsTestClient {
 public:
  static WsDial dial(const std::string& url, const Headers& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends one text message; false when the connection is gone.
  bool send(const std::string& text);
  // The next text message; nothing when none came in time or the connection closed.
  std::optional<std::string> recv(std::chrono::milliseconds timeout);
  // The next text message the predicate accepts (the others are passed over).
  std::optional<std::string> recvMatching(const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds timeout);
  // Waits for the end of the connection, passing over messages: the close code the
  // server sent (1005 for a close frame without one, 1006 for a connection dropped
  // without a close frame); nothing when it stayed open.
  std::optional<uint16_t> waitClosed(std::chrono::milliseconds timeout);
  // Closes from this side with the code.
  void close(uint16_t code = 1000);

  struct Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::testing
