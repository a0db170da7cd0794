// A very small HTTP/1.1 server for end-to-end tests: 127.0.0.1 only, one request per
// connection, each connection on a thread of its own (so a handler may wait, as a long
// poll does), all joined when the server goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace quor::testing {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string query;
    std::string body;
    std::string cookie;  // the Cookie header's value
  };
  struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string setCookie;  // a Set-Cookie header's value, when not empty
  };
  using Handler = std::function<Response(const Request&)>;

  static Result<std::unique_ptr<HttpServer>> start(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  HttpServer() = default;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> workers_;
};

}  // namespace quor::testing
