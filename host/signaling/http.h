// A small HTTP client for the agent's requests to its server: direct (no proxy),
// certificates checked, a time limit for the whole exchange and a cap on the body kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace quor {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when the method is POST
  Duration timeout = std::chrono::seconds(30);
  size_t maxBody = 64 * 1024;        // bytes of the answer kept; the rest is not read
};

struct HttpReply {
  long status = 0;
  std::string body;  // at most maxBody bytes
};

// Errors read `GET "<url>": <what went wrong>`.
Result<HttpReply> httpDo(const HttpRequest& req);

}  // namespace quor
