/*
 * Runs one blocking HTTP exchange on a prepared curl request and gathers the answer up to a size
 * cap. Any HTTP status counts as a reply; only a failed transfer is an error.
 */
#include "host/signaling/http.h"

#include "host/signaling/curlreq.h"

namespace quor {
namespace {

struct Sink {
  std::string body;
  size_t max = 0;
  bool full = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The body never grows past max, so this cannot go below zero. With max 10 and 8 bytes held, a
  // block of 5 adds 2 and stops the transfer.
  size_t room = sink->max - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->full = true;
    return 0;  // stops the transfer: the rest of the body is not wanted
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<HttpReply> httpDo(const HttpRequest& req) {
  auto r = CurlRequest::open(req.method, req.url, req.headers, req.timeout);
  if (!r) return fail(r.error());
  Sink sink;
  sink.max = req.maxBody;
  CURL* h = (*r)->handle();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so req must stay unchanged until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = (*r)->perform();
  // Stopping in onData makes curl report a write error; with full set, that is a success with a
  // shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) return fail((*r)->failure(rc));
  HttpReply reply;
  reply.status = (*r)->status();
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace quor
