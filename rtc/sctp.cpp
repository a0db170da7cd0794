/*
 * Runs one SCTP association per object on usrsctp, with packets carried by callbacks instead of a
 * network socket. Incoming packets enter through handlePacket; usrsctp then signals an upcall,
 * which posts onEvents to the loop, where messages and notifications are read and passed to the
 * callbacks. Outgoing packets come back through the output callback, are queued, and leave from
 * flushOut. usrsctp knows an association by a numeric id, looked up in a shared registry, so a
 * late callback or posted task for a closed one finds nothing.
 */
#include "rtc/sctp.h"

#if __has_include(<arpa/inet.h>)
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/gofmt.h"
#include "common/log.h"

namespace quor::rtc {
namespace {

// Streams each way; browsers open channels on low ids and can ask for more.
constexpr uint16_t kStreams = 1024;
// Socket buffers: room for a few of the largest messages in flight.
constexpr int kBufferBytes = 1 << 20;
// Retransmission timing for the short, mostly clean paths of a remote session
// (usrsctp's defaults of 1 s minimum and 3 s initial suit the open Internet of old).
constexpr uint32_t kRtoMinMs = 200;
constexpr uint32_t kRtoInitialMs = 1000;
constexpr uint32_t kRtoMaxMs = 10000;
// The biggest piece one read takes; larger messages arrive in several.
constexpr size_t kReadBuffer = 1 << 18;

// Live associations by the id registered with usrsctp as their connection address.
//
// Lock order, outermost first: an association's sockMu_, then usrsctp's own locks, then
// registryMu, then an association's outMu_. usrsctp may call `output` synchronously from
// inside a call made under sockMu_ (a send, a close that aborts), and `output` takes
// registryMu and then outMu_; so no code may take sockMu_ while holding registryMu or
// outMu_, and nothing is called into usrsctp under either of those two. The packets
// `output` queues are sent later on the loop thread with no lock held (flushOut).
std::mutex registryMu;
std::unordered_map<uintptr_t, SctpAssociation*> registry;
// Ids start at 1, so the address given to usrsctp is not null, and they count up instead of being
// reused, so a stale id does not reach a newer association.
std::atomic<uintptr_t> nextId{1};

// The pointer field carries the id as a plain number; it is never dereferenced here, just cast
// back for the registry lookup.
sockaddr_conn connAddress(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

template <class T>
int setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

}  // namespace

// The C side: usrsctp's output callback and upcall, both of which may run on usrsctp's
// own thread.
struct SctpAssociation::Glue {
  // usrsctp owns the buffer, so the packet is copied before returning. A packet for an id no
  // longer registered is dropped and still reported as sent.
  static int output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    std::lock_guard lk(registryMu);  // the association cannot go while it is held
    auto it = registry.find(reinterpret_cast<uintptr_t>(addr));
    if (it == registry.end()) return 0;
    SctpAssociation* a = it->second;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::lock_guard out(a->outMu_);
    a->out_.emplace_back(bytes, bytes + length);
    // One posted flush serves every packet queued until it runs. The flag is read and set under
    // outMu_, the lock flushOut holds when it clears it.
    if (!a->flushPosted_) {
      a->flushPosted_ = true;
      uintptr_t id = a->id_;
      a->loop_->post([id] {
        if (SctpAssociation* s = onLoop(id)) s->flushOut();
      });
    }
    return 0;
  }

  static void upcall(struct socket*, void* arg, int) {
    std::lock_guard lk(registryMu);
    auto it = registry.find(reinterpret_cast<uintptr_t>(arg));
    // A burst of upcalls collapses into one posted task: the others see the flag already set and
    // return. onEvents clears it again.
    if (it == registry.end() || it->second->eventsPosted_.exchange(true)) return;
    // The id is copied because the iterator must not be used once registryMu is released. The task
    // looks the association up afresh and does nothing if it has gone.
    uintptr_t id = it->first;
    it->second->loop_->post([id] {
      if (SctpAssociation* s = onLoop(id)) s->onEvents();
    });
  }

  // On the loop thread, where associations are destroyed: what is found stays valid
  // for the rest of the task.
  static SctpAssociation* onLoop(uintptr_t id) {
    std::lock_guard lk(registryMu);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
  }

  // usrsctp is initialised once for the process, before the first socket. The timing values are
  // defaults that new sockets take over, so they have to be set before any socket is created.
  static void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
      usrsctp_init(0, output, nullptr);
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
      usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
      usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
      usrsctp_sysctl_set_sctp_init_rto_max_default(kRtoMaxMs);
    });
  }
};

// Builds a bound, non-blocking socket but does not start the handshake; connect does that. On
// failure after the object exists, its destructor runs close, which undoes whatever was set up so
// far.
Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(std::shared_ptr<EventLoop> loop, uint16_t localPort,
                                                                 uint16_t remotePort, size_t maxMessageSize,
                                                                 Callbacks callbacks) {
  Glue::initOnce();
  std::unique_ptr<SctpAssociation> a(new SctpAssociation());
  a->loop_ = std::move(loop);
  a->cb_ = std::move(callbacks);
  a->remotePort_ = remotePort;
  a->maxMessageSize_ = maxMessageSize;
  a->id_ = nextId.fetch_add(1);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return failf("sctp: socket: %s", Error::errnoText(errno));
  a->sock_ = s;
  {
    std::lock_guard lk(registryMu);
    // The id has to be in the registry before usrsctp can call back with it, or its packets and
    // events would be dropped.
    registry[a->id_] = a.get();
  }
  usrsctp_register_address(reinterpret_cast<void*>(a->id_));
  usrsctp_set_upcall(s, Glue::upcall, reinterpret_cast<void*>(a->id_));
  usrsctp_set_non_blocking(s, 1);

  linger lg{1, 0};  // closing aborts at once
  // The association does not exist yet, so options are set for the future one the socket will
  // form.
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ};
  sctp_initmsg init{kStreams, kStreams, 0, 0};
  int on = 1;
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // Path MTU discovery is turned off and the fixed kSctpPathMtu is used as the packet size limit
  // instead.
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kSctpPathMtu;
  // The chain stops at the first failure, and the event loop below then makes no further calls, so
  // errno still belongs to the option that failed.
  bool ok = setOption(s, SOL_SOCKET, SO_LINGER, lg) == 0 &&
            setOption(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) == 0 &&
            setOption(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) == 0 && setOption(s, IPPROTO_SCTP, SCTP_NODELAY, on) == 0 &&
            setOption(s, IPPROTO_SCTP, SCTP_INITMSG, init) == 0 &&
            setOption(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path) == 0 &&
            setOption(s, SOL_SOCKET, SO_SNDBUF, kBufferBytes) == 0 && setOption(s, SOL_SOCKET, SO_RCVBUF, kBufferBytes) == 0;
  // usrsctp delivers no notifications unless they are subscribed to. Connection state, stream
  // resets and the sender-dry signal all reach onNotification this way.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SEND_FAILED_EVENT,
                        SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{SCTP_FUTURE_ASSOC, type, 1};
    ok = ok && setOption(s, IPPROTO_SCTP, SCTP_EVENT, ev) == 0;
  }
  if (!ok) return failf("sctp: socket options: %s", Error::errnoText(errno));
  sockaddr_conn local = connAddress(a->id_, localPort);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return failf("sctp: bind: %s", Error::errnoText(errno));
  }
  return a;
}

SctpAssociation::~SctpAssociation() { close(); }

// The socket is non-blocking, so EINPROGRESS is the normal outcome. Success means the handshake
// has begun; onConnected reports its completion.
Result<void> SctpAssociation::connect() {
  std::lock_guard lk(sockMu_);
  if (!sock_) return fail("sctp: closed");
  sockaddr_conn remote = connAddress(id_, remotePort_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return failf("sctp: connect: %s", Error::errnoText(errno));
  }
  return {};
}

void SctpAssociation::handlePacket(std::span<const uint8_t> packet) {
  if (!sock_ || packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

// Queues one whole message. True means usrsctp took it; false means its buffer is full, nothing
// was taken, and the caller should try again after onWritable.
Result<bool> SctpAssociation::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const Reliability& r) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  // usrsctp passes the protocol id through without swapping bytes, so it is converted here and
  // back again in readAll.
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (r.unordered ? SCTP_UNORDERED : 0);
  if (r.kind != Reliability::Kind::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    // The value's meaning depends on the kind: 3 under Retransmits gives up after 3
    // retransmissions, while under the other limited kind it is a lifetime of 3 milliseconds.
    spa.sendv_prinfo.pr_policy = r.kind == Reliability::Kind::Retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = r.value;
  }
  std::lock_guard lk(sockMu_);
  if (!sock_ || !connected_) return fail("sctp: not connected");
  ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return true;
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    // Remembers that a caller was refused. Whichever comes first, a write event or the sender-dry
    // notification, clears the flag and calls onWritable once.
    wantWritable_ = true;
    return false;
  }
  return failf("sctp: send: %s", Error::errnoText(errno));
}

// The request is remembered before it is tried, so one made before the connection is up, or while
// another reset is running, goes out later. Asking twice for a stream adds no second entry.
void SctpAssociation::resetStream(uint16_t stream) {
  pendingResets_.insert(stream);
  retryResets();
}

void SctpAssociation::retryResets() {
  std::lock_guard lk(sockMu_);
  if (!sock_ || !connected_) return;
  for (auto it = pendingResets_.begin(); it != pendingResets_.end();) {
    // The option structure ends in a variable-length stream list, so the buffer adds room for the
    // one id sent per request.
    std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = *it;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(buf.size())) != 0) {
      return;  // one is in progress; the next reset event retries
    }
    // An id leaves the set once usrsctp accepts the request; if the reset later fails,
    // onNotification puts it back.
    it = pendingResets_.erase(it);
  }
}

void SctpAssociation::requestHeartbeat() {
  std::lock_guard lk(sockMu_);
  if (!sock_ || !connected_) return;
  sctp_paddrparams p{};
  sockaddr_conn remote = connAddress(id_, remotePort_);
  std::memcpy(&p.spp_address, &remote, sizeof remote);
  p.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // Asks for a heartbeat now instead of at the next interval. The call's result is ignored, so a
  // refused request passes silently.
  p.spp_flags = SPP_HB_DEMAND;
  setOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p);
}

// Ends the association without calling onClosed. The socket is closed while the id is still
// registered, so the ABORT it triggers can be queued by the output callback; unregistering first
// would lose it.
void SctpAssociation::close() {
  {
    std::lock_guard lk(sockMu_);
    if (sock_) usrsctp_close(sock_);  // with linger 0: an ABORT goes out through `output`
    sock_ = nullptr;
    connected_ = false;
  }
  bool wasRegistered = false;
  {
    std::lock_guard lk(registryMu);
    wasRegistered = registry.erase(id_) > 0;
  }
  // A second call, such as the destructor's after an explicit close, stops here.
  if (!wasRegistered) return;
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  // Sent directly, because a flush task already posted will no longer find this id.
  flushOut();
  ended_ = true;
}

// Sends queued packets in order. Each batch is swapped out under the lock and sent without it, so
// the send callback may lead to new output without deadlock; the loop then picks that up.
void SctpAssociation::flushOut() {
  for (;;) {
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard lk(outMu_);
      if (out_.empty()) {
        // Clearing the flag under the same lock as the empty check means a packet is either seen
        // by this loop or causes a new post.
        flushPosted_ = false;
        return;
      }
      batch.swap(out_);
    }
    for (const auto& p : batch) {
      if (cb_.send) cb_.send(p);
    }
  }
}

void SctpAssociation::onEvents() {
  // Cleared before the events are read, so an upcall arriving during the work below posts another
  // task instead of being lost.
  eventsPosted_ = false;
  int events = 0;
  {
    std::lock_guard lk(sockMu_);
    if (!sock_) return;
    events = usrsctp_get_events(sock_);
  }
  if (events & SCTP_EVENT_READ) readAll();
  // Checked after reading, since readAll may have just seen the association come up or end.
  if ((events & SCTP_EVENT_WRITE) && connected_ && wantWritable_.exchange(false)) {
    if (cb_.onWritable) cb_.onWritable();
  }
}

// Reads until the socket would block, because one posted task may stand for several upcalls. The
// lock covers just the receive call, so callbacks can call send or close; the socket is therefore
// checked again on each pass.
void SctpAssociation::readAll() {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    {
      std::lock_guard lk(sockMu_);
      if (!sock_) return;
      n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info, &infoLen,
                        &infoType, &flags);
    }
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) ended();
      return;
    }
    if (n == 0) {  // the association has ended
      ended();
      return;
    }
    std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(n));
    // Notifications arrive in the same read stream as messages and are told apart by this flag.
    if (flags & MSG_NOTIFICATION) {
      onNotification(piece);
    } else if (infoType == SCTP_RECVV_RCVINFO) {
      deliver(info.rcv_sid, ntohl(info.rcv_ppid), piece, (flags & MSG_EOR) != 0);
    }
    if (ended_) return;
  }
}

// Joins the pieces of a message per stream and passes it on at its end. With a limit of 100,
// pieces of 60 and 50 bytes reach 110, so the message is logged and dropped; exactly 100 is
// accepted.
void SctpAssociation::deliver(uint16_t stream, uint32_t ppid, std::span<const uint8_t> piece, bool end) {
  Partial& p = partial_[stream];
  if (p.data.empty() && !p.dropping) p.ppid = ppid;
  if (!p.dropping && p.data.size() + piece.size() > maxMessageSize_) {
    logPrintf("sctp: a message on stream %d exceeds %d bytes; dropped", stream, maxMessageSize_);
    // The entry stays in dropping state until the message's last piece, so the remaining pieces
    // are swallowed and not mistaken for a new message.
    p.dropping = true;
    p.data.clear();
  }
  if (!p.dropping) p.data.insert(p.data.end(), piece.begin(), piece.end());
  if (!end) return;
  Message m{stream, p.ppid, std::move(p.data)};
  // Copied out because erasing the entry invalidates p. Erasing before the callback also leaves
  // the stream ready for its next message.
  bool drop = p.dropping;
  partial_.erase(stream);
  if (!drop && cb_.onMessage) cb_.onMessage(std::move(m));
}

void SctpAssociation::onNotification(std::span<const uint8_t> data) {
  union sctp_notification n;
  if (data.size() < sizeof n.sn_header) return;
  // The bytes are copied into a zeroed union, which gives proper alignment and makes fields beyond
  // a short notification read as 0.
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        // The exchange keeps a repeated COMM_UP on a live connection from calling onConnected
        // again. Resets asked for before the connection was up go out next.
        if (!connected_.exchange(true) && cb_.onConnected) cb_.onConnected();
        retryResets();
      } else if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        ended();
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      ended();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n.sn_strreset_event;
      size_t count = (std::min<size_t>(ev.strreset_length, data.size()) - sizeof ev) / sizeof(uint16_t);
      std::vector<uint16_t> streams(count);
      // The stream ids follow the fixed structure, so they are taken from the received bytes and
      // not from the union copy.
      std::memcpy(streams.data(), data.data() + sizeof ev, count * sizeof(uint16_t));
      bool failed = ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      for (uint16_t s : streams) {
        // A refused reset goes back in the set and is tried again by the retryResets call after
        // the loop.
        if (failed) pendingResets_.insert(s);
        else if ((ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && cb_.onIncomingReset) cb_.onIncomingReset(s);
        else if ((ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) && cb_.onOutgoingReset) cb_.onOutgoingReset(s);
        // A callback may have closed the association, in which case the remaining ids are no
        // longer reported.
        if (ended_) return;
      }
      retryResets();
      break;
    }
    // Fires when usrsctp has nothing left to send or have acknowledged, so a sender refused
    // earlier is woken here too.
    case SCTP_SENDER_DRY_EVENT:
      if (wantWritable_.exchange(false) && cb_.onWritable) cb_.onWritable();
      break;
    default:
      break;
  }
}

// Several signals can report the same end, so just the first one calls onClosed. The flags are set
// before the callback, and the socket itself stays open until close.
void SctpAssociation::ended() {
  if (ended_) return;
  ended_ = true;
  connected_ = false;
  if (cb_.onClosed) cb_.onClosed();
}

}  // namespace quor::rtc
