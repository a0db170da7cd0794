// WebSocket connections: the admission of an upgrade request, then one session per
// connection that reads messages (dropping oversized ones without closing), hands them
// to the rooms, and writes queued text in order.
#include <deque>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace websocket = beast::websocket;

namespace {

// Admits a WebSocket upgrade as host or phone, then runs a session that joins a room, passes its
// text messages on and writes queued messages one at a time. Admission yields either a Joiner or
// the HTTP refusal to send back. A session keeps one read pending until an error ends it, while
// writes start from the queue and each completion starts the next. The pending handlers hold the
// session alive. Its fields are not locked, so its calls and handlers must not run at the same
// time.
constexpr size_t kMaxRoomName = 128;     // device ids are short
constexpr size_t kMaxPhoneId = 64;       // a phone's own identity
constexpr size_t kMaxDisplayName = 256;  // names shown at the PC are clipped to 40 bytes anyway
constexpr size_t kReadChunk = 64 * 1024;
constexpr uint16_t kCloseTooSlow = 1008;  // policy violation: the peer does not read
constexpr const char* kServerName = "quor-signal-dev";

// The unsigned char matters: bytes from 0x80 up, as in UTF-8 names, pass instead of comparing as
// negative. Empty text passes too.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool validPhoneId(std::string_view s) {
  if (s.empty() || s.size() > kMaxPhoneId) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string get(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

Response refuse(const Request& req, http::status status, std::string text) {
  Response res = textResponse(req, status, std::move(text) + "\n");
  res.keep_alive(false);
  return res;
}

std::variant<Joiner, Response> admitHost(const Request& req, Shared& shared,
                                         const std::map<std::string, std::string>& q) {
  {
    // Recorded before any check, so refused attempts show up as well. The block ends the lock
    // before tokenKind takes the same mutex.
    std::lock_guard lk(shared.m);
    shared.hostTargets.emplace_back(req.target().data(), req.target().size());
    shared.cv.notify_all();
  }
  if (int status = shared.refuseHosts; status != 0) {
    return refuse(req, static_cast<http::status>(status), "refused");
  }
  std::string token = bearerToken(req);
  // The header wins over the query here; for phones the query's secret comes first.
  if (token.empty()) token = get(q, "token");
  if (shared.tokenKind(token) != Shared::TokenKind::Host) {
    return refuse(req, http::status::unauthorized, "unauthorized");
  }
  Joiner j{Role::Host, get(q, "device"), get(q, "name"), {}, false, {}};
  if (j.name.size() > kMaxDisplayName || !printable(j.name)) {
    return refuse(req, http::status::bad_request, "bad name");
  }
  return j;
}

std::variant<Joiner, Response> admitPhone(const Request& req, Shared& shared,
                                          const std::map<std::string, std::string>& q) {
  // Without a configured secret no phone could match, so it gets 403 here rather than 401.
  if (shared.opts.phoneSecret.empty()) {
    return refuse(req, http::status::forbidden, "this server takes no phones");
  }
  std::string secret = get(q, "secret");
  if (secret.empty()) secret = bearerToken(req);
  if (!shared.phoneSecretMatches(secret)) return refuse(req, http::status::unauthorized, "unauthorized");
  std::string view = get(q, "view");
  Joiner j{Role::Phone, get(q, "device"), {}, get(q, "who"), view == "1" || view == "true", get(q, "id")};
  if (j.who.size() > kMaxDisplayName || !printable(j.who)) {
    return refuse(req, http::status::bad_request, "bad who");
  }
  // A missing id is accepted, but "id=" is present and empty, so validPhoneId refuses it.
  if (q.contains("id") && !validPhoneId(j.id)) return refuse(req, http::status::bad_request, "bad id");
  return j;
}

}  // namespace

std::variant<Joiner, Response> admitWs(const Request& req, Shared& shared) {
  auto q = parseQuery(splitTarget(std::string_view(req.target().data(), req.target().size())).second);
  std::string role = get(q, "role");
  std::variant<Joiner, Response> out;
  if (role == "host") out = admitHost(req, shared, q);
  else if (role == "phone") out = admitPhone(req, shared, q);
  else return refuse(req, http::status::bad_request, "role must be host or phone");
  // The device is checked after the role's own checks, so a bad token is answered with 401 even
  // when the device is bad too.
  if (auto* j = std::get_if<Joiner>(&out)) {
    if (j->device.empty() || j->device.size() > kMaxRoomName || !printable(j->device)) {
      return refuse(req, http::status::bad_request, "bad device");
    }
  }
  return out;
}

namespace {

template <class Stream>
class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Joiner who, Context& ctx)
      : ws_(std::move(stream)), who_(std::move(who)), ctx_(ctx) {}

  void start(Request req) {
    req_ = std::move(req);
    // The websocket stream keeps its own timeouts, and the TCP stream's timer must not run beside
    // them.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = kWsIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    // Going over this limit fails the read and ends the session, while going over kMaxMessage only
    // drops the message in onRead.
    ws_.read_message_max(kHardMessageMax);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void sendText(std::string text) override { queue(std::move(text), false); }
  void sendBinary(std::string bytes) override { queue(std::move(bytes), true); }

  // Takes a message for sending; once the session has ended or a close is requested it is
  // discarded. queuedBytes_ includes the message now being written.
  void queue(std::string text, bool binary) {
    if (ended_ || closeReason_) return;
    queuedBytes_ += text.size();
    out_.push_back(std::move(text));
    outBinary_.push_back(binary);
    if (queuedBytes_ > kMaxQueuedBytes) {
      logPrintf("ws %s %q: does not read; closing it", roleName(), who_.device);
      // The front message stays while a write is using its memory. With three queued and one being
      // written, the last two go, and the close follows when the write completes.
      while (out_.size() > (writing_ ? 1u : 0u)) {
        queuedBytes_ -= out_.back().size();
        out_.pop_back();
        outBinary_.pop_back();
      }
      closeWith(kCloseTooSlow, "too slow");
      return;
    }
    if (!writing_) doWrite();
  }

  // Messages already queued go out before the close frame. Only the first reason counts, and
  // setting it stops queue from taking more.
  void closeWith(uint16_t code, std::string_view reason) override {
    if (ended_ || closeReason_) return;
    closeReason_.emplace();
    closeReason_->code = code;
    closeReason_->reason.assign(reason.data(), reason.size());
    if (!writing_) doWrite();
  }

 private:
  const char* roleName() const { return who_.role == Role::Host ? "host" : "phone"; }

  void onAccept(beast::error_code ec) {
    if (ec) {
      logPrintf("ws %s %q: handshake failed: %v", roleName(), who_.device, ec.message());
      // No room was joined and no read is started, so the session goes away once its last handler
      // is released.
      ended_ = true;
      return;
    }
    req_ = {};
    id_ = ctx_.rooms.join(who_, this->shared_from_this());
    joined_ = true;
    doRead();
  }

  void doRead() {
    ws_.async_read_some(buf_, kReadChunk, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (ec) return onEnd(ec);
    // Counts the bytes of the whole message, drained ones included, so a message once over the
    // limit stays over it until its last chunk.
    msgBytes_ += n;
    if (msgBytes_ > kMaxMessage) buf_.consume(buf_.size());  // drain it without keeping it
    if (ws_.is_message_done()) {
      if (msgBytes_ > kMaxMessage) {
        logPrintf("ws %s %q: dropped a message of %d bytes", roleName(), who_.device, msgBytes_);
      } else if (!ws_.got_text()) {
        logPrintf("ws %s %q: dropped a binary message", roleName(), who_.device);
      } else {
        deliver(beast::buffers_to_string(buf_.data()));
      }
      // Both the buffer and the count must be cleared, or the next message would begin with this
      // one's bytes.
      buf_.consume(buf_.size());
      msgBytes_ = 0;
    }
    doRead();
  }

  void deliver(std::string text) {
    if (who_.role == Role::Host) ctx_.rooms.fromHost(who_.device, this, std::move(text));
    else ctx_.rooms.fromPhone(who_.device, id_, text);
  }

  // Only the read side gets here. joined_ makes sure the room is left once, and only after a join.
  void onEnd(beast::error_code ec) {
    ended_ = true;
    if (!joined_) return;
    joined_ = false;
    ctx_.rooms.leave(who_.role, who_.device, this);
    if (ec == websocket::error::closed) {
      logPrintf("ws %s %s disconnected (close code %d)", roleName(), id_, ws_.reason().code);
    } else {
      logPrintf("ws %s %s disconnected: %v", roleName(), id_, ec.message());
    }
  }

  // Beast allows one write at a time, which writing_ enforces. The close starts only when the
  // queue is empty.
  void doWrite() {
    if (writing_ || ended_) return;
    if (out_.empty()) {
      if (closeReason_) doClose();
      return;
    }
    writing_ = true;
    ws_.text(!outBinary_.front());
    // The buffer points into out_.front(), so the message stays in the queue until onWrite. Adding
    // at the back of a deque does not move it.
    ws_.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    // The size must be subtracted before the pop, and both deques popped together to keep each
    // binary flag beside its message.
    queuedBytes_ -= out_.front().size();
    out_.pop_front();
    outBinary_.pop_front();
    if (ec) {  // the read side sees the end too and leaves the room
      out_.clear();
      outBinary_.clear();
      queuedBytes_ = 0;
      return;
    }
    doWrite();
  }

  void doClose() {
    writing_ = true;  // nothing more is written after the close frame
    // The read loop goes on during the close and reports the end through onEnd, so the room is not
    // left here.
    ws_.async_close(*closeReason_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec && ec != asio::error::operation_aborted) {
        logPrintf("ws %s %s: close: %v", self->roleName(), self->id_, ec.message());
      }
    });
  }

  websocket::stream<Stream> ws_;
  Joiner who_;
  // Held by reference, so the context must outlive every session.
  Context& ctx_;
  Request req_;
  std::string id_;
  bool joined_ = false;
  bool ended_ = false;
  beast::flat_buffer buf_;
  size_t msgBytes_ = 0;
  std::deque<std::string> out_;
  std::deque<bool> outBinary_;  // beside each queued message: sent as binary
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  // Once set, the session is closing: nothing new is queued, and doWrite closes when the queue
  // runs dry.
  std::optional<websocket::close_reason> closeReason_;
};

}  // namespace

// The session must be owned by a shared_ptr, since start calls shared_from_this; after the return
// its handlers keep it alive.
void startWs(beast::tcp_stream stream, Request req, Joiner who, Context& ctx) {
  std::make_shared<WsSession<beast::tcp_stream>>(std::move(stream), std::move(who), ctx)->start(std::move(req));
}

// The same session over TLS. start goes straight to the WebSocket handshake, so the TLS handshake
// must already be done.
void startWs(beast::ssl_stream<beast::tcp_stream> stream, Request req, Joiner who, Context& ctx) {
  using S = beast::ssl_stream<beast::tcp_stream>;
  std::make_shared<WsSession<S>>(std::move(stream), std::move(who), ctx)->start(std::move(req));
}

}  // namespace quor::signaldev::detail
