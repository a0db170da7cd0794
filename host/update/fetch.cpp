/*
 * Runs a streaming GET on libcurl, passing the body to the caller's sink instead of collecting it.
 * httpStream lends one Transfer on its stack to both callbacks, which fill in the reply while
 * perform runs. A refusal status comes back as a reply, not an error, so callers must check it.
 */
#include "host/update/fetch.h"

#include "common/strings.h"
#include "host/signaling/curlreq.h"

namespace quor::update {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const StreamSink* sink = nullptr;
  StreamReply reply;
  bool stoppedBySink = false;
  bool skipBody = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Asked once, at the first piece of body; a reply without a body never gets here, so httpStream
  // reads the status again after perform.
  if (t->reply.status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->reply.status);
  if (t->reply.status < 200 || t->reply.status > 299) {
    t->skipBody = true;
    return 0;  // the body of a refusal is not wanted
  }
  if (!(*t->sink)(data, n)) {
    t->stoppedBySink = true;
    // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR, which httpStream
    // excuses when either flag is set.
    return 0;
  }
  t->reply.bytes += static_cast<int64_t>(n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && asciiLower(line.substr(0, colon)) == "content-range") {
    t->reply.contentRange = std::string(trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

}  // namespace

Result<StreamReply> httpStream(const StreamRequest& req, const StreamSink& sink) {
  auto r = CurlRequest::open("GET", req.url, req.headers, req.timeout);
  if (!r) return fail(r.error());
  Transfer t;
  t.curl = (*r)->handle();
  t.sink = &sink;
  auto stall = std::chrono::duration_cast<std::chrono::seconds>(req.stallLimit).count();
  CURL* h = (*r)->handle();
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, at least 1: 500 ms truncates to 0, which would switch libcurl's stall check
  // off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall < 1 ? 1 : stall));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  CURLcode rc = (*r)->perform();
  t.reply.status = (*r)->status();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.stoppedBySink || t.skipBody))) return fail((*r)->failure(rc));
  return t.reply;
}

}  // namespace quor::update
