#include "host/session/session.h"

#include <cmath>
#include <thread>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "host/session/newapi.h"
#include "host/signaling/signaler.h"
#include "host/signaling/udppolicy.h"
#include "host/startup/helpers.h"
#include "host/startup/identity.h"
#include "host/transport/fec.h"
#include "host/video/capacity.h"
#include "host/video/encsettings.h"
#include "host/video/levels.h"
#include "host/video/playout.h"

namespace quor {

std::atomic<int64_t> activeSessions{0};
bool sessionBusy() { return activeSessions.load() > 0; }

namespace {

// An offer this large is refused before it is read.
constexpr size_t kMaxOfferBytes = 65536;
// A disconnected young session is looked at again after this long, up to this age.
constexpr auto kSilentCheckEvery = std::chrono::seconds(1);
constexpr auto kSilentCheckUntil = std::chrono::seconds(30);
// endHere lets the "ended" messages go out before the connection closes.
constexpr auto kEndedGrace = std::chrono::milliseconds(200);

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The video track as the capture sees it: renumbered RTP packets, one at a time.
class TrackWriter final : public video::VideoTrack {
 public:
  explicit TrackWriter(std::shared_ptr<rtc::LocalTrack> t) : track_(std::move(t)) {}
  std::string mimeType() const override { return track_->codec().mimeType; }
  void writeRtp(std::span<const uint8_t> packet) override {
    if (auto r = track_->writeRtp(packet); !r && ++errors_ % 1000 == 1) logPrintf("video track: %v", r.error());
  }

 private:
  std::shared_ptr<rtc::LocalTrack> track_;
  uint64_t errors_ = 0;
};


rtc::IceServer toRtc(const IceServer& s) { return rtc::IceServer{s.urls, s.username, s.credential}; }

// "candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host": the protocol and the type.
std::pair<std::string, std::string> candidateKind(std::string_view line) {
  std::vector<std::string_view> f;
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  std::string protocol = f.size() > 2 ? std::string(f[2]) : "";
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "typ") return {std::string(f[i + 1]), protocol};
  }
  return {"", protocol};
}

}  // namespace

std::string levelWithin(const std::string& asked, int64_t fpsCeiling) {
  size_t from = 0;
  for (size_t i = 0; i < video::kLevels.size(); ++i) {
    if (video::kLevels[i].name == asked) from = i;
  }
  for (size_t i = from; i < video::kLevels.size(); ++i) {
    if (video::kLevels[i].level.FPS <= fpsCeiling) return std::string(video::kLevels[i].name);
  }
  return std::string(video::kLevels.back().name);
}

Session::Session(const Config& cfg, signaler* sig, SessionHooks hooks)
    : cfg_(cfg), sig_(sig), hooks_(std::move(hooks)) {
  if (!hooks_.keepAwake) hooks_.keepAwake = [](bool on) { keepAwake(on); };
  if (!hooks_.noteUDPFailed) {
    hooks_.noteUDPFailed = [](const std::string& why) { noteUDPSessionFailed(std::chrono::system_clock::now(), why); };
  }
  if (!hooks_.noteUDPHeld) hooks_.noteUDPHeld = [] { noteUDPSessionHeld(); };
  if (!hooks_.verdictNow) hooks_.verdictNow = [] { return input::DeskVerdict::Normal; };
  if (!hooks_.fpsCeiling) hooks_.fpsCeiling = [] { return video::fpsCeiling(); };
  if (!hooks_.hevcAvailable) hooks_.hevcAvailable = [] { return video::hevcAvailable(); };
  if (!hooks_.cpu60) hooks_.cpu60 = [] { return static_cast<int64_t>(std::llround(video::capacityState().cost60)); };
}

Session::~Session() {
  if (made_) Close("gone");
  else if (pc_) pc_->close();  // a session that was never made logs no close line
}

Result<std::shared_ptr<Session>> Session::NewSession(const Config& cfg, const std::vector<IceServer>& ice,
                                                     const std::string& quality, signaler* sig,
                                                     const std::string& codec, SessionHooks hooks) {
  std::shared_ptr<Session> s(new Session(cfg, sig, std::move(hooks)));
  s->codec_ = codec == "h265" ? "h265" : "h264";
  NewAPIOptions o;
  o.h265 = s->codec_ == "h265";
  s->pace_ = transport::newPacer();
  std::weak_ptr<Session> w = s;
  auto lab = transport::labInterceptors(
      transport::processEnv, [w] { if (auto x = w.lock()) x->onKeyframeLost(); },
      [w] { if (auto x = w.lock()) x->onLossReport(); });
  o.fecMode = transport::fecMode(transport::processEnv, cfg.FEC);
  o.pacer = s->pace_->factory();
  o.nackResponder = lab.nackResponder;
  o.agentNackResponder = lab.refuseStackResponder;
  o.lab = lab.lab;
  o.transportCC = lab.transportCC;
  o.fec = transport::fecFactory({o.fecMode, [p = s->pace_] { return p->hadLoss(); }});
  auto api = newAPI(o);
  if (!api) {
    s->pace_->close();
    return fail(api.error());
  }

  rtc::PeerConnectionConfig pcc;
  for (const auto& server : ice) pcc.iceServers.push_back(toRtc(server));
  s->viaTCP_ = onlyTCPRelays(ice);
  pcc.transportPolicy = s->viaTCP_ ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
  if (const auto& cert = identityCert()) pcc.certificate = *cert;
  pcc.timing = api->timing;
  pcc.media = api->engine;
  pcc.interceptors = api->interceptors;
  pcc.allowedAddresses = s->hooks_.iceAddresses;
  pcc.network = s->hooks_.network;
  auto pc = rtc::PeerConnection::create(std::move(pcc));
  if (!pc) return fail(pc.error());
  s->pc_ = *pc;

  s->track_ = std::make_shared<rtc::LocalTrack>(o.h265 ? h265Capability() : h264HighCapability(), "video", "quor");
  auto sender = s->pc_->addTrack(s->track_);
  if (!sender) {
    s->pc_->close();
    return fail(sender.error());
  }
  s->sender_ = *sender;
  s->quality_ = levelWithin(quality, s->hooks_.fpsCeiling());

  input::InputSender* is = s->hooks_.inputSender;
  if (!is) {
    s->ownSender_ = std::make_unique<input::InputSender>(platform::systemInput());
    is = s->ownSender_.get();
  }
  input::Injector::Seams seams;
  seams.verdictNow = s->hooks_.verdictNow;
  s->inj_ = std::make_unique<input::Injector>(cfg.DryInput, *is, seams);
  s->lastInput_ = unixNanos();

  if (cfg.Audio) {
    s->audioTrack_ = std::make_shared<rtc::LocalTrack>(opusCapability(), "audio", "quor-sound");
    if (auto a = s->pc_->addTrack(s->audioTrack_); !a) {
      s->pc_->close();
      return fail(a.error());
    }
  }
  s->wire();
  s->made_ = true;
  return s;
}

void Session::spawn(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logPrintf("session: a task failed: %s", e.what());
    }
  }).detach();
}

bool Session::waitClosed(std::chrono::milliseconds d) { return closedSig_.waitFor(d); }

// Callbacks hold the session weakly: the peer connection must not keep it alive.
void Session::wire() {
  std::weak_ptr<Session> w = weak_from_this();
  spawn([self = shared_from_this(), sender = sender_] { self->readRtcp(sender); });
  if (!viaTCP_) spawn([self = shared_from_this()] { self->watchNeverConnected(); });
  pc_->onLocalCandidate([w](const rtc::IceCandidate& c) {
    auto s = w.lock();
    if (!s || !s->sig_ || c.candidate.empty()) return;
    Json cand = {{"candidate", c.candidate}, {"sdpMid", c.sdpMid}};
    if (c.sdpMLineIndex) cand["sdpMLineIndex"] = *c.sdpMLineIndex;
    if (!c.usernameFragment.empty()) cand["usernameFragment"] = c.usernameFragment;
    s->sig_->send(Json{{"type", "ice"}, {"candidate", cand}});
    if (s->viaTCP_) {
      auto [type, protocol] = candidateKind(c.candidate);
      logPrintf("ice: local candidate %s/%s", type, protocol);
    }
  });
  pc_->onGatheringDone([w] {
    auto s = w.lock();
    if (s && s->viaTCP_) logPrintf("ice: gathering done (relay over TCP/TLS)");
  });
  pc_->onConnectionStateChange([w](rtc::PeerConnectionState st) {
    if (auto s = w.lock()) s->onState(st);
  });
  pc_->onDataChannel([w](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto s = w.lock()) s->onChannel(std::move(dc));
  });
}

void Session::readRtcp(std::shared_ptr<rtc::RtpSender> sender) {
  for (;;) {
    auto packets = sender->readRtcp();
    if (!packets) return;
    heardAt_ = unixNanos();
    for (const auto& p : *packets) {
      if (const auto* r = std::get_if<rtc::Remb>(&p)) {
        onREMB(r->bitrate);
      } else if (std::holds_alternative<rtc::PictureLossIndication>(p) || std::holds_alternative<rtc::FullIntraRequest>(p)) {
        onKeyframeRequest();
      }
    }
  }
}

void Session::watchNeverConnected() {
  if (waitClosed(hooks_.neverConnectedAfter) || everConnected_) return;
  noteUDPFailed("never connected in " + formatDuration(hooks_.neverConnectedAfter));
  Close("never connected");
  tellStartOver(sig_, "the session never connected");
}

void Session::onState(rtc::PeerConnectionState st) {
  logPrintf("peer %s", rtc::toString(st));
  switch (st) {
    case rtc::PeerConnectionState::Connected: onConnected(); break;
    case rtc::PeerConnectionState::Disconnected:
      releaseInput();
      giveUpIfSilent();
      break;
    case rtc::PeerConnectionState::Failed:
      if (!viaTCP_) noteUDPFailed("failed");
      spawn([self = shared_from_this()] {
        self->Close("peer failed");
        tellStartOver(self->sig_, "the session failed");
      });
      break;
    case rtc::PeerConnectionState::Closed:
      spawn([self = shared_from_this()] { self->Close("peer closed"); });
      break;
    default: break;
  }
}

void Session::onConnected() {
  everConnected_ = true;
  int64_t zero = 0;
  connectedAt_.compare_exchange_strong(zero, unixNanos());
  if (!viaTCP_) {
    spawn([self = shared_from_this()] {
      if (self->waitClosed(self->hooks_.heldAfter)) return;
      if (self->pc_->connectionState() == rtc::PeerConnectionState::Connected) self->hooks_.noteUDPHeld();
    });
  }
  if (hooks_.armNetFault) hooks_.armNetFault();
  {
    std::lock_guard lk(mu_);
    if (!counted_ && !closed_) {
      counted_ = true;
      ++activeSessions;
    }
  }
  logPair();
  startCapture();
  spawn([self = shared_from_this()] { self->showNotice(); });
}

void Session::onChannel(std::shared_ptr<rtc::DataChannel> dc) {
  std::string label = dc->label();
  std::weak_ptr<Session> w = weak_from_this();
  if (label == "input") {
    {
      std::lock_guard lk(mu_);
      dc_ = dc;
    }
    std::weak_ptr<rtc::DataChannel> wdc = dc;
    dc->onOpen([w, wdc] {
      auto s = w.lock();
      auto ch = wdc.lock();
      if (!s || !ch) return;
      s->sendHostInfo();
      s->spawn([s, ch] { s->heartbeat(ch); });
    });
    dc->onMessage([w](rtc::DataChannel::Message m) {
      if (auto s = w.lock()) s->onInput(m.data);
    });
    dc->onClose([w] {
      if (auto s = w.lock()) s->releaseInput();
    });
  } else if (label == "files") {
    std::lock_guard lk(mu_);
    filesDC_ = dc;  // file transfer comes with the file service
  } else {
    logPrintf("session: data channel %q closed: not one of ours", label);
    dc->close();
  }
}

void Session::heartbeat(std::shared_ptr<rtc::DataChannel> dc) {
  while (!waitClosed(hooks_.heartbeatEvery)) {
    {
      std::lock_guard lk(mu_);
      if (dc_ != dc) return;
    }
    if (dc->state() != rtc::DataChannel::State::Open) return;
    (void)dc->sendText(R"({"type":"hb"})");
  }
}

void Session::logPair() {
  auto pair = pc_->selectedPair();
  if (!pair) return;
  logPrintf("path: local %s/%s <-> remote %s/%s", pair->local.type, pair->local.protocol, pair->remote.type,
            pair->remote.protocol);
}

void Session::startCapture() {
  video::CaptureSetup setup;
  {
    std::lock_guard lk(mu_);
    if (closed_ || cap_) return;
    hooks_.keepAwake(true);
    setup.cfg = cfg_;
    setup.track = std::make_shared<TrackWriter>(track_);
    setup.level = quality_;
    setup.playout = playout_;
    setup.hevc = codec_ == "h265";
    setup.encoder = video::activeEncOpts();
    setup.fpsCeiling = hooks_.fpsCeiling();
    std::weak_ptr<Session> w = weak_from_this();
    setup.pace = [p = pace_](int64_t kbps) { p->setKbps(kbps); };
    setup.onScreen = [w](const std::string& state) {
      if (auto s = w.lock()) s->sendScreen(state);
    };
    if (hooks_.tweakCapture) hooks_.tweakCapture(setup);
    cap_ = std::make_shared<video::capture>(std::move(setup));
  }
  spawn([self = shared_from_this(), cap = cap_] { cap->run(); });
  spawn([self = shared_from_this()] { self->startExtras(); });
}

void Session::giveUpIfSilent() {
  if (isClosed() || pc_->connectionState() != rtc::PeerConnectionState::Disconnected) return;
  auto v = udpSilentYoung(viaTCP_, connectedAt_, heardAt_, unixNanos());
  if (v.silent) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(v.age + std::chrono::milliseconds(500));
    noteUDPFailed("went silent " + formatDuration(secs) + " after connecting");
    spawn([self = shared_from_this()] {
      self->Close("went silent over UDP");
      tellStartOver(self->sig_, "the session went silent over UDP");
    });
    return;
  }
  auto age = std::chrono::steady_clock::now() - started_;
  if (viaTCP_ || age >= kSilentCheckUntil) return;
  spawn([self = shared_from_this()] {
    if (!self->waitClosed(kSilentCheckEvery)) self->giveUpIfSilent();
  });
}

void Session::noteUDPFailed(const std::string& why) {
  if (udpNoted_.exchange(true)) return;
  hooks_.noteUDPFailed(why);
}

void Session::showNotice() {
  std::string peer;
  bool view = false;
  {
    std::lock_guard lk(mu_);
    if (!notice_ || noticeUp_ || closed_ || !hooks_.showNotice) return;
    noticeUp_ = true;
    peer = id_.peerName;
    view = id_.view;
  }
  std::weak_ptr<Session> w = weak_from_this();
  hooks_.showNotice(peer, view, [w] {
    if (auto s = w.lock()) s->endHere();
  });
}

void Session::endHere() {
  if (hooks_.consentEndedHere) hooks_.consentEndedHere();
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    endedHere_ = true;
    dc = dc_;
  }
  if (dc && dc->state() == rtc::DataChannel::State::Open) (void)dc->sendText(R"({"type":"ended","by":"pc"})");
  if (sig_) sig_->send(Json{{"type", "ended"}, {"by", "pc"}});
  logPrintf("session: ended at this PC");
  std::this_thread::sleep_for(kEndedGrace);
  Close("ended at the PC");
}

Result<std::string> Session::Answer(const std::string& offerSdp) {
  if (offerSdp.empty() || offerSdp.size() > kMaxOfferBytes) return fail("offer sdp missing or too large");
  if (auto r = pc_->setRemoteDescription(offerSdp); !r) return failf("set remote: %w", r.error());
  auto answer = pc_->createAnswer();
  if (!answer) return failf("create answer: %w", answer.error());
  if (auto r = pc_->setLocalDescription(*answer); !r) return failf("set local: %w", r.error());
  notePlayoutDelay();
  return pc_->localDescription();
}

Result<std::string> Session::Renegotiate(const std::string& offerSdp) {
  if (isClosed()) return fail("the session has already closed");
  pc_->restartIce();
  return Answer(offerSdp);
}

void Session::notePlayoutDelay() {
  const auto& ps = video::playoutSettings();
  if (!ps.enabled) return;
  uint8_t id = sender_->headerExtensionId(kPlayoutDelayURI);
  if (id == 0) {
    logPrintf("playout delay: the phone did not offer it");
    return;
  }
  {
    std::lock_guard lk(mu_);
    playout_ = id;
  }
  std::string n = std::to_string(ps.maxMs / 10 * 10);
  std::string mode = ps.mode == "zero"  ? "zero buffering (QUOR_PLAYOUT_ZERO=1)"
                     : ps.mode == "cap" ? "up to " + n + " ms always (QUOR_PLAYOUT_ADAPT=0)"
                                        : "zero buffering on a clean link, up to " + n + " ms while it loses packets";
  logPrintf("playout delay: negotiated as extension %d; %s", id, mode);
}

void Session::AddCandidate(const IceCandidateInit& c) {
  rtc::IceCandidate ic;
  ic.candidate = c.candidate;
  ic.sdpMid = c.sdpMid.value_or("");
  if (c.sdpMLineIndex) ic.sdpMLineIndex = static_cast<uint16_t>(*c.sdpMLineIndex);
  ic.usernameFragment = c.usernameFragment.value_or("");
  if (auto r = pc_->addIceCandidate(ic); !r) logPrintf("add candidate: %v", r.error());
}

bool Session::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Session::releaseInput() {
  if (inj_) inj_->ReleaseAll();
}

void Session::Close(const std::string& reason) {
  std::shared_ptr<video::capture> cap;
  std::function<void()> deskOff;
  bool noticeWasUp = false, endedHere = false;
  std::chrono::steady_clock::duration age;
  int64_t pli = 0;
  bool view = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (reason == "new offer" && !viaTCP_ && !everConnected_) {
      if (!udpNoted_.exchange(true)) hooks_.noteUDPFailed("did not connect before the phone tried again");
    }
    if (counted_) {
      counted_ = false;
      --activeSessions;
    }
    cap = std::move(cap_);
    deskOff = std::exchange(deskOff_, nullptr);
    noticeWasUp = std::exchange(noticeUp_, false);
    endedHere = endedHere_;
    age = std::chrono::steady_clock::now() - started_;
    pli = pli_;
    view = id_.view;
  }
  closedSig_.close();
  if (deskOff) deskOff();
  if (noticeWasUp && hooks_.hideNotice) hooks_.hideNotice();
  if (hooks_.consentSessionEnded) hooks_.consentSessionEnded();
  std::string viewNote = view ? gofmt(", view only: held back %d", viewDropped_.load()) : "";
  logPrintf("session closed: %s (up %s, keyframe requests %d, input ok %d rejected %d%s)",
            endedHere ? std::string("ended at the PC") : reason,
            formatDuration(std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500))), pli,
            inj_ ? inj_->ok() : 0, inj_ ? inj_->rejected() : 0, viewNote);
  releaseInput();
  stopExtras();
  if (cap) cap->stop();
  if (auto sum = pace_->summary(); !sum.empty()) logPrintf("pacing: %s", sum);
  pace_->close();
  hooks_.keepAwake(false);
  // Closing the connection waits for the stack's thread, which may be the caller's.
  std::thread([pc = pc_] {
    if (pc) pc->close();
  }).detach();
}

void Session::lock(const std::string& reason) {
  int64_t limit = hooks_.idleLimit();
  sendJSON(Json{{"type", "locked"}, {"why", reason}, {"idle", limit}});
  if (!sig_ || !sig_->sendText("lock-clients")) logPrintf("session lock: the server could not be told to lock the phone");
  auto idle = std::chrono::nanoseconds(unixNanos() - lastInput_.load());
  logPrintf("session locked: %s (idle %s, limit %s)", reason,
            formatDuration(std::chrono::duration_cast<std::chrono::seconds>(idle + std::chrono::milliseconds(500))),
            formatDuration(std::chrono::seconds(limit)));
  std::this_thread::sleep_for(kEndedGrace);
  Close("locked: " + reason);
}

void Session::setIdentity(const OfferIdentity& id) {
  std::lock_guard lk(mu_);
  id_ = id;
}

OfferIdentity Session::identity() const {
  std::lock_guard lk(mu_);
  return id_;
}

void Session::setNotice(bool on) {
  std::lock_guard lk(mu_);
  notice_ = on;
}

std::string Session::quality() const {
  std::lock_guard lk(mu_);
  return quality_;
}

uint8_t Session::playoutExtension() const {
  std::lock_guard lk(mu_);
  return playout_;
}

int64_t Session::keyframeRequests() const {
  std::lock_guard lk(mu_);
  return pli_;
}

video::capture* Session::captureForTests() const {
  std::lock_guard lk(mu_);
  return cap_.get();
}

}  // namespace quor
