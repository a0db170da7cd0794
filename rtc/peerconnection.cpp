/*
 * Runs the answering side of a peer connection: an offer starts ICE, ICE carries DTLS, and the
 * DTLS keys bring up SRTP media and an SCTP association whose streams become data channels. Public
 * methods that touch these layers run on the loop thread and wait; callback setters and simple
 * getters only take mu. Outgoing datagrams pass transmit, the optional network hook and sendRaw;
 * incoming ones pass received, the hook and the demuxer. Callers go through setRemoteDescription,
 * createAnswer and setLocalDescription in that order, while candidates may arrive ahead of the
 * offer. Owner callbacks are copied under mu and called without it.
 */
#include "rtc/peerconnection.h"

#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"
#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/loop.h"
#include "rtc/mediasession.h"
#include "rtc/sctp.h"
#include "rtc/sdp.h"

namespace quor::rtc {
namespace {

// Our SCTP port, as browsers use it.
constexpr uint16_t kSctpPort = 5000;
// Candidates kept while their offer has not come: far more than a browser trickles.
constexpr size_t kMaxEarlyCandidates = 256;
// A peer that announces no max-message-size takes 64 KiB (RFC 8841).
constexpr uint64_t kDefaultRemoteMaxMessage = 65536;

uint64_t randomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // SDP wants it to fit a signed 64-bit number; smaller reads better
}

template <class F, class... A>
void call(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

}  // namespace

std::string_view toString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  // Reached only by a value outside the enum.
  return "closed";
}

// Everything below but the callbacks' storage and the few values read from other
// threads lives on the loop thread.
struct PeerConnection::Impl : DataChannel::Transport, std::enable_shared_from_this<Impl> {
  std::shared_ptr<EventLoop> loop;
  PeerConnectionConfig config;
  Certificate cert;
  std::mutex resolveMu;  // servers are resolved once, by the first offer's caller
  std::vector<ResolvedServer> servers;
  bool serversResolved = false;

  // Made by the first offer and dropped by shutdown(); applyOffer() tells a first offer from a
  // later one by whether it is set.
  std::unique_ptr<IceTransport> ice;
  std::mutex sendMu;  // senders on any thread reach the ICE transport under it
  // The same object as ice, or null. Other threads read this pointer under sendMu, which leaves
  // ice itself to the loop thread; it must be cleared before ice is closed.
  IceTransport* sendIce = nullptr;
  NetworkHook::Forward toWire;     // the network hook's way on, both made once
  NetworkHook::Forward toStack;
  std::unique_ptr<MediaSession> media;
  std::unique_ptr<DtlsTransport> dtls;
  std::mutex sctpMu;  // senders on other threads reach the association under it
  // The pointer changes only on the loop thread and under sctpMu, so the loop thread may read it
  // without the lock.
  std::unique_ptr<SctpAssociation> sctp;
  Demuxer demux;

  std::optional<SessionDescription> remote;
  size_t transportSection = 0;  // index of the offer's section that names the transport
  std::optional<Fingerprint> remoteFingerprint;
  uint16_t remoteSctpPort = 0;
  size_t sendLimit = 0;  // the smaller of the peer's and our message size limits
  // The text createAnswer() last returned, and the only one setLocalDescription() accepts.
  std::string answer;
  std::map<size_t, MediaAnswer> mediaAnswers;  // what the answer said of audio and video
  // Once set, new local candidates are reported to the owner one by one.
  bool localSet = false;
  // Set by restartIce() and used up by the next offer, because this side only answers.
  bool restartPending = false;
  uint64_t sessionId = randomSessionId();
  uint64_t sessionVersion = 1;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  std::vector<IceCandidate> early;  // candidates that came before the offer they belong to
  // Set once by shutdown() and not cleared. Posted tasks must check it, since the connection may
  // close before they run.
  bool closed = false;

  mutable std::mutex mu;  // the callbacks and what other threads read
  std::function<void(const IceCandidate&)> onCandidate;
  std::function<void()> onGathered;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
  PeerConnectionState state = PeerConnectionState::New;
  std::string peerFingerprint;
  std::vector<uint8_t> keying;
  uint16_t keyingProfile = 0;

  Impl(std::shared_ptr<EventLoop> l, PeerConnectionConfig c, Certificate crt)
      : loop(std::move(l)), config(std::move(c)), cert(std::move(crt)) {}

  // ---- negotiation ----
  Result<void> applyOffer(SessionDescription offer);
  Result<void> startTransport(const MediaSection& t);
  Result<void> renegotiate(const MediaSection& t);
  void addOfferedCandidates(const SessionDescription& offer);
  AnswerOptions answerOptions() const;
  Result<std::string> makeAnswer();
  std::string describeLocal() const;
  IceCandidate localCandidate(const std::string& line) const;

  // ---- transport events ----
  void onIceState(IceState s);
  void onDtlsConnected();
  void onDtlsFailed(const Error& e);
  void onSctpMessage(SctpAssociation::Message&& m);
  void onDcep(uint16_t stream, std::span<const uint8_t> data);
  void onSctpClosed();
  void peerClosed(std::string_view why);
  void update();
  void setState(PeerConnectionState s);
  void shutdown();

  // ---- datagrams ----
  void transmit(std::span<const uint8_t> d);
  void sendRaw(std::span<const uint8_t> d);
  void received(std::span<const uint8_t> d);
  void makeForwards();

  // ---- DataChannel::Transport ----
  Result<bool> sendMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                           const Reliability& r) override {
    return sctpSend(stream, ppid, data, r);
  }
  void resetStream(uint16_t stream) override {
    // The caller does not wait. The association may be gone by the time the task runs, so
    // everything is checked again there.
    loop->post([w = weak_from_this(), stream] {
      auto self = w.lock();
      if (self && self->sctp && !self->closed) self->sctp->resetStream(stream);
    });
  }
  Result<bool> sctpSend(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const Reliability& r);

  IceTransport::Callbacks iceCallbacks();
  DtlsTransport::Callbacks dtlsCallbacks();
  SctpAssociation::Callbacks sctpCallbacks();
};

// The association is made and dropped on the loop thread while channels send from any
// thread, so they reach it under its own lock.
Result<bool> PeerConnection::Impl::sctpSend(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                                            const Reliability& r) {
  std::lock_guard lk(sctpMu);
  // Null before DTLS has connected as well as after shutdown, and both give this error.
  if (!sctp) return fail("the connection is closed");
  return sctp->send(stream, ppid, data, r);
}

// These callbacks and the DTLS and SCTP ones capture a bare this. Impl owns the layers, and the
// task shutdown() posts keeps Impl alive until they are destroyed.
IceTransport::Callbacks PeerConnection::Impl::iceCallbacks() {
  IceTransport::Callbacks cb;
  cb.onCandidate = [this](const std::string& line) {
    if (!localSet) return;  // earlier ones are in the local description
    std::function<void(const IceCandidate&)> f;
    {
      std::lock_guard lk(mu);
      // Copied so that the call happens without mu; a callback that sets another callback or reads
      // the state would otherwise deadlock on it.
      f = onCandidate;
    }
    call(f, localCandidate(line));
  };
  cb.onGatheringDone = [this] {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = onGathered;
    }
    call(f);
  };
  cb.onState = [this](IceState s) { onIceState(s); };
  cb.onData = [this](std::span<const uint8_t> d) { received(d); };
  cb.onQuiet = [this] {
    // Without a connected association, as on a media-only connection, nothing is sent.
    if (sctp && sctp->connected()) sctp->requestHeartbeat();
  };
  return cb;
}

DtlsTransport::Callbacks PeerConnection::Impl::dtlsCallbacks() {
  DtlsTransport::Callbacks cb;
  cb.send = [this](std::span<const uint8_t> d) { transmit(d); };
  cb.onConnected = [this] { onDtlsConnected(); };
  cb.onData = [this](std::span<const uint8_t> d) {
    if (sctp) sctp->handlePacket(d);
  };
  cb.onFailed = [this](const Error& e) { onDtlsFailed(e); };
  cb.onClosed = [this] { peerClosed("dtls close"); };
  return cb;
}

SctpAssociation::Callbacks PeerConnection::Impl::sctpCallbacks() {
  SctpAssociation::Callbacks cb;
  cb.send = [this](std::span<const uint8_t> p) {
    // Outside the connected state the packet is dropped; SCTP repeats data that is not
    // acknowledged.
    if (dtls && dtls->state() == DtlsTransport::State::Connected) {
      if (auto r = dtls->send(p); !r) logPrintf("%v", r.error());
    }
  };
  cb.onConnected = [this] { update(); };
  cb.onMessage = [this](SctpAssociation::Message&& m) { onSctpMessage(std::move(m)); };
  cb.onIncomingReset = [this](uint16_t stream) {
    auto it = channels.find(stream);
    if (it == channels.end()) return;
    // The copy keeps the channel alive after the erase, and the entry goes first so that code run
    // by peerReset() finds the stream free.
    auto dc = it->second;
    channels.erase(it);
    dc->peerReset();
  };
  cb.onWritable = [this] {
    // Iterates over a copy, because a flush could lead to a channel being closed and the map
    // changed.
    auto list = channels;
    for (auto& [id, dc] : list) dc->flush();
  };
  cb.onClosed = [this] { onSctpClosed(); };
  return cb;
}

// ---- datagrams ----

void PeerConnection::Impl::transmit(std::span<const uint8_t> d) {
  // The hook decides when, or whether, toWire passes the datagram on to sendRaw().
  if (config.network) config.network->outbound(d, toWire);
  else sendRaw(d);
}

void PeerConnection::Impl::sendRaw(std::span<const uint8_t> d) {
  std::lock_guard lk(sendMu);
  // Before the first offer and after shutdown the datagram is silently dropped.
  if (sendIce) sendIce->send(d);
}

void PeerConnection::Impl::received(std::span<const uint8_t> d) {
  if (config.network) config.network->inbound(d, toStack);
  else demux.dispatch(d);
}

// What the network hook calls to move a datagram on, at once or later from its own
// thread; both do nothing once the connection is gone.
void PeerConnection::Impl::makeForwards() {
  // Impl stores both functions, so a strong reference in them would keep it alive forever.
  std::weak_ptr<Impl> w = weak_from_this();
  toWire = [w](std::span<const uint8_t> d) {
    // Needs no move to the loop thread, since sendRaw() takes its own lock.
    if (auto self = w.lock()) self->sendRaw(d);
  };
  toStack = [w](std::span<const uint8_t> d) {
    auto self = w.lock();
    if (!self) return;
    // The layers above run on the loop thread only. There the bytes can be used at once; from
    // another thread they are copied, as the span is valid only during the call.
    if (self->loop->onLoopThread()) {
      if (!self->closed) self->demux.dispatch(d);
      return;
    }
    self->loop->post([w, bytes = std::vector<uint8_t>(d.begin(), d.end())] {
      auto s = w.lock();
      if (s && !s->closed) s->demux.dispatch(bytes);
    });
  };
}

// ---- negotiation ----

Result<void> PeerConnection::Impl::applyOffer(SessionDescription offer) {
  if (closed) return fail("the connection is closed");
  auto accepted = acceptedSections(offer);
  if (accepted.empty()) return fail("the offer has no media section we can carry");
  // The first accepted section speaks for the whole transport: only its fingerprint, ICE
  // credentials and setup role are used.
  const MediaSection& t = offer.media[accepted.front()];
  if (!t.fingerprint) return fail("the offer has no certificate fingerprint");
  if (t.iceUfrag.empty() || t.icePwd.empty()) return fail("the offer has no ICE credentials");
  transportSection = accepted.front();
  if (auto r = ice ? renegotiate(t) : startTransport(t); !r) return r;
  for (size_t i : accepted) {
    const MediaSection& m = offer.media[i];
    if (m.isDataChannel()) {
      remoteSctpPort = *m.sctpPort;
      // With 262144 on our side, a peer that announces nothing gives 65536 and one that announces
      // 100000 gives 100000. A peer's 0 makes the minimum 0, which the next line replaces with
      // 262144. Channels get the limit when they are accepted.
      sendLimit = std::min<uint64_t>(m.maxMessageSize.value_or(kDefaultRemoteMaxMessage), config.maxMessageSize);
      if (sendLimit == 0) sendLimit = config.maxMessageSize;  // 0 means "no limit"
    }
  }
  remote = std::move(offer);
  addOfferedCandidates(*remote);
  // The credentials are set by now. The list is emptied before the loop, so each early candidate
  // is tried once, and a refused one does not fail the offer.
  for (const auto& c : std::exchange(early, {})) {
    if (auto r = ice->addRemoteCandidate(c.candidate, c.usernameFragment); !r) {
      logPrintf("ice: early candidate skipped: %v", r.error());
    }
  }
  update();
  return {};
}

// ICE comes first because DTLS sends through it. The handlers are in place before the remote
// credentials are set and gathering starts, so the first datagram already finds its receiver.
Result<void> PeerConnection::Impl::startTransport(const MediaSection& t) {
  IceConfig ic{config.iceServers, config.transportPolicy, config.allowedAddresses, config.timing};
  auto created = IceTransport::create(loop, ic, servers, iceCallbacks());
  if (!created) return fail(created.error());
  ice = std::move(*created);
  {
    std::lock_guard lk(sendMu);
    sendIce = ice.get();
  }
  // "active" means we begin the handshake as the DTLS client. The role also decides which stream
  // numbers the peer may use, see onDcep().
  auto role = answerSetup(t.setup) == "active" ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
  auto d = DtlsTransport::create(loop, cert, role, *t.fingerprint, dtlsCallbacks());
  if (!d) return fail(d.error());
  dtls = std::move(*d);
  remoteFingerprint = t.fingerprint;
  demux.setHandler(PacketKind::Dtls, [this](std::span<const uint8_t> p) {
    if (dtls) dtls->handleDatagram(p);
  });
  if (media) {
    // media is set in create() and lives as long as Impl, so these handlers need no null check,
    // unlike the DTLS one.
    demux.setHandler(PacketKind::Rtp, [this](std::span<const uint8_t> p) { media->handleRtp(p); });
    demux.setHandler(PacketKind::Rtcp, [this](std::span<const uint8_t> p) { media->handleRtcp(p); });
  }
  if (auto r = ice->setRemoteCredentials(t.iceUfrag, t.icePwd); !r) return r;
  return ice->gather();
}

Result<void> PeerConnection::Impl::renegotiate(const MediaSection& t) {
  // applyOffer() has checked that the offer carries a fingerprint, so it can be dereferenced here.
  if (remoteFingerprint && *t.fingerprint != *remoteFingerprint) {
    return fail("the offer changes the peer's certificate, which a running connection cannot follow");
  }
  // A restart brings new local credentials, so it has to happen before makeAnswer() reads them.
  // The flag is cleared first, and a failed restart is not tried again with the next offer.
  if (restartPending) {
    restartPending = false;
    if (auto r = ice->restart(); !r) return r;
  }
  return ice->setRemoteCredentials(t.iceUfrag, t.icePwd);  // restarts ICE when they changed
}

void PeerConnection::Impl::addOfferedCandidates(const SessionDescription& offer) {
  // Candidates of every section are used, but only the transport section's end mark counts as the
  // end of the peer's gathering.
  for (const auto& m : offer.media) {
    for (const auto& c : m.candidates) {
      if (auto r = ice->addRemoteCandidate(c); !r) logPrintf("ice: offered candidate skipped: %v", r.error());
    }
    if (m.endOfCandidates && &m == &offer.media[transportSection]) ice->remoteGatheringDone();
  }
}

// What every version of our answer says about us.
AnswerOptions PeerConnection::Impl::answerOptions() const {
  // Needs remote and ice to be set; makeAnswer() and describeLocal() make sure of that.
  AnswerOptions a;
  a.iceUfrag = ice->localUfrag();
  a.icePwd = ice->localPwd();
  a.fingerprintSHA256 = cert.fingerprintSHA256();
  a.setup = answerSetup(remote->media[transportSection].setup);
  a.sctpPort = kSctpPort;
  a.maxMessageSize = config.maxMessageSize;
  a.sessionId = sessionId;
  a.sessionVersion = sessionVersion;
  a.media = mediaAnswers;
  return a;
}

Result<std::string> PeerConnection::Impl::makeAnswer() {
  if (closed) return fail("the connection is closed");
  if (!remote) return fail("no remote description");
  // Every answer gets a higher version; the first one carries 2.
  ++sessionVersion;
  // Kept for describeLocal(), which must not negotiate again, since that would place the senders
  // anew.
  if (media) mediaAnswers = media->answer(*remote, acceptedSections(*remote));
  answer = writeAnswer(*remote, answerOptions());
  return answer;
}

// The answer again with the candidates known now.
std::string PeerConnection::Impl::describeLocal() const {
  // After shutdown ice is null and the stored answer is returned without candidates.
  if (!remote || answer.empty() || !ice) return answer;
  // The session version stays the same, so this remains the same answer with more candidates.
  AnswerOptions a = answerOptions();
  a.candidates = ice->localCandidates();
  a.endOfCandidates = ice->gatheringDone();
  return writeAnswer(*remote, a);
}

// Every candidate is reported under the section that names the transport. The username fragment
// tells the peer which ICE credentials it belongs to.
IceCandidate PeerConnection::Impl::localCandidate(const std::string& line) const {
  IceCandidate c;
  c.candidate = line;
  if (remote) {
    c.sdpMid = remote->media[transportSection].mid;
    c.sdpMLineIndex = static_cast<uint16_t>(transportSection);
  }
  if (ice) c.usernameFragment = ice->localUfrag();
  return c;
}

// ---- transport events ----

void PeerConnection::Impl::onIceState(IceState s) {
  // ICE can connect again after a break or a restart; the check for New lets only the first time
  // start the handshake.
  if (s == IceState::Connected && dtls && dtls->state() == DtlsTransport::State::New) dtls->start();
  update();
}

void PeerConnection::Impl::onDtlsConnected() {
  {
    // Copies for the getters, which read them from other threads and must not touch dtls.
    std::lock_guard lk(mu);
    peerFingerprint = dtls->remoteFingerprintSHA256();
    keying = dtls->keyingMaterial();
    keyingProfile = dtls->srtpProfile();
  }
  if (media) {
    auto profile = srtpProfileFromId(dtls->srtpProfile());
    DtlsRole role = dtls->role();
    if (!profile) logPrintf("peer connection: DTLS agreed on no SRTP profile; media cannot flow");
    else if (auto r = media->secure(*profile, dtls->keyingMaterial(), role); !r) logPrintf("peer connection: %v", r.error());
  }
  // Port 0 means that no offer has had a data channel section, and then no association is made.
  if (remoteSctpPort != 0 && !sctp) {
    auto s = SctpAssociation::create(loop, kSctpPort, remoteSctpPort, config.maxMessageSize, sctpCallbacks());
    if (!s) {
      logPrintf("%v", s.error());
    } else {
      {
        // Only publishing the pointer needs the lock. connect() comes after it is released, as a
        // callback that sends would take sctpMu again.
        std::lock_guard lk(sctpMu);
        sctp = std::move(*s);
      }
      if (auto r = sctp->connect(); !r) logPrintf("%v", r.error());
    }
  }
  update();
}

void PeerConnection::Impl::onDtlsFailed(const Error& e) {
  logPrintf("%v", e);
  update();
}

void PeerConnection::Impl::onSctpMessage(SctpAssociation::Message&& m) {
  if (m.ppid == kPpidDcep) {
    onDcep(m.stream, m.data);
    return;
  }
  auto it = channels.find(m.stream);
  // Data for a stream without a channel is dropped, for instance after the stream was reset.
  if (it == channels.end()) return;
  auto dc = it->second;  // the callback may close and drop it
  dc->receive(m.ppid, m.data);
}

void PeerConnection::Impl::onDcep(uint16_t stream, std::span<const uint8_t> data) {
  if (data.empty() || data[0] != kDcepOpen) return;  // an acknowledgement: we open no channels
  auto open = decodeDcepOpen(data);
  if (!open) {
    logPrintf("data channel on stream %d refused: %v", stream, open.error());
    return;
  }
  // The DTLS client's channels use even streams, the server's odd ones.
  bool peerIsClient = dtls->role() == DtlsTransport::Role::Server;
  // When we are the DTLS server, peerIsClient is true: stream 4 is accepted and stream 3 refused.
  // As the client it is the other way round.
  if ((stream % 2 == 0) != peerIsClient || channels.contains(stream)) {
    logPrintf("data channel %q on stream %d refused: wrong stream", open->label, stream);
    sctp->resetStream(stream);
    return;
  }
  auto ack = encodeDcepAck();
  // Sent before the owner sees the channel, so it precedes anything the owner sends on it.
  if (auto r = sctpSend(stream, kPpidDcep, ack, Reliability{}); !r || !*r) {
    logPrintf("data channel %q: the acknowledgement could not be sent", open->label);
    return;
  }
  // The channel gets only a weak reference, so an owner who keeps it does not keep the connection
  // alive.
  auto dc = DataChannel::accept(loop, weak_from_this(), stream, std::move(*open), sendLimit);
  channels[stream] = dc;
  std::function<void(std::shared_ptr<DataChannel>)> f;
  {
    std::lock_guard lk(mu);
    f = onChannel;
  }
  // The owner gets the channel before it is announced open and so can set its handlers in time.
  call(f, dc);
  dc->announceOpen();
}

void PeerConnection::Impl::onSctpClosed() {
  // Emptied before the channels are told, so that their callbacks find no entries and shutdown()
  // does not close them twice.
  auto list = std::move(channels);
  channels.clear();
  for (auto& [id, dc] : list) dc->transportClosed();
  peerClosed("sctp association ended");
}

void PeerConnection::Impl::peerClosed(std::string_view why) {
  // shutdown() sets closed before it closes the layers, so a layer reporting its end during our
  // own close does not count as the peer closing.
  if (closed) return;
  logPrintf("peer connection: the peer closed (%s)", why);
  // The layers go first, so the owner hears of Closed when the connection is already down.
  // setState() does not look at closed, which update() does.
  shutdown();
  setState(PeerConnectionState::Closed);
}

void PeerConnection::Impl::update() {
  if (closed) return;
  IceState is = ice ? ice->state() : IceState::New;
  auto ds = dtls ? dtls->state() : DtlsTransport::State::New;
  PeerConnectionState s;
  // The order gives the priority: a failure of either layer wins, then a lost ICE path, even with
  // DTLS connected. ICE Connected with DTLS still New falls through to Connecting.
  if (is == IceState::Failed || ds == DtlsTransport::State::Failed) s = PeerConnectionState::Failed;
  else if (is == IceState::Disconnected) s = PeerConnectionState::Disconnected;
  else if (is == IceState::Connected && ds == DtlsTransport::State::Connected) s = PeerConnectionState::Connected;
  else if (is == IceState::New && ds == DtlsTransport::State::New) s = PeerConnectionState::New;
  else s = PeerConnectionState::Connecting;
  setState(s);
}

void PeerConnection::Impl::setState(PeerConnectionState s) {
  std::function<void(PeerConnectionState)> f;
  {
    std::lock_guard lk(mu);
    // An unchanged state is not reported again, and nothing follows Closed.
    if (state == s || state == PeerConnectionState::Closed) return;
    state = s;
    f = onState;
  }
  call(f, s);
}

// Closes the layers top down so that each one's last words still get out, and keeps
// them alive until the loop has left whatever callback it is in.
void PeerConnection::Impl::shutdown() {
  if (closed) return;
  closed = true;
  auto list = std::move(channels);
  channels.clear();
  for (auto& [id, dc] : list) {
    // Clears the close handler first, so channels end quietly here; onSctpClosed() leaves it in
    // place.
    dc->onClose(nullptr);
    dc->transportClosed();
  }
  // Comes while the layers below still work, ahead of SCTP and DTLS.
  if (media) media->close();
  if (sctp) sctp->close();  // its abort still goes out through DTLS
  std::unique_ptr<SctpAssociation> s;
  {
    std::lock_guard lk(sctpMu);
    // From here sctpSend() fails on every thread; the object itself lives on in layers.
    s = std::move(sctp);
  }
  if (dtls) dtls->close();
  {
    // After the DTLS close, whose last datagram still needs the wire, and before ice closes, so
    // that no thread sends into a closing transport.
    std::lock_guard lk(sendMu);
    sendIce = nullptr;
  }
  if (ice) ice->close();
  struct Layers {
    std::unique_ptr<SctpAssociation> sctp;
    std::unique_ptr<DtlsTransport> dtls;
    std::unique_ptr<IceTransport> ice;
  };
  // std::function must be copyable and unique_ptr is not, so the three travel in one shared
  // object.
  auto layers = std::make_shared<Layers>(Layers{std::move(s), std::move(dtls), std::move(ice)});
  loop->post([self = shared_from_this(), layers] {
    // Reset by hand from the top down; left to the struct, the members would go in reverse order,
    // ICE first. self keeps Impl alive for their callbacks.
    layers->sctp.reset();
    layers->dtls.reset();
    layers->ice.reset();
  });
}

// ---- PeerConnection ----

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConnectionConfig config) {
  std::optional<Certificate> cert = config.certificate;
  if (!cert) {
    auto made = Certificate::generate();
    if (!made) return failf("peer connection: %w", made.error());
    cert = std::move(*made);
  }
  auto impl = std::make_shared<Impl>(EventLoop::shared(), std::move(config), *cert);
  // Cannot be done in the constructor, where weak_from_this() is still empty.
  impl->makeForwards();
  if (impl->config.media) {
    // Impl owns the media session, so a strong reference in its transmit function would be a
    // cycle.
    std::weak_ptr<Impl> w = impl;
    auto m = MediaSession::create(impl->config.media, impl->config.interceptors.get(),
                                  [w](std::span<const uint8_t> d) {
                                    if (auto self = w.lock()) self->transmit(d);
                                  });
    if (!m) return failf("peer connection: %w", m.error());
    impl->media = std::move(*m);
  }
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() { close(); }

Result<void> PeerConnection::setRemoteDescription(std::string_view offerSdp) {
  auto offer = parseSdp(offerSdp);
  if (!offer) return fail(offer.error());
  {
    // The lock is held during the lookup, so a second caller waits and then finds the servers
    // ready.
    std::lock_guard lk(impl_->resolveMu);
    if (!impl_->serversResolved) {  // off the loop: DNS may take a while
      impl_->servers = resolveIceServers(impl_->config.iceServers);
      impl_->serversResolved = true;
    }
  }
  Result<void> r;
  // The lambda may capture locals by reference because run() returns only when it is done.
  impl_->loop->run([&] { r = impl_->applyOffer(std::move(*offer)); });
  return r;
}

Result<std::string> PeerConnection::createAnswer() {
  Result<std::string> r;
  impl_->loop->run([&] { r = impl_->makeAnswer(); });
  return r;
}

Result<void> PeerConnection::setLocalDescription(std::string_view answerSdp) {
  Result<void> r;
  impl_->loop->run([&] {
    if (impl_->closed) r = fail("the connection is closed");
    else if (impl_->answer.empty() || answerSdp != impl_->answer) r = fail("the local description must be the answer createAnswer made");
    else {
      // From here candidates are reported singly, and the media parameters of the answer take
      // effect.
      impl_->localSet = true;
      if (impl_->media) impl_->media->commit();
    }
  });
  return r;
}

Result<std::shared_ptr<RtpSender>> PeerConnection::addTrack(std::shared_ptr<LocalTrack> track) {
  // This error stands unless one of the branches below replaces it. An added track is not
  // announced at once; it waits for the next createAnswer().
  Result<std::shared_ptr<RtpSender>> r = fail("this connection has no media engine");
  impl_->loop->run([&] {
    if (impl_->closed) r = fail("the connection is closed");
    else if (impl_->media) r = impl_->media->addTrack(std::move(track));
  });
  return r;
}

std::string PeerConnection::localDescription() const {
  std::string out;
  // Empty until the local description is set; afterwards it holds the candidates known at the time
  // of the call.
  impl_->loop->run([&] { out = impl_->localSet ? impl_->describeLocal() : std::string(); });
  return out;
}

Result<void> PeerConnection::addIceCandidate(const IceCandidate& c) {
  Result<void> r;
  impl_->loop->run([&] {
    if (impl_->closed) {
      r = fail("the connection is closed");
      return;
    }
    if (!impl_->ice) {  // trickled ahead of its offer: kept until the offer comes
      if (impl_->early.size() >= kMaxEarlyCandidates) r = fail("too many candidates before the offer");
      else impl_->early.push_back(c);
      return;
    }
    auto added = impl_->ice->addRemoteCandidate(c.candidate, c.usernameFragment);
    if (!added) r = fail(added.error());
  });
  return r;
}

// Like the other setters, it takes effect with the next event; candidates found earlier are not
// reported again.
void PeerConnection::onLocalCandidate(std::function<void(const IceCandidate&)> cb) {
  std::lock_guard lk(impl_->mu);
  impl_->onCandidate = std::move(cb);
}
void PeerConnection::onGatheringDone(std::function<void()> cb) {
  std::lock_guard lk(impl_->mu);
  impl_->onGathered = std::move(cb);
}
void PeerConnection::onConnectionStateChange(std::function<void(PeerConnectionState)> cb) {
  std::lock_guard lk(impl_->mu);
  impl_->onState = std::move(cb);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  std::lock_guard lk(impl_->mu);
  impl_->onChannel = std::move(cb);
}

// Takes only mu and so does not wait for the loop thread.
PeerConnectionState PeerConnection::connectionState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

std::optional<CandidatePair> PeerConnection::selectedPair() const {
  std::optional<CandidatePair> out;
  impl_->loop->run([&] {
    // Stays empty before the first offer, after closing, and while ICE has no pair to give.
    if (impl_->ice && !impl_->closed) out = impl_->ice->selectedPair();
  });
  return out;
}

const Certificate& PeerConnection::certificate() const { return impl_->cert; }
std::string PeerConnection::localFingerprint() const { return impl_->cert.fingerprintSHA256(); }

// Empty until DTLS has connected. Like the keying material and profile below, it remains readable
// after close().
std::string PeerConnection::remoteFingerprint() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peerFingerprint;
}

std::vector<uint8_t> PeerConnection::srtpKeyingMaterial() const {
  std::lock_guard lk(impl_->mu);
  return impl_->keying;
}

uint16_t PeerConnection::srtpProfile() const {
  std::lock_guard lk(impl_->mu);
  return impl_->keyingProfile;
}

void PeerConnection::restartIce() {
  // Only notes the wish; nothing happens until the peer's next offer.
  impl_->loop->run([&] { impl_->restartPending = true; });
}

void PeerConnection::close() {
  impl_->loop->run([&] {
    if (impl_->closed) return;
    impl_->shutdown();
    // Taken only after shutdown(), which runs channel code that could need mu itself.
    std::lock_guard lk(impl_->mu);
    // Set directly and not through setState(), so the owner's own close is not reported back.
    impl_->state = PeerConnectionState::Closed;
    // Dropping the callbacks frees what they captured, perhaps the connection itself. They run on
    // the loop thread, so none starts once close() has returned.
    impl_->onCandidate = nullptr;
    impl_->onGathered = nullptr;
    impl_->onState = nullptr;
    impl_->onChannel = nullptr;
  });
}

}  // namespace quor::rtc
