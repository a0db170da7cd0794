/*
 * Carries one phone session from its making through the answered offer and the connection to its
 * close. NewSession builds the connection, tracks, input and file transfer; Answer negotiates; the
 * Connected state starts the capture, which in turn starts the extras. Events of the connection
 * and timers are posted to the session's queue with a weak reference, so a task whose session is
 * gone does nothing. Close may come from another thread, so the shared fields are guarded by mu_,
 * and the first Close to set closed_ under it does the whole teardown.
 */
#include "host/session/session.h"

#include <cmath>
#include <thread>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "host/session/newapi.h"
#include "host/person/policy.h"
#include "host/signaling/signaler.h"
#include "host/signaling/signaling.h"
#include "host/signaling/udppolicy.h"
#include "host/config/helpers.h"
#include "host/transport/fec.h"
#include "host/video/levels.h"
#include "host/video/playout.h"

namespace quor {


namespace {

// An offer this large is refused before it is read.
constexpr size_t kMaxOfferBytes = 65536;
// A disconnected young session is looked at again after this long, up to this age.
constexpr auto kSilentCheckEvery = std::chrono::seconds(1);
constexpr auto kSilentCheckUntil = std::chrono::seconds(30);
// endHere lets the "ended" messages go out before the connection closes.
constexpr auto kEndedGrace = std::chrono::milliseconds(200);

// The video track as the capture sees it: renumbered RTP packets, one at a time.
class TrackWriter final : public video::VideoTrack {
 public:
  explicit TrackWriter(std::shared_ptr<rtc::LocalTrack> t) : track_(std::move(t)) {}
  std::string mimeType() const override { return track_->codec().mimeType; }
  void writeRtp(std::span<const uint8_t> packet) override {
    // A failed write is dropped and the stream goes on. The counter rises only on failures, so the
    // log shows the 1st, the 1001st, the 2001st and so on.
    if (auto r = track_->writeRtp(packet); !r && ++errors_ % 1000 == 1) logPrintf("video track: %v", r.error());
  }

 private:
  std::shared_ptr<rtc::LocalTrack> track_;
  uint64_t errors_ = 0;
};



// "candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host": the type and the protocol.
std::pair<std::string, std::string> candidateKind(std::string_view line) {
  auto c = rtc::parseCandidateLine(line);
  // A line that does not parse gives two empty strings.
  if (!c) return {"", ""};
  return {c->type, c->protocol};
}

}  // namespace

// Hooks the caller left empty get the agent's real functions, so later code can call these without
// a test. sig is kept as a bare pointer, may be null, and has to outlive the session.
Session::Session(const Config& cfg, signaler* sig, SessionHooks hooks)
    : cfg_(cfg), sig_(sig), hooks_(std::move(hooks)) {
  if (!hooks_.keepAwake) hooks_.keepAwake = [](bool on) { keepAwake(on); };
  if (!hooks_.noteUDPFailed) {
    hooks_.noteUDPFailed = [](const std::string& why) { noteUDPSessionFailed(std::chrono::system_clock::now(), why); };
  }
  if (!hooks_.noteUDPHeld) hooks_.noteUDPHeld = [] { noteUDPSessionHeld(); };
  if (!hooks_.replacedCounts) hooks_.replacedCounts = [](std::chrono::nanoseconds d) { return replacedSessionCounts(d); };
  if (!hooks_.tellStartOver) {
    hooks_.tellStartOver = [sig](const std::string& why) { tellStartOver(sig, why); };
  }
  // Without a desk watch the desktop counts as the user's own, so onControl does not hold back
  // clipboard and file requests.
  if (!hooks_.verdictNow) hooks_.verdictNow = [] { return input::DeskVerdict::Normal; };
}

// made_ is set as the last step of NewSession. Only a finished session goes through the full
// Close; one that failed on the way may still lack its connection, so the parts are tested one by
// one.
Session::~Session() {
  if (made_) {
    Close("gone");
  } else {
    if (pc_) pc_->close();  // a session that was never made logs no close line
    if (queue_) queue_->stop();
  }
}

// On a failure the only strong reference goes with the return, and the destructor closes what was
// already built.
Result<std::shared_ptr<Session>> Session::NewSession(const Config& cfg, const std::vector<IceServer>& ice,
                                                     const std::string& quality, signaler* sig,
                                                     const std::string& codec, SessionHooks hooks) {
  std::shared_ptr<Session> s(new Session(cfg, sig, std::move(hooks)));
  s->queue_ = std::make_shared<TaskQueue>("session");
  // Anything but "h265" means H.264.
  s->codec_ = codec == "h265" ? "h265" : "h264";
  NewAPIOptions o;
  o.h265 = s->codec_ == "h265";
  o.playout = video::playoutInterceptor(video::playoutSettings(), s->lossAt_);
  s->pace_ = transport::newPacer();
  // The responder calls these on the stack's thread: they only post.
  std::weak_ptr<Session> w = s;
  auto lab = transport::labInterceptors(
      transport::processEnv,
      [w, q = s->queue_] {
        q->post([w] {
          if (auto x = w.lock()) x->onKeyframeLost();
        });
      },
      [w, q = s->queue_] {
        q->post([w] {
          if (auto x = w.lock()) x->onLossReport();
        });
      });
  o.fecMode = transport::fecMode(transport::processEnv, cfg.FEC);
  o.pacer = s->pace_->factory();
  o.nackResponder = lab.nackResponder;
  o.agentNackResponder = lab.refuseStackResponder;
  o.lab = lab.lab;
  o.transportCC = lab.transportCC;
  // The factory holds the pacer itself and not the session, so the interceptor chain does not keep
  // the session alive.
  o.fec = transport::fecFactory({o.fecMode, [p = s->pace_] { return p->hadLoss(); }});
  auto api = newAPI(o);
  if (!api) {
    s->pace_->close();
    return fail(api.error());
  }

  rtc::PeerConnectionConfig pcc;
  pcc.iceServers = ice;
  // With nothing but TCP relays on offer, only relayed paths are allowed. The flag also turns off
  // the never-connected timer and the notes on how UDP fared, which would say nothing about UDP
  // here.
  s->viaTCP_ = onlyTCPRelays(ice);
  pcc.transportPolicy = s->viaTCP_ ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
  if (const auto& cert = s->hooks_.context.identity) pcc.certificate = *cert;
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
  // The level is capped by the encoder's frame rate ceiling from the start, by the same rule
  // setQuality applies later.
  s->quality_ = std::string(video::levelWithin(quality, s->hooks_.context.encoder.fpsCeiling));

  input::InputSender* is = s->hooks_.inputSender;
  // sendHostInfo makes the same choice between the hook's sender and the session's own, so the
  // screen and cursor it reports come from the sender the injector was given.
  if (!is) {
    s->ownSender_ = std::make_unique<input::InputSender>(platform::systemInput());
    is = s->ownSender_.get();
  }
  input::Injector::Seams seams;
  seams.verdictNow = s->hooks_.verdictNow;
  seams.noticeRect = s->hooks_.noticeRect;
  seams.touch = s->hooks_.touch;
  s->inj_ = std::make_unique<input::Injector>(cfg.DryInput, *is, seams);
  // The transfer calls these from the stack's thread and its own; the replies keep their
  // order with the chunks only when sent at once, so they do not go through the queue.
  std::weak_ptr<Session> ws = s;
  s->files_ = extras::FileTransfer::create(extras::TransferHooks{
      [ws](const Json& v) {
        // This makes sendJSON a method that is called off the queue too; it holds mu_ only while
        // it copies the channel pointer.
        if (auto x = ws.lock()) x->sendJSON(v);
      },
      [ws] {
        if (auto x = ws.lock()) x->inj_->Reject();
      },
      // A download runs on a thread of its own; the transfer stops it at the session's end.
      [](std::function<void()> fn) { detachedThread("files get", std::move(fn)); }});
  // The idle time counts from here, so a phone that never sends any input is locked out as well.
  s->lastInput_ = steadyNanos();
  if (s->hooks_.watchDesk) {
    // Held input is let go while the old desktop still counts; a new desktop restarts capture.
    std::shared_ptr<TaskQueue> q = s->queue_;
    // The first callback acts at once on the caller's thread, because a posted release could run
    // after the desktop has changed. The second one may wait its turn on the queue. Close calls
    // deskOff_ to end the watch.
    s->deskOff_ = s->hooks_.watchDesk([ws] { if (auto x = ws.lock()) x->releaseInput(); },
                                      [ws, q] {
                                        q->post([ws] {
                                          auto x = ws.lock();
                                          if (!x) return;
                                          std::shared_ptr<video::capture> cap;
                                          {
                                            std::lock_guard lk(x->mu_);
                                            cap = x->cap_;
                                          }
                                          if (cap) cap->desktopChanged();
                                        });
                                      });
  }

  // The track has to be there before Answer, which negotiates the tracks the connection has.
  // startExtras feeds it after the connection is up.
  if (cfg.Audio) {
    s->audioTrack_ = std::make_shared<rtc::LocalTrack>(opusCapability(), "audio", "quor-sound");
    if (auto a = s->pc_->addTrack(s->audioTrack_); !a) {
      s->pc_->close();
      return fail(a.error());
    }
  }
  s->wire();
  // Every return above this line leaves made_ false, and the destructor then takes its short way.
  s->made_ = true;
  return s;
}

// A waiting task does not keep the session alive; if the session is gone when its turn comes, fn
// is not run.
void Session::post(std::function<void(Session&)> fn) {
  queue_->post([w = weak_from_this(), fn = std::move(fn)] {
    if (auto s = w.lock()) fn(*s);
  });
}

void Session::postAfter(std::chrono::nanoseconds d, std::function<void(Session&)> fn) {
  queue_->postAfter(d, [w = weak_from_this(), fn = std::move(fn)] {
    if (auto s = w.lock()) fn(*s);
  });
}

// The stack's callbacks hold the queue and a weak reference: they post, and the peer
// connection never keeps the session alive.
void Session::wire() {
  std::weak_ptr<Session> w = weak_from_this();
  std::shared_ptr<TaskQueue> q = queue_;
  auto onQueue = [w, q](std::function<void(Session&)> fn) {
    q->post([w, fn = std::move(fn)] {
      if (auto s = w.lock()) fn(*s);
    });
  };
  // Reading blocks, so it has a thread of its own, which holds the sender but not the session. It
  // ends at the first failed read; Close brings that about before it joins the thread.
  rtcpReader_ = OwnedThread("session rtcp", [onQueue, sender = sender_] {
    for (;;) {
      auto packets = sender->readRtcp();
      if (!packets) return;
      onQueue([packets = std::move(*packets)](Session& s) { s.onRtcp(packets); });
    }
  });
  if (!viaTCP_) postAfter(hooks_.neverConnectedAfter, [](Session& s) { s.neverConnected(); });
  pc_->onLocalCandidate([onQueue](const rtc::IceCandidate& c) {
    onQueue([c](Session& s) {
      // An empty candidate line carries no address, and without a signaler there is nowhere to
      // send one.
      if (!s.sig_ || c.candidate.empty()) return;
      Json cand = {{"candidate", c.candidate}, {"sdpMid", c.sdpMid}};
      // Zero is a valid index, so the test is for presence and not for the value.
      if (c.sdpMLineIndex) cand["sdpMLineIndex"] = *c.sdpMLineIndex;
      if (!c.usernameFragment.empty()) cand["usernameFragment"] = c.usernameFragment;
      s.sig_->send(Json{{"type", "ice"}, {"candidate", cand}});
      if (s.viaTCP_) {
        auto [type, protocol] = candidateKind(c.candidate);
        logPrintf("ice: local candidate %s/%s", type, protocol);
      }
    });
  });
  pc_->onGatheringDone([onQueue] {
    onQueue([](Session& s) {
      if (s.viaTCP_) logPrintf("ice: gathering done (relay over TCP/TLS)");
    });
  });
  pc_->onConnectionStateChange([onQueue](rtc::PeerConnectionState st) {
    onQueue([st](Session& s) { s.onState(st); });
  });
  pc_->onDataChannel([onQueue, files = files_](std::shared_ptr<rtc::DataChannel> dc) {
    onChannel(onQueue, files, std::move(dc));
  });
}

void Session::onRtcp(const std::vector<rtc::RtcpPacket>& packets) {
  // Any RTCP batch, whatever is in it, is a sign of life for the silence check in giveUpIfSilent.
  heardAt_ = steadyNanos();
  for (const auto& p : packets) {
    if (const auto* r = std::get_if<rtc::Remb>(&p)) {
      onREMB(r->bitrate);
    } else if (std::holds_alternative<rtc::PictureLossIndication>(p) || std::holds_alternative<rtc::FullIntraRequest>(p)) {
      onKeyframeRequest();
    }
  }
}

// Runs once, when the time allowed for the first connection is over. A session that connected and
// then dropped is not its business: everConnected_ stays set.
void Session::neverConnected() {
  if (isClosed() || everConnected_) return;
  noteUDPFailed("never connected in " + formatDuration(hooks_.neverConnectedAfter));
  closeAndStartOver("never connected", "the session never connected");
}

void Session::closeAndStartOver(const std::string& reason, const std::string& why) {
  // Only the call that closed this session speaks to the phone: a late failure of a
  // connection already replaced never reaches the phone's next session.
  if (Close(reason)) hooks_.tellStartOver(why);
}

void Session::onState(rtc::PeerConnectionState st) {
  logPrintf("peer %s", rtc::toString(st));
  switch (st) {
    case rtc::PeerConnectionState::Connected: onConnected(); break;
    // A disconnected peer can come back, so the session stays open. Held keys and buttons are let
    // go, since their release may never arrive, and the silence check decides how it goes on.
    case rtc::PeerConnectionState::Disconnected:
      releaseInput();
      giveUpIfSilent();
      break;
    case rtc::PeerConnectionState::Failed:
      // A failure that arrives after the close must not be noted as a UDP failure.
      if (isClosed()) return;
      if (!viaTCP_) noteUDPFailed("failed");
      closeAndStartOver("peer failed", "the session failed");
      break;
    // This state can also follow from the session's own Close; the second call then finds closed_
    // set and returns false.
    case rtc::PeerConnectionState::Closed: Close("peer closed"); break;
    default: break;
  }
}

// Can run again after a reconnect, so its steps must bear repeating: startCapture returns if a
// capture exists, and showNotice if the notice is up.
void Session::onConnected() {
  if (isClosed()) return;
  everConnected_ = true;
  int64_t zero = 0;
  // Only the first connection finds zero here. The time stays that of the first connection,
  // however many reconnects follow.
  connectedAt_.compare_exchange_strong(zero, steadyNanos());
  if (!viaTCP_) postAfter(hooks_.heldAfter, [](Session& s) { s.watchHeld(); });
  if (hooks_.armNetFault) hooks_.armNetFault();
  {
    std::lock_guard lk(mu_);
    // Tested under the lock that Close takes for its decrement, so activeSessions goes up and down
    // at most once for a session.
    if (!counted_ && !closed_) {
      counted_ = true;
      ++activeSessions;
    }
  }
  logPair();
  startCapture();
  post([](Session& s) { s.showNotice(); });
}

// Looks only at the state at this moment: a connection still up after heldAfter counts as held.
void Session::watchHeld() {
  if (!isClosed() && pc_->connectionState() == rtc::PeerConnectionState::Connected) hooks_.noteUDPHeld();
}

// On the stack's thread, before the channel can report anything: its callbacks are set
// here (they only post), and the session takes the channel on its queue, ahead of any
// of the channel's own events.
void Session::onChannel(const std::function<void(std::function<void(Session&)>)>& onQueue,
                        const std::shared_ptr<extras::FileTransfer>& files, std::shared_ptr<rtc::DataChannel> dc) {
  std::string label = dc->label();
  if (label == "input") {
    onQueue([dc](Session& s) {
      std::lock_guard lk(s.mu_);
      s.dc_ = dc;
    });
    // The callback is stored in the channel itself. A strong reference in it would be a cycle, and
    // the channel would never be freed.
    std::weak_ptr<rtc::DataChannel> wdc = dc;
    dc->onOpen([onQueue, wdc] {
      onQueue([wdc](Session& s) {
        auto ch = wdc.lock();
        if (!ch) return;
        s.sendHostInfo();
        s.postAfter(s.hooks_.heartbeatEvery, [ch](Session& s2) { s2.heartbeatTick(ch); });
        s.postAfter(person::kIdleCheckEvery, [](Session& s2) { s2.watchIdle(); });
      });
    });
    dc->onMessage([onQueue](rtc::DataChannel::Message m) {
      if (m.binary) return;  // the control channel speaks text
      onQueue([data = std::move(m.data)](Session& s) { s.onInput(data); });
    });
    // Once the input channel is gone no key or button release can arrive, so whatever is held is
    // let go here.
    dc->onClose([onQueue] {
      onQueue([](Session& s) { s.releaseInput(); });
    });
  } else if (label == "files") {
    files->attach(dc);  // before the channel can deliver a chunk
    onQueue([dc](Session& s) {
      std::lock_guard lk(s.mu_);
      s.filesDC_ = dc;
    });
  } else {
    // The close runs from the queue and not inside the stack's own callback.
    onQueue([dc, label](Session&) {
      logPrintf("session: data channel %q closed: not one of ours", label);
      dc->close();
    });
  }
}

// Each channel that opens starts its own chain of ticks. If channel B has taken the place of A,
// the next tick of A sees that dc_ is B and ends, so two chains do not run on.
void Session::heartbeatTick(std::shared_ptr<rtc::DataChannel> dc) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || dc_ != dc) return;
  }
  if (dc->state() != rtc::DataChannel::State::Open) return;
  (void)dc->sendText(R"({"type":"hb"})");
  postAfter(hooks_.heartbeatEvery, [dc](Session& s) { s.heartbeatTick(dc); });
}

void Session::logPair() {
  auto pair = pc_->selectedPair();
  if (!pair) return;
  logPrintf("path: local %s/%s <-> remote %s/%s", pair->local.type, pair->local.protocol, pair->remote.type,
            pair->remote.protocol);
}

// Runs on the queue. The capture is made and its thread started outside the session's
// lock; Close, which may run meanwhile on another thread, either finds the capture in
// place and stops it, or this function finds the session closed and stops its own.
void Session::startCapture() {
  std::string level;
  {
    std::lock_guard lk(mu_);
    if (closed_ || cap_) return;
    level = quality_;
  }
  video::CaptureSetup setup;
  setup.cfg = cfg_;
  setup.track = std::make_shared<TrackWriter>(track_);
  setup.level = level;
  setup.hevc = codec_ == "h265";
  const video::EncoderChoice& enc = hooks_.context.encoder;
  setup.encoder = enc.opts;
  setup.fpsCeiling = enc.fpsCeiling;
  setup.cmdline.kfMode = enc.kfMode;
  setup.cmdline.grab = enc.grab;
  // The capture passes its bitrate to the pacer through this, with no reference to the session.
  setup.pace = [p = pace_](int64_t kbps) { p->setKbps(kbps); };
  std::weak_ptr<Session> w = weak_from_this();
  std::shared_ptr<TaskQueue> q = queue_;
  setup.onScreen = [w, q](const std::string& state) {
    q->post([w, state] {
      if (auto s = w.lock()) s->sendScreen(state);
    });
  };
  // Runs last, so it can override any setting made above.
  if (hooks_.tweakCapture) hooks_.tweakCapture(setup);
  auto cap = std::make_shared<video::capture>(std::move(setup));
  {
    std::lock_guard lk(mu_);
    if (closed_ || cap_) return;  // cap goes with this scope, never started
    cap_ = cap;
  }
  hooks_.keepAwake(true);
  OwnedThread runner("capture", [cap] { cap->run(); });
  bool closedMeanwhile;
  {
    // The flag is read and the thread stored under one lock. A Close before this point took an
    // empty thread, and the flag shows it; a Close after it finds the real thread and joins it.
    std::lock_guard lk(mu_);
    closedMeanwhile = closed_;
    captureThread_ = std::move(runner);
  }
  if (closedMeanwhile) {
    // Close has already let go of the capture and switched keep-awake off; both again.
    cap->stop();
    hooks_.keepAwake(false);
    return;
  }
  startExtras();
}

// Looks again every second while the peer stays disconnected. A recovery or a close ends the chain
// at the first test.
void Session::giveUpIfSilent() {
  if (isClosed() || pc_->connectionState() != rtc::PeerConnectionState::Disconnected) return;
  auto v = udpSilentYoung(viaTCP_, connectedAt_, heardAt_, steadyNanos());
  if (v.silent) {
    // Adding half a second before the cut rounds to the nearest second: 2.6 s becomes 3.1 and
    // gives 3, while 2.4 s becomes 2.9 and gives 2.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(v.age + std::chrono::milliseconds(500));
    noteUDPFailed("went silent " + formatDuration(secs) + " after connecting");
    closeAndStartOver("went silent over UDP", "the session went silent over UDP");
    return;
  }
  // This age counts from started_, not from the connection. Past the limit no further look is
  // planned, and the end is left to the peer's Failed state.
  auto age = std::chrono::steady_clock::now() - started_;
  if (viaTCP_ || age >= kSilentCheckUntil) return;
  postAfter(kSilentCheckEvery, [](Session& s) { s.giveUpIfSilent(); });
}

void Session::noteUDPFailed(const std::string& why) {
  // Several ways of failing can meet in one session; the exchange lets only the first of them be
  // noted.
  if (udpNoted_.exchange(true)) return;
  hooks_.noteUDPFailed(why);
}

void Session::showNotice() {
  // A Close meanwhile hides only after this show has reached the notice.
  std::lock_guard order(noticeOrder_);
  std::string peer;
  bool view = false;
  {
    std::lock_guard lk(mu_);
    if (!notice_ || noticeUp_ || closed_ || !hooks_.showNotice) return;
    // Set before the hook is called, so a Close that runs now knows it has a notice to hide. The
    // hook itself is called without mu_. Where both locks are held, noticeOrder_ is taken before
    // mu_.
    noticeUp_ = true;
    peer = id_.peerName;
    view = id_.view;
  }
  // The End button is pressed on the notice's own thread: it only posts.
  hooks_.showNotice(peer, view, [w = weak_from_this(), q = queue_] {
    q->post([w] {
      if (auto s = w.lock()) s->endHere();
    });
  });
}

// Tells the phone over the data channel and over signaling, as either may be down, and closes only
// after the grace time.
void Session::endHere() {
  post([](Session& s) {
    if (s.hooks_.consentEndedHere) s.hooks_.consentEndedHere();
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::lock_guard lk(s.mu_);
      // Close logs "ended at the PC" once this is set, even if another reason closes the session
      // within the grace time.
      s.endedHere_ = true;
      dc = s.dc_;
    }
    if (dc && dc->state() == rtc::DataChannel::State::Open) (void)dc->sendText(R"({"type":"ended","by":"pc"})");
    if (s.sig_) s.sig_->send(Json{{"type", "ended"}, {"by", "pc"}});
    logPrintf("session: ended at this PC");
    s.postAfter(kEndedGrace, [](Session& s2) { s2.Close("ended at the PC"); });
  });
}

// The order is fixed: the remote offer, the answer made from it, then the answer as local
// description. An offer of 65536 bytes is still taken, one of 65537 is refused.
Result<std::string> Session::Answer(const std::string& offerSdp) {
  if (offerSdp.empty() || offerSdp.size() > kMaxOfferBytes) return fail("offer sdp missing or too large");
  if (auto r = pc_->setRemoteDescription(offerSdp); !r) return failf("set remote: %w", r.error());
  auto answer = pc_->createAnswer();
  if (!answer) return failf("create answer: %w", answer.error());
  if (auto r = pc_->setLocalDescription(*answer); !r) return failf("set local: %w", r.error());
  // The extension's id is known only after both descriptions are set.
  notePlayoutDelay();
  return pc_->localDescription();
}

// Reuses the connection with its tracks and channels. The ICE restart has to come before Answer,
// so that the new answer carries fresh ICE credentials.
Result<std::string> Session::Renegotiate(const std::string& offerSdp) {
  if (isClosed()) return fail("the session has already closed");
  pc_->restartIce();
  return Answer(offerSdp);
}

void Session::notePlayoutDelay() {
  const auto& ps = video::playoutSettings();
  if (!ps.enabled) return;
  uint8_t id = sender_->headerExtensionId(kPlayoutDelayURI);
  // An id of 0 means the extension was not negotiated; playout_ is then left alone.
  if (id == 0) {
    logPrintf("playout delay: the phone did not offer it");
    return;
  }
  {
    std::lock_guard lk(mu_);
    playout_ = id;
  }
  // Cut down to whole tens, as the extension counts in steps of 10 ms: 125 / 10 * 10 gives 120.
  std::string n = std::to_string(ps.maxMs / 10 * 10);
  std::string mode = ps.mode == "zero"  ? "zero buffering (QUOR_PLAYOUT_ZERO=1)"
                     : ps.mode == "cap" ? "up to " + n + " ms always (QUOR_PLAYOUT_ADAPT=0)"
                                        : "zero buffering on a clean link, up to " + n + " ms while it loses packets";
  logPrintf("playout delay: negotiated as extension %d; %s", id, mode);
}

// A candidate that is refused is only logged, since others may still lead to a connection.
void Session::AddCandidate(const IceCandidateInit& c) {
  rtc::IceCandidate ic;
  ic.candidate = c.candidate;
  ic.sdpMid = c.sdpMid.value_or("");
  if (c.sdpMLineIndex) ic.sdpMLineIndex = static_cast<uint16_t>(*c.sdpMLineIndex);
  ic.usernameFragment = c.usernameFragment.value_or("");
  if (auto r = pc_->addIceCandidate(ic); !r) logPrintf("add candidate: %v", r.error());
}

// The answer can be out of date at once, because Close may run on another thread. Steps that
// depend on it, such as storing the capture, test closed_ again under their own lock.
bool Session::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Session::releaseInput() {
  if (inj_) inj_->ReleaseAll();
}

// Returns true only to the call that did the closing; closeAndStartOver relies on this. The order
// matters: input is let go first, then the threads are stopped and joined, and the connection and
// queue go last.
bool Session::Close(const std::string& reason) {
  std::shared_ptr<video::capture> cap;
  OwnedThread capThread;
  std::function<void()> deskOff;
  bool noticeWasUp = false, endedHere = false;
  std::chrono::steady_clock::duration age;
  int64_t pli = 0;
  bool view = false;
  {
    // What has to be stopped is only moved out under the lock. Stopping and joining under it could
    // deadlock with a thread that is itself waiting for mu_.
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    // A session that never connected was not counted and must not lower the number.
    if (counted_) {
      counted_ = false;
      --activeSessions;
    }
    cap = std::move(cap_);
    capThread = std::move(captureThread_);
    deskOff = std::exchange(deskOff_, nullptr);
    noticeWasUp = std::exchange(noticeUp_, false);
    endedHere = endedHere_;
    age = std::chrono::steady_clock::now() - started_;
    pli = pli_;
    view = id_.view;
  }
  closedSig_.close();
  // A phone that makes a new offer before the old session ever connected hints at blocked UDP.
  // replacedCounts decides from the session's age whether it is taken as such.
  if (reason == "new offer" && !viaTCP_ && !everConnected_ && hooks_.replacedCounts(age)) {
    noteUDPFailed("did not connect before the phone tried again");
  }
  if (deskOff) deskOff();
  if (noticeWasUp && hooks_.hideNotice) {
    std::lock_guard order(noticeOrder_);
    hooks_.hideNotice();
  }
  if (hooks_.consentSessionEnded) hooks_.consentSessionEnded();
  std::string viewNote = view ? gofmt(", view only: held back %d", viewDropped_.load()) : "";
  logPrintf("session closed: %s (up %s, keyframe requests %d, input ok %d rejected %d%s)",
            endedHere ? std::string("ended at the PC") : reason,
            formatDuration(std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500))), pli,
            inj_ ? inj_->ok() : 0, inj_ ? inj_->rejected() : 0, viewNote);
  releaseInput();
  stopExtras();
  // The stop has to come before the join, which would otherwise wait for a run that nobody has
  // told to end.
  if (cap) cap->stop();
  capThread.join();
  if (auto sum = pace_->summary(); !sum.empty()) logPrintf("pacing: %s", sum);
  pace_->close();
  hooks_.keepAwake(false);
  // Closing the connection ends the RTCP reader's read. (Should the last owner let go on
  // the stack's own thread, the close runs there at once: the event loop runs its own
  // thread's work inline.)
  if (pc_) pc_->close();
  rtcpReader_.join();
  queue_->stop();
  return true;
}

// Tells the phone why it is locked, passes the word to the server, and closes after the grace time
// so that the message can still go out.
void Session::lock(const std::string& reason) {
  int64_t limit = hooks_.idleLimit();
  sendJSON(Json{{"type", "locked"}, {"why", reason}, {"idle", limit}});
  // Without a server now, the word goes out right after the next connection.
  if (!sig_ || !sig_->sendText("lock-clients")) pendingLockClients = true;
  auto idle = std::chrono::nanoseconds(steadyNanos() - lastInput_.load());
  logPrintf("session locked: %s (idle %s, limit %s)", reason,
            formatDuration(std::chrono::duration_cast<std::chrono::seconds>(idle + std::chrono::milliseconds(500))),
            formatDuration(std::chrono::seconds(limit)));
  postAfter(kEndedGrace, [reason](Session& s) { s.Close("locked: " + reason); });
}

// Plans its next look only on Again; Stop and Lock end the chain. The limit and the sign-in rule
// are asked for each time, so a change takes effect at the next look.
void Session::watchIdle() {
  auto idle = std::chrono::nanoseconds(steadyNanos() - lastInput_.load());
  switch (person::idleStep(isClosed(), hooks_.mfaRequired(), idle, hooks_.idleLimit())) {
    case person::IdleStep::Stop: return;
    case person::IdleStep::Lock: return lock("idle");
    case person::IdleStep::Again: postAfter(person::kIdleCheckEvery, [](Session& s) { s.watchIdle(); });
  }
}

void Session::setIdentity(const OfferIdentity& id) {
  std::lock_guard lk(mu_);
  id_ = id;
}

// Returns a copy, so the caller can go on using it without the lock while setIdentity replaces the
// original.
OfferIdentity Session::identity() const {
  std::lock_guard lk(mu_);
  return id_;
}

// Only stores the wish. showNotice reads it after the connection is up, so it has to be set before
// that.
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

// Null before the capture starts and after Close. The bare pointer is good only as long as
// something still owns the capture.
video::capture* Session::captureForTests() const {
  std::lock_guard lk(mu_);
  return cap_.get();
}

}  // namespace quor
