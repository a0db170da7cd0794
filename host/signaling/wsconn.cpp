/*
 * Gives callers a blocking WebSocket client on top of asynchronous Boost.Beast streams. Each
 * connection owns an io_context and one thread that runs it; the public methods post their work
 * there and, except for close, wait on a future for the result. Transport hides whether the stream
 * is plain or TLS. Since the stream, the timers and the flags are touched on that one thread once
 * dialing starts, they need no lock, and only the close code is shared under a mutex. Closing the
 * socket is how timeouts, close and the destructor end an operation under way.
 */
#include "host/signaling/wsconn.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/url.h"
#include "common/sync.h"

namespace quor {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// What the dial needs from the address.
struct DialTarget {
  bool tls = false;
  std::string hostname;    // without port or brackets
  std::string port;        // digits
  std::string hostHeader;  // host and port as written in the address
  std::string target;      // path and query
};

// Splits the address into what each later step needs. A wss address with path /s, query x=1 and no
// port gives TLS, port 443 and the target /s?x=1; the same with ws gives port 80.
Result<DialTarget> dialTarget(std::string_view url) {
  auto u = parseUrl(url);
  if (!u) return fail(u.error());
  DialTarget t;
  if (u->scheme == "wss") t.tls = true;
  else if (u->scheme != "ws") return failf("unsupported scheme %q (want ws or wss)", u->scheme);
  // The resolver and the certificate check need the bare name, while the Host header below keeps
  // the port and brackets as written.
  t.hostname = u->hostname();
  if (t.hostname.empty()) return fail("the address names no host");
  t.port = u->port().empty() ? (t.tls ? "443" : "80") : u->port();
  t.hostHeader = u->host;
  // An HTTP request line needs a path, so an empty one becomes "/".
  t.target = u->path.empty() ? "/" : u->path;
  if (u->rawQuery) t.target += "?" + *u->rawQuery;
  return t;
}

// An error text in the style of the rest of the log: lower-case start.
std::string ecText(const ErrorCode& ec) {
  std::string s = ec.message();
  // A second capital marks an abbreviation and leaves the text alone: "Connection refused" is
  // lowered, "SSL error" is not.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

using DialDone = std::function<void(std::expected<void, WsDialError>)>;
using IoDone = std::function<void(ErrorCode)>;

// The WebSocket stream of one connection, plain or over TLS, driven on the I/O thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void dial(const DialTarget& t, const WsDialOptions& o, DialDone done) = 0;
  virtual void read(beast::flat_buffer& buf, IoDone done) = 0;
  // The message read last was a text message.
  virtual bool gotText() const = 0;
  virtual void write(std::shared_ptr<const std::string> text, IoDone done) = 0;
  // Makes the operations under way complete with an error; their handlers still run and report the
  // result.
  virtual void closeNow() = 0;
  virtual websocket::close_reason reason() const = 0;
};

template <class WS>
class WsTransport final : public Transport {
 public:
  // The TLS stream takes the TLS context as well.
  template <class... Extra>
  explicit WsTransport(net::io_context& ioc, Extra&... extra) : resolver_(ioc), ws_(ioc, extra...) {}

  // Starts a chain in which each step begins the next from its handler: resolve, connect, secure,
  // upgrade. Any failure leaves the chain through finish. The target and options are copied into
  // members because the handlers run after this call has returned.
  void dial(const DialTarget& t, const WsDialOptions& o, DialDone done) override {
    target_ = t;
    opts_ = o;
    done_ = std::move(done);
    resolver_.async_resolve(t.hostname, t.port, [this](ErrorCode ec, tcp::resolver::results_type found) {
      if (ec) return finish(failf("resolve %s: %s", target_.hostname, ecText(ec)));
      net::async_connect(socket(), found, [this](ErrorCode ec2, const tcp::endpoint&) {
        if (ec2) return finish(failf("connect %s: %s", target_.hostHeader, ecText(ec2)));
        secure();
      });
    });
  }

  void read(beast::flat_buffer& buf, IoDone done) override {
    ws_.async_read(buf, [done = std::move(done)](ErrorCode ec, size_t) { done(ec); });
  }
  bool gotText() const override { return ws_.got_text(); }

  void write(std::shared_ptr<const std::string> text, IoDone done) override {
    ws_.text(true);
    // The buffer merely points at the string, so the handler holds a reference to keep the bytes
    // alive until the write is done.
    ws_.async_write(net::buffer(*text), [text, done = std::move(done)](ErrorCode ec, size_t) { done(ec); });
  }

  void closeNow() override {
    ErrorCode ignored;
    // A dial may still be resolving, with no open socket to close, so the resolver is cancelled as
    // well.
    resolver_.cancel();
    socket().close(ignored);
  }

  websocket::close_reason reason() const override { return ws_.reason(); }

 private:
  // Lets secure leave its TLS branch out at compile time; for a plain stream the next layer is a
  // TCP socket, and that code would not compile.
  static constexpr bool kTls = !std::is_same_v<WS, websocket::stream<tcp::socket>>;

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Taking the callback out before calling it means a dial reports at most once, and whatever the
  // callback holds is released afterwards.
  void finish(std::expected<void, WsDialError> r) {
    DialDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(r));
  }
  // The 0 stands for no HTTP status; upgrade puts the real one there when the server answers but
  // declines.
  static std::unexpected<WsDialError> failf(std::string_view format, const auto&... args) {
    return std::unexpected(WsDialError{errorf(format, args...), 0});
  }

  // The TLS handshake, checking the certificate against the trusted roots and the name
  // (or address) the connection was made to.
  void secure() {
    if constexpr (kTls) {
      SSL* s = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      ErrorCode ec;
      net::ip::make_address(target_.hostname, ec);
      // Parsing serves only to tell a name from an IP address: a parse error means a name. The two
      // are matched against different entries of a certificate, and the server name indication is
      // sent for names alone.
      bool named = !!ec;
      int ok = named ? X509_VERIFY_PARAM_set1_host(param, target_.hostname.c_str(), 0)
                     : X509_VERIFY_PARAM_set1_ip_asc(param, target_.hostname.c_str());
      // Going on without the expected name set would accept a valid certificate issued for some
      // other host, so the dial ends here.
      if (ok != 1) return finish(failf("tls: cannot check the name %s", target_.hostname));
      // The server name indication (what SSL_set_tlsext_host_name does, without its cast).
      if (named) SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, target_.hostname.data());
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](ErrorCode ec2) {
        if (ec2) return finish(failf("tls handshake with %s: %s", target_.hostHeader, ecText(ec2)));
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  // The stream's options are set before the handshake, because compression is negotiated in it and
  // the request is decorated as it is built.
  void upgrade() {
    // A message larger than this makes the read fail instead of growing the buffer without limit.
    ws_.read_message_max(opts_.readLimit);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    websocket::stream_base::timeout none{};
    // The stream's own time limits are off: the dial timer in WsConn::dial covers the handshake,
    // and writeText has its own deadline. An open connection may therefore stay quiet for any time
    // without being dropped from this side.
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // The response is a member because the operation fills it in after upgrade has returned. If
    // the server declines, for example with 403, that status and its reason go back to the caller.
    ws_.async_handshake(response_, target_.hostHeader, target_.target, [this](ErrorCode ec) {
      if (!ec) return finish({});
      if (ec == websocket::error::upgrade_declined) {
        return finish(std::unexpected(WsDialError{
            errorf("the server refused the upgrade: %s", std::string(response_.reason())), static_cast<int>(response_.result_int())}));
      }
      finish(failf("websocket handshake: %s", ecText(ec)));
    });
  }

  tcp::resolver resolver_;
  WS ws_;
  DialTarget target_;
  WsDialOptions opts_;
  DialDone done_;
  websocket::response_type response_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

}  // namespace

struct WsConn::Impl {
  net::io_context ioc{1};
  // Keeps run from returning while no operation is pending, such as between two reads; the
  // destructor gives it up.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<ssl::context> tls;
  // Declared after the io_context and the TLS context it uses, so it is destroyed before them.
  std::unique_ptr<Transport> transport;
  net::steady_timer dialTimer{ioc};
  net::steady_timer writeTimer{ioc};
  beast::flat_buffer readBuf;
  // I/O thread only: whether an operation is under way and its timer fired for it.
  bool dialing = false, dialTimedOut = false;
  bool writing = false, writeTimedOut = false;
  uint64_t writeSeq = 0;  // tells a stale write timer from the current one
  std::atomic<bool> closed{false};
  // The code is set on the I/O thread and read by closeCode on a caller's thread.
  mutable std::mutex codeLock;
  std::optional<uint16_t> code;
  std::thread io;

  Impl() {
    io = std::thread([this] {
      nameThisThread("signal io");
      try {
        ioc.run();
      } catch (const std::exception& e) {
        logPrintf("signal connection: %v", e.what());
      }
    });
  }
  // The order matters: shut makes pending operations finish, dropping the guard lets run return,
  // and join waits for both. Without the first two, join would wait forever on an idle connection.
  // As a thread cannot join itself, the last reference must not be released on the I/O thread.
  ~Impl() {
    net::post(ioc, [this] { shut(); });
    work.reset();
    io.join();
  }
  // I/O thread: closes the socket and stops the timers.
  void shut() {
    // Set first, so that handlers ended by this report a closed connection rather than a raw
    // socket error. shut may run more than once, for example from close and then the destructor;
    // repeating it has no further effect.
    closed = true;
    dialTimer.cancel();
    writeTimer.cancel();
    if (transport) transport->closeNow();
  }
};

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

// Blocks the caller until the WebSocket is open or the dial has failed. On each failure the Impl
// goes out of scope here, which stops and joins its thread before the error is returned.
std::expected<std::shared_ptr<WsConn>, WsDialError> WsConn::dial(std::string_view url, const WsDialOptions& opts) {
  auto target = dialTarget(url);
  if (!target) return std::unexpected(WsDialError{target.error(), 0});
  auto impl = std::make_unique<Impl>();
  if (target->tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
    impl->tls->set_verify_mode(ssl::verify_peer);
    ErrorCode ec;
    impl->tls->set_default_verify_paths(ec);
    if (!opts.caFile.empty()) {
      // The given file adds its roots to the default ones and does not replace them. A file that
      // cannot be loaded fails the dial before any connection is made.
      impl->tls->load_verify_file(opts.caFile, ec);
      if (ec) return std::unexpected(WsDialError{errorf("load %s: %s", opts.caFile, ecText(ec)), 0});
    }
    impl->transport = std::make_unique<WsTransport<TlsWs>>(impl->ioc, *impl->tls);
  } else {
    impl->transport = std::make_unique<WsTransport<PlainWs>>(impl->ioc);
  }

  // The promise is shared because the callbacks are std::function objects, which must be copyable,
  // and a promise is not.
  auto result = std::make_shared<std::promise<std::expected<void, WsDialError>>>();
  auto fut = result->get_future();
  Impl* im = impl.get();
  net::post(im->ioc, [im, result, timeout = opts.handshakeTimeout, opts, t = *target] {
    im->dialing = true;
    im->dialTimer.expires_after(timeout);
    im->dialTimer.async_wait([im](ErrorCode ec) {
      // An error means the timer was cancelled. The flag catches the other case, where the dial
      // ended while this handler was already queued.
      if (ec || !im->dialing) return;
      im->dialTimedOut = true;
      im->transport->closeNow();
    });
    im->transport->dial(t, opts, [im, result, timeout](std::expected<void, WsDialError> r) {
      im->dialing = false;
      im->dialTimer.cancel();
      // Closing the socket on timeout surfaces as some resolve, connect or handshake error; the
      // flag replaces it with the real cause.
      if (!r && im->dialTimedOut) r = std::unexpected(WsDialError{errorf("no answer within %v", timeout), 0});
      result->set_value(std::move(r));
    });
  });
  auto r = fut.get();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_shared<WsConn>(std::move(impl));
}

namespace {

// Reads on the I/O thread until a text message arrives: the server speaks text, and a
// binary message neither reaches the parser nor counts as hearing from the server.
void readText(WsConn::Impl* im, std::shared_ptr<std::promise<Result<std::string>>> result) {
  if (im->closed) return result->set_value(fail("use of a closed connection"));
  im->transport->read(im->readBuf, [im, result](ErrorCode ec) {
      // The server's close frame is the one ending that leaves a code for closeCode. The error
      // text carries the code as well, and the server's reason when it gave one.
      if (ec == websocket::error::closed) {
        auto why = im->transport->reason();
        {
          std::lock_guard lk(im->codeLock);
          im->code = why.code;
        }
        std::string text = gofmt("closed by the server with code %d", why.code);
        if (!why.reason.empty()) text += ": " + std::string(why.reason.c_str());
        return result->set_value(fail(text));
      }
      if (ec) return result->set_value(fail(im->closed ? "use of a closed connection" : ecText(ec)));
      std::string msg = beast::buffers_to_string(im->readBuf.data());
      // The buffer is emptied before the type is checked, so a skipped binary message goes too;
      // otherwise the next message would be appended to the old bytes.
      im->readBuf.consume(im->readBuf.size());
      if (!im->transport->gotText()) return readText(im, result);
      result->set_value(std::move(msg));
    });
}

}  // namespace

// Waits with no time limit for a text message, an error or a close from either side. One read at a
// time is the rule, since the stream allows no second one and the buffer is shared; a write may
// run alongside it.
Result<std::string> WsConn::read() {
  auto result = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = result->get_future();
  Impl* im = impl_.get();
  net::post(im->ioc, [im, result] { readText(im, result); });
  return fut.get();
}

// Blocks until the text is sent, the deadline passes or the connection fails. Calls must not
// overlap: the stream permits one write at a time, and the timer and flags serve a single one.
Result<void> WsConn::writeText(std::string_view text, Duration deadline) {
  auto result = std::make_shared<std::promise<Result<void>>>();
  auto fut = result->get_future();
  Impl* im = impl_.get();
  auto owned = std::make_shared<const std::string>(text);
  net::post(im->ioc, [im, result, owned, deadline] {
    if (im->closed) return result->set_value(fail("use of a closed connection"));
    im->writing = true;
    im->writeTimedOut = false;
    uint64_t seq = ++im->writeSeq;
    im->writeTimer.expires_after(deadline);
    im->writeTimer.async_wait([im, seq](ErrorCode ec) {
      // The timer of write 7 may have expired, with its handler queued, just as that write
      // finished and write 8 began. The writing flag is then true again, and only the differing
      // number keeps the old handler from closing the connection under write 8.
      if (ec || !im->writing || seq != im->writeSeq) return;
      im->writeTimedOut = true;
      // A message may have been sent in part, and nothing could follow it on the stream, so a
      // missed deadline ends the whole connection.
      im->shut();
    });
    im->transport->write(owned, [im, result, deadline](ErrorCode ec) {
      im->writing = false;
      im->writeTimer.cancel();
      if (!ec) return result->set_value({});
      // Tested before closed, because shut has set that too and would hide the timeout.
      if (im->writeTimedOut) return result->set_value(failf("not sent within %v", deadline));
      result->set_value(fail(im->closed ? "use of a closed connection" : ecText(ec)));
    });
  });
  return fut.get();
}

// Returns without waiting. The socket is closed with no WebSocket close handshake, and a read or
// write blocked in another thread then returns an error.
void WsConn::close() {
  Impl* im = impl_.get();
  net::post(im->ioc, [im] { im->shut(); });
}

// Empty until a read has met the server's close frame; a local close or a broken connection leaves
// it empty.
std::optional<uint16_t> WsConn::closeCode() const {
  std::lock_guard lk(impl_->codeLock);
  return impl_->code;
}

}  // namespace quor
