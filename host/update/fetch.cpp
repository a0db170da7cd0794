#include "host/update/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/gofmt.h"
#include "common/strings.h"

namespace quor::update {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  if (t->reply.status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->reply.status);
  if (t->reply.status < 200 || t->reply.status > 299) {
    t->skipBody = true;
    return 0;  // the body of a refusal is not wanted
  }
  if (!(*t->sink)(data, n)) {
    t->stoppedBySink = true;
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
  initCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return failf("GET %q: cannot start a request", req.url);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return failf("GET %q: out of memory", req.url);
    (void)headers.release();
    headers.reset(next);
  }
  Transfer t;
  t.curl = c.get();
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
  auto stall = std::chrono::duration_cast<std::chrono::seconds>(req.stallLimit).count();
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall < 1 ? 1 : stall));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.reply.status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.stoppedBySink || t.skipBody))) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return failf("GET %q: %s", req.url, why);
  }
  return t.reply;
}

}  // namespace quor::update
