// One HTTP connection (after the TLS handshake when the server has a certificate):
// requests are read and answered in turn until the client closes; a /ws upgrade hands
// the stream over to a WebSocket session.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace {

// Runs one client connection as a chain of asynchronous steps. serveSocket creates the session;
// run shakes hands if the stream is TLS, doRead reads a request, onRead picks the answer, write
// sends it, and onWrite goes back to doRead or ends in doEof. Each pending handler holds a shared
// pointer to the session, so it lives while an operation is outstanding and is destroyed once a
// step starts no other. The next read starts only after the previous answer is written, so one
// parser and one response are enough.
constexpr uint32_t kMaxHeader = 16 * 1024;
// How long a closing connection waits for the client to stop sending.
constexpr auto kLingerTimeout = std::chrono::seconds(5);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Stream is the TLS or the plain stream. `if constexpr` separates the two, since a plain stream
// has no handshake or TLS shutdown to compile against. The Context is held by reference and must
// outlive every session.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Context& ctx) : stream_(std::move(stream)), ctx_(ctx) {}

  void run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          logPrintf("tls handshake: %v", ec.message());
          return;
        }
        self->doRead();
      });
    } else {
      doRead();
    }
  }

 private:
  void doRead() {
    // A parser serves a single message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return doEof();
    if (ec == http::error::body_limit) {
      Request& head = parser_->get();
      // The rest of the body is still unread and would be taken for the next request. Clearing
      // keep-alive here is copied into the answer by textResponse, which makes onWrite close
      // instead of reading on.
      head.keep_alive(false);
      return write(head, textResponse(head, http::status::payload_too_large, "request body too large\n"));
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
        logPrintf("http read: %v", ec.message());
      }
      // Starting no further operation drops the last reference to the session, which closes the
      // socket.
      return;
    }
    Request req = parser_->release();
    if (beast::websocket::is_upgrade(req) && splitTarget(sv(req.target())).first == "/ws") {
      auto admitted = admitWs(req, ctx_.shared);
      if (auto* who = std::get_if<Joiner>(&admitted)) {
        ctx_.shared.logHttp(sv(req.method_string()), sv(req.target()), 101);
        // Lifts the HTTP deadline, which would otherwise still be running on the stream handed
        // over. After the move stream_ must not be used, so this path returns without write and
        // logs its 101 itself.
        beast::get_lowest_layer(stream_).expires_never();
        startWs(std::move(stream_), std::move(req), std::move(*who), ctx_);
        return;
      }
      return write(req, std::move(std::get<Response>(admitted)));
    }
    // Asked before handleHttp, so neither an override nor the static folder can take an admin
    // path.
    if (auto admin = handleAdmin(req, ctx_)) return write(req, std::move(*admin));
    Response res = handleHttp(req, ctx_.shared);
    write(req, std::move(res));
  }

  void write(const Request& req, Response res) {
    ctx_.shared.logHttp(sv(req.method_string()), sv(req.target()), res.result_int());
    // async_write only refers to the message, so it must stay alive until onWrite. `req` is used
    // just for the log line and may end with the caller.
    res_ = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_write(stream_, *res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return;
    // Read before the reset frees the response. It is true when the answer does not keep the
    // connection alive.
    bool close = res_->need_eof();
    res_.reset();
    if (close) return doEof();
    doRead();
  }

  void doEof() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
      // The empty handler is there to keep the session alive until the TLS shutdown has finished
      // or timed out.
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  // Reads and drops what the client still sends (the rest of a refused body) until it
  // closes, so that closing does not reset the connection before it read our answer.
  void drain() {
    // The deadline is renewed for each read, so it limits the silence between two pieces, not the
    // whole drain.
    beast::get_lowest_layer(stream_).expires_after(kLingerTimeout);
    stream_.async_read_some(asio::buffer(discard_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  Stream stream_;
  Context& ctx_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> res_;
  char discard_[4096];
};

}  // namespace

void serveSocket(tcp::socket socket, Context& ctx) {
  if (ctx.tls) {
    // The session must be owned by a shared pointer before run calls shared_from_this. This
    // temporary one ends with the statement, and the pending operation then owns the session.
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *ctx.tls), ctx)->run();
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), ctx)->run();
  }
}

}  // namespace quor::signaldev::detail
