// One curl transfer set up the way every HTTP request of the agent goes: never through a
// proxy, no signals, certificates and host names checked, no redirects, http and https
// only, the caller's headers, a time limit for the whole exchange and an error buffer.
// Errors read `<METHOD> "<url>": <what went wrong>`.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace quor {

class CurlRequest {
 public:
  static Result<std::unique_ptr<CurlRequest>> open(const std::string& method, const std::string& url,
                                                   const std::vector<std::string>& headers, Duration timeout);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // For the caller's own options (body, callbacks).
  CURL* handle() const { return curl_; }
  CURLcode perform() { return curl_easy_perform(curl_); }
  long status() const;
  // The failed transfer as an error.
  Error failure(CURLcode rc) const;

 private:
  CurlRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  std::string method_, url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace quor
