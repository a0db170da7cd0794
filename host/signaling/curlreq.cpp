/*
 * Prepares a curl handle with the agent's fixed rules and releases it with its header list. A
 * caller opens a request, adds its own options through the handle, performs it, and then asks for
 * the status or for the failure as an error. The object owns the header list and error buffer that
 * curl points to, so it must live until the transfer is over.
 */
#include "host/signaling/curlreq.h"

#include <mutex>

#include "common/gofmt.h"

namespace quor {

Result<std::unique_ptr<CurlRequest>> CurlRequest::open(const std::string& method, const std::string& url,
                                                       const std::vector<std::string>& headers, Duration timeout) {
  static std::once_flag once;
  // curl's global set-up has to happen once before any handle is made, and requests may start on
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CurlRequest> r(new CurlRequest(method, url));
  r->curl_ = curl_easy_init();
  if (!r->curl_) return failf("%s %q: cannot start a request", method, url);
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(r->headers_, h.c_str());
    // A failed append leaves the old list untouched; keeping the result apart lets the destructor
    // still free that list.
    if (!next) return failf("%s %q: out of memory", method, url);
    r->headers_ = next;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  CURL* c = r->curl_;
  curl_easy_setopt(c, CURLOPT_URL, r->url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r->headers_);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, r->errbuf_);
  return r;
}

CurlRequest::~CurlRequest() {
  if (curl_) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

long CurlRequest::status() const {
  // Stays 0 when no response came in.
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Error CurlRequest::failure(CURLcode rc) const {
  // curl fills the buffer only when it has details; otherwise the general text for the code is
  // used.
  std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  return Error(gofmt("%s %q: %s", method_, url_, why));
}

}  // namespace quor
