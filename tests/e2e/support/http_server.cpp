/*
 * Accepts loopback connections on one thread and gives each its own worker, which reads a single
 * request, passes it to the handler and writes one response before closing. The acceptor and the
 * destructor share the worker list under a mutex, while an atomic flag ends the accept loop.
 * Handlers run concurrently, so state they share needs its own locking.
 */
#include "tests/e2e/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace quor::testing {
namespace {

// Requests stay small (an offer is below 64 KiB); anything bigger is refused.
constexpr size_t kMaxRequest = 1 << 20;
// How long a connection may take to send its request.
constexpr int kReadTimeoutMs = 10000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends at most 16 KiB to buf; timeout, error, end of stream and a buffer grown past the limit
// all return false. The wait starts afresh on each call.
bool readSome(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return buf.size() <= kMaxRequest;
}

std::optional<HttpServer::Request> readRequest(int fd) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, buf)) return std::nullopt;
  }
  HttpServer::Request r;
  std::string head = buf.substr(0, end);
  // For "GET /poll?x=1 HTTP/1.1" the spaces are at 3 and 13, so the target is "/poll?x=1", split
  // into path "/poll" and query "x=1".
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  size_t length = 0;
  // Lowercasing keeps the length, so offsets found in this copy also index head, whose values keep
  // their case.
  std::string lowerHead = lower(head);
  if (size_t at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t v = at + 17;
    while (v < head.size() && head[v] == ' ') ++v;
    std::from_chars(head.data() + v, head.data() + head.size(), length);
  }
  if (length > kMaxRequest) return std::nullopt;
  if (size_t at = lowerHead.find("\r\ncookie:"); at != std::string::npos) {
    size_t v = at + 9, eol = head.find("\r\n", v);
    r.cookie = head.substr(v, eol == std::string::npos ? std::string::npos : eol - v);
    while (!r.cookie.empty() && r.cookie.front() == ' ') r.cookie.erase(0, 1);
  }
  // The header reads may already have taken in part of the body, so that part comes first and the
  // loop fetches only the rest.
  r.body = buf.substr(end + 4);
  while (r.body.size() < length) {
    std::string more;
    if (!readSome(fd, more)) return std::nullopt;
    r.body += more;
  }
  // Drops bytes beyond the declared length; without a Content-Length the body ends up empty.
  r.body.resize(length);
  return r;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->handler_ = std::move(handler);
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return fail(Error::fromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listenFd_, 64) != 0 ||
      ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(Error::fromErrno(errno, "listen"));
  }
  // Binding to port 0 let the kernel choose; getsockname put the real port in addr. The thread
  // starts last, once the fields it uses are set.
  s->port_ = ntohs(addr.sin_port);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joining the acceptor first means no worker can be added after the swap below. It is not
  // joinable when start failed early.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::list<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 200 ms timeout lets the loop recheck stopping_ even when nobody connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  if (auto req = readRequest(fd)) {
    Response resp;
    try {
      resp = handler_(*req);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would terminate the process, so it becomes a 500
      // carrying its text.
      resp = Response{500, "text/plain", e.what(), ""};
    }
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: " + resp.contentType +
                       "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                       (resp.setCookie.empty() ? "" : "\r\nSet-Cookie: " + resp.setCookie) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    writeAll(fd, head + resp.body);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace quor::testing
