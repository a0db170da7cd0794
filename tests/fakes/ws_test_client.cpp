/*
 * Gives tests one-shot HTTP requests and a WebSocket client, over plain TCP or TLS, to hosts given
 * as IP addresses. httpRequest runs its exchange on the calling thread with an io_context of its
 * own. dial starts a thread that runs the connection's io_context; the test's sends and closes are
 * posted to it, and incoming messages come back through the events queue. The end of the
 * connection travels through the same queue, behind the messages that came before it.
 */
#include "tests/fakes/ws_test_client.h"

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/gofmt.h"
#include "common/sync.h"
#include "common/url.h"

namespace quor::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr uint64_t kMaxBody = 256 * 1024 * 1024;  // test downloads stay far below
constexpr size_t kMaxQueued = 1 << 16;            // messages waiting for the test
// These two codes are not allowed in a close frame; read() uses them to report a close without a
// code and a connection that was lost.
constexpr uint16_t kCloseNoCode = 1005;
constexpr uint16_t kCloseAbnormal = 1006;

struct Target {
  bool tls = false;
  tcp::endpoint endpoint;
  std::string hostPort;
  std::string target;
};

Result<Target> splitUrl(const std::string& url, std::string_view plain, std::string_view secure) {
  auto u = parseUrl(url);
  if (!u) return fail(u.error());
  Target t;
  if (u->scheme == secure) t.tls = true;
  else if (u->scheme != plain) return fail(gofmt("%q: want %s:// or %s://", url, plain, secure));
  boost::system::error_code ec;
  // make_address parses literals and does no name lookup, so "localhost" is refused here.
  auto addr = asio::ip::make_address(u->hostname(), ec);
  if (ec) return fail(gofmt("%q: the host must be an IP address", url));
  int port = u->port().empty() ? (t.tls ? 443 : 80) : std::stoi(u->port());
  t.endpoint = tcp::endpoint(addr, static_cast<uint16_t>(port));
  t.hostPort = u->host;
  t.target = u->path.empty() ? "/" : u->path;
  if (u->rawQuery) t.target += "?" + *u->rawQuery;
  return t;
}

ssl::context clientTls() {
  ssl::context ctx(ssl::context::tls_client);
  // Certificates are not checked, so a test server may use a self-signed one.
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

// One request/response exchange; `failed` names the step that went wrong.
template <class Stream>
struct HttpOp : std::enable_shared_from_this<HttpOp<Stream>> {
  // The arguments build the stream in place: an io_context for plain TCP, and a TLS context as
  // well for TlsStream.
  template <class... A>
  explicit HttpOp(A&&... a) : stream(std::forward<A>(a)...) {
    parser.body_limit(kMaxBody);
  }

  void start(const tcp::endpoint& ep) {
    // Each handler holds a shared pointer to the operation, which keeps the stream and buffers
    // alive while a step is pending.
    beast::get_lowest_layer(stream).async_connect(ep, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish(ec, "connect");
      // A plain tcp_stream has no handshake with this signature, so the branch must be dropped at
      // compile time.
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->stream.async_handshake(ssl::stream_base::client, [self](beast::error_code e) {
          if (e) return self->finish(e, "tls handshake");
          self->write();
        });
      } else {
        self->write();
      }
    });
  }
  void write() {
    http::async_write(stream, req, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish(ec, "write");
      http::async_read(self->stream, self->buf, self->parser,
                       [self](beast::error_code e, size_t) { self->finish(e, "read"); });
    });
  }
  void finish(beast::error_code ec, const char* step) {
    // Reached on success too, with an empty error code. Until then result has no value, which
    // runHttp takes as a time-out.
    result = ec;
    failedStep = step;
  }

  Stream stream;
  http::request<http::string_body> req;
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buf;
  std::optional<beast::error_code> result;
  const char* failedStep = "";
};

template <class Stream>
Result<HttpReply> runHttp(asio::io_context& ioc, std::shared_ptr<HttpOp<Stream>> op, const Target& t,
                          std::chrono::milliseconds timeout) {
  // The answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for those bytes.
  if (op->req.method() == http::verb::head) op->parser.skip(true);
  op->start(t.endpoint);
  // Returns early when the chain of handlers has nothing left to do, otherwise when the timeout is
  // up.
  ioc.run_for(timeout);
  if (!op->result) return fail("timed out");
  if (*op->result) return fail(gofmt("%s: %v", op->failedStep, op->result->message()));
  auto res = op->parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(str(f.name_string()), str(f.value()));
  reply.body = std::move(res.body());
  return reply;
}

// Either a message in text, or, with closed set, the end of the connection and its code.
struct Event {
  bool closed = false;
  std::string text;
  uint16_t code = 0;
};

// Hides the stream type, so that Impl can hold a plain or a TLS connection. Both calls are made on
// the io_context's thread.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void write(std::string text, std::shared_ptr<std::promise<bool>> done) = 0;
  virtual void close(uint16_t code) = 0;
};

// The handlers capture a bare this, so the object must outlive the thread that runs them; ~Impl
// joins that thread before it destroys the connection.
template <class Stream>
class WsConn : public Conn {
 public:
  template <class... A>
  WsConn(Chan<Event>& events, A&&... a) : ws_(std::forward<A>(a)...), events_(events) {}

  // Connects and upgrades; done(status, error) runs on the client's thread.
  void open(const Target& t, const Headers& headers, std::chrono::milliseconds timeout,
            std::function<void(int, std::string)> done) {
    done_ = std::move(done);
    target_ = t;
    // The decorator runs when the upgrade request is built and adds the caller's headers to it.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // One deadline covers the connect, the TLS handshake and the upgrade together; it is not
    // renewed between the steps.
    beast::get_lowest_layer(ws_).expires_after(timeout);
    beast::get_lowest_layer(ws_).async_connect(t.endpoint, [this](beast::error_code ec) {
      if (ec) return done_(0, "connect: " + ec.message());
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code e) {
          if (e) return done_(0, "tls handshake: " + e.message());
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  }

  void write(std::string text, std::shared_ptr<std::promise<bool>> done) override {
    // async_write does not copy the text, so out_ must hold it unchanged until the handler runs.
    out_ = std::move(text);
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [done](beast::error_code ec, size_t) { done->set_value(!ec); });
  }

  void close(uint16_t code) override {
    // A second close is ignored, as a stream takes one async_close at a time.
    if (closing_) return;
    closing_ = true;
    websocket::close_reason reason;
    reason.code = code;
    // Nothing to do in the handler: the read still pending in read() fails when the connection
    // ends, and that reports it.
    ws_.async_close(reason, [](beast::error_code) {});
  }

 private:
  void upgrade() {
    ws_.async_handshake(res_, target_.hostPort, target_.target, [this](beast::error_code ec) {
      // Taken before the error check, so that a server refusing the upgrade with, say, 401 gives
      // the caller that status.
      int status = static_cast<int>(res_.result_int());
      if (ec) return done_(status, "upgrade: " + ec.message());
      // The dial deadline would otherwise cut an open connection. Beast also wants the TCP
      // stream's timer off before the WebSocket stream's own time-outs are set.
      beast::get_lowest_layer(ws_).expires_never();
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      done_(status, "");
      read();
    });
  }

  void read() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        uint16_t code = kCloseAbnormal;
        // A close frame gives the peer's code, or 1005 when it had none; any other error stays
        // 1006. No further read is started, so this is the last event.
        if (ec == websocket::error::closed) code = ws_.reason().code == 0 ? kCloseNoCode : ws_.reason().code;
        events_.offer(Event{true, {}, code});
        return;
      }
      events_.offer(Event{false, beast::buffers_to_string(buf_.data()), 0});
      // The buffer grows with each read; without this the next message would begin with the text
      // of the last one.
      buf_.consume(buf_.size());
      read();
    });
  }

  websocket::stream<Stream> ws_;
  Chan<Event>& events_;
  Target target_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  std::string out_;
  bool closing_ = false;
  std::function<void(int, std::string)> done_;
};

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return {};
}

Result<HttpReply> httpRequest(const std::string& method, const std::string& url, const Headers& headers,
                              const std::string& body, std::chrono::milliseconds timeout) {
  auto t = splitUrl(url, "http", "https");
  if (!t) return fail(t.error());
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(t->target);
  req.version(11);
  req.set(http::field::host, t->hostPort);
  // Set after Host, so the caller's headers can replace it.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Adds Content-Length. A POST without a body gets a length of 0, while a GET without one goes
  // out with no length header from here.
  if (!body.empty() || method == "POST") req.prepare_payload();
  ssl::context ctx = clientTls();
  asio::io_context ioc;
  if (t->tls) {
    auto op = std::make_shared<HttpOp<TlsStream>>(ioc, ctx);
    op->req = std::move(req);
    return runHttp(ioc, op, *t, timeout);
  }
  auto op = std::make_shared<HttpOp<beast::tcp_stream>>(ioc);
  op->req = std::move(req);
  return runHttp(ioc, op, *t, timeout);
}

struct WsTestClient::Impl {
  asio::io_context ioc;
  // Keeps run() from returning when no operation is pending, so that sends and closes posted after
  // the connection has ended still get run.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls = clientTls();
  Chan<Event> events{kMaxQueued};
  std::unique_ptr<Conn> conn;
  std::thread thread;
  std::mutex sendMu;
  std::optional<uint16_t> closeCode;  // once the test has seen the end

  // The order matters: stop and join first, so that no handler can touch the connection while it
  // is destroyed. Handlers left in ioc are dropped unrun.
  ~Impl() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    conn.reset();
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestClient::~WsTestClient() = default;

WsDial WsTestClient::dial(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
  WsDial out;
  auto t = splitUrl(url, "ws", "wss");
  if (!t) {
    out.error = t.error().text();
    return out;
  }
  auto impl = std::make_unique<Impl>();
  auto opened = std::make_shared<std::promise<std::pair<int, std::string>>>();
  // The handler shares ownership of the promise, so it can still be fulfilled after dial has
  // stopped waiting.
  auto done = [opened](int status, std::string err) { opened->set_value({status, std::move(err)}); };
  if (t->tls) {
    auto c = std::make_unique<WsConn<TlsStream>>(impl->events, impl->ioc, impl->tls);
    // This just queues the first step. No handler runs before the thread starts below, by which
    // time impl->conn is set.
    c->open(*t, headers, timeout, done);
    impl->conn = std::move(c);
  } else {
    auto c = std::make_unique<WsConn<beast::tcp_stream>>(impl->events, impl->ioc);
    c->open(*t, headers, timeout, done);
    impl->conn = std::move(c);
  }
  // The thread keeps a plain pointer: moving the unique_ptr into the client later does not move
  // the Impl itself.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  auto result = opened->get_future();
  // The connection's own time-out ends the attempt; the margin covers the thread.
  if (result.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) {
    out.error = "timed out";
    return out;
  }
  auto [status, err] = result.get();
  out.status = status;
  out.error = err;
  // A failed attempt leaves client empty, and impl then ends its thread as dial returns.
  if (err.empty()) out.client.reset(new WsTestClient(std::move(impl)));
  return out;
}

bool WsTestClient::send(const std::string& text) {
  // Held while waiting for the result, because a WebSocket stream allows one write at a time and
  // WsConn has a single out_.
  std::lock_guard lk(impl_->sendMu);
  auto done = std::make_shared<std::promise<bool>>();
  auto sent = done->get_future();
  // The connection is used on its own thread only, so the write is posted; done carries the result
  // back.
  asio::post(impl_->ioc, [this, text, done] { impl_->conn->write(text, done); });
  if (sent.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return sent.get();
}

std::optional<std::string> WsTestClient::recvMatching(const std::function<bool(const std::string&)>& pred,
                                                      std::chrono::milliseconds timeout) {
  // One deadline for the whole call, however many messages the predicate turns down.
  Deadline until = deadlineIn(timeout);
  while (!impl_->closeCode) {
    auto e = impl_->events.recvUntil(until);
    if (!e) return std::nullopt;
    // Remembered for good, so later calls return at once. Messages that do not match are dropped,
    // not put back.
    if (e->closed) impl_->closeCode = e->code;
    else if (pred(e->text)) return e->text;
  }
  return std::nullopt;
}

std::optional<std::string> WsTestClient::recv(std::chrono::milliseconds timeout) {
  return recvMatching([](const std::string&) { return true; }, timeout);
}

std::optional<uint16_t> WsTestClient::waitClosed(std::chrono::milliseconds timeout) {
  // Matches nothing, so it drains the queue up to the closing event or the timeout. Messages a
  // test still needs must be received before this.
  recvMatching([](const std::string&) { return false; }, timeout);
  return impl_->closeCode;
}

void WsTestClient::close(uint16_t code) {
  // Returns at once; waitClosed tells when the connection has ended.
  asio::post(impl_->ioc, [this, code] { impl_->conn->close(code); });
}

}  // namespace quor::testing
