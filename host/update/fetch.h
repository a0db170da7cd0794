// Streaming HTTP GETs for downloads: the body goes to a sink piece by piece (to disk,
// through a digest), with a time limit for the whole exchange, a limit on how long the
// server may send nothing, an optional byte range, and the answer's Content-Range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace quor::update {

struct StreamRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  Duration timeout = std::chrono::minutes(10);
  // A server that sends nothing for this long has stalled; the download fails then rather
  // than at the end of the overall limit.
  Duration stallLimit = std::chrono::seconds(60);
};

struct StreamReply {
  long status = 0;
  int64_t bytes = 0;         // bytes handed to the sink
  std::string contentRange;  // the "Content-Range" header, empty when absent
};

// The sink takes each piece of a 2xx body; false stops the transfer (the error is then
// the sink's to report, and the reply says how far it got). A non-2xx body is not read.
using StreamSink = std::function<bool(const char* data, size_t n)>;

// Errors read `GET "<url>": <what went wrong>`; a transfer the sink stopped is no error.
Result<StreamReply> httpStream(const StreamRequest& req, const StreamSink& sink);

}  // namespace quor::update
