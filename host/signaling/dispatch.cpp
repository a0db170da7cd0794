/*
 * Passes each server message to the handler for its type and keeps the one session those handlers
 * open, renew and end. An offer is given an identity, passes consent, replaces the old session and
 * is answered through the signaler; later candidates, byes and policies act on that session.
 * Probes, the config report and the policy lock run as tasks, so the message loop does not wait
 * for them. The session pointer belongs to the loop's thread, so tasks are handed a copy or a
 * value worked out beforehand.
 */
#include "host/signaling/dispatch.h"

#include <algorithm>

#include "common/log.h"
#include "host/signaling/udppolicy.h"
#include "host/config/logfile.h"
#include "host/video/families.h"

namespace quor {
namespace {

constexpr std::string_view kBusySettings = "a session is live; not changing settings while someone is working\n";
constexpr std::string_view kBusyProbing = "a session is live; not probing while someone is working\n";

bool isLevelName(std::string_view q) {
  return std::find(video::kLevelNames.begin(), video::kLevelNames.end(), q) != video::kLevelNames.end();
}

}  // namespace

// ---- Dispatcher ----

const Dispatcher::Route Dispatcher::kRoutes[] = {
    {"offer", &Dispatcher::onOffer},
    {"ice", &Dispatcher::onIce},
    {"bye", &Dispatcher::onBye},
    {"peer", &Dispatcher::onPeer},
    {"policy", &Dispatcher::onPolicy},
    {"presence", &Dispatcher::onPresence},
    {"set-config", &Dispatcher::onSetConfig},
    {"update-check", &Dispatcher::onUpdateCheck},
    {"probe-lab", &Dispatcher::onProbeLab},
    {"probe-log", &Dispatcher::onProbeLog},
    {"probe-touch", &Dispatcher::onProbeTouch},
    {"probe-encode", &Dispatcher::onProbeEncode},
    {"probe-capacity", &Dispatcher::onProbeCapacity},
};

// Only references are kept, so all three arguments must outlive the dispatcher and its tasks.
Dispatcher::Dispatcher(const Config& cfg, const SignalingDeps& deps, signaler& sig)
    : cfg_(cfg), deps_(deps), sig_(sig) {}

// A peer note belongs to the connection it came on; an old one would lend its name and view flag
// to the next offer.
void Dispatcher::newConnection() { lastPeer_ = PeerNote{}; }

void Dispatcher::handle(const sigMsg& m) {
  // A type that is not in the table matches no route and is ignored.
  for (const Route& r : kRoutes) {
    if (r.type == m.Type) return (this->*r.handler)(m);
  }
}

void Dispatcher::dropSession(const std::string& reason) {
  if (session_) {
    session_->close(reason);
    session_.reset();
  }
  promptsLive = false;
}

bool Dispatcher::sessionLive() const { return session_ && session_->live(); }

void Dispatcher::report(const std::string& kind, const std::string& text) { deps_.report(cfg_, kind, text); }

void Dispatcher::sendAnswer(const std::string& sdp) {
  sigMsg a;
  a.Type = "answer";
  a.SDP = sdp;
  a.Pin = deps_.identityInUse;
  sig_.send(a);
}

void Dispatcher::onOffer(const sigMsg& m) {
  OfferIdentity id = fromOffer(m, lastPeer_);
  // A restart skips consent because renewSession only touches a session with the same identity,
  // which was admitted when it was opened.
  if (m.Restart) return renewSession(m, id);
  // The suffix keeps view-only and full access apart: consentNeeded and consentAllowed both
  // receive this name, so "Phone" and "Phone (view only)" are different entries to them.
  std::string consentName = id.peerName + (id.view ? " (view only)" : "");
  if (!admit(m, id, consentName)) return;
  // Only a report from the phone that holds the current session counts, and only if that session
  // was not already on TCP. It has to be read before dropSession clears session_.
  if (m.Nothing && session_ && !session_->viaTCP() && session_->identity() == id) {
    deps_.noteUDPFailed("delivered nothing to the phone");
  }
  // Comes after admit, so a refused offer leaves the running session alone.
  dropSession("new offer");
  openSession(m, id, consentName);
}

// An ICE restart renews the running session of the same phone, or tells the phone to
// start over.
void Dispatcher::renewSession(const sigMsg& m, const OfferIdentity& id) {
  if (session_ && session_->identity() == id) {
    auto sdp = session_->renegotiate(m.SDP);
    if (sdp) {
      logPrintf("ICE restart: renewed the path; the stream kept running");
      sendAnswer(*sdp);
      return;
    }
    logPrintf("ICE restart could not be applied (%v); the phone starts over", sdp.error());
  } else {
    logPrintf("ICE restart could not be applied (no session of this phone's); the phone starts over");
  }
  // Reached both when no session matches and when the matching one failed to renegotiate. That
  // session is not dropped here; a fresh offer replaces it.
  tellStartOver(&sig_, "a renewal of a session that is gone");
}

// Consent: the PC's user (or the access code) decides whether the phone comes in. When
// not, the phone has been answered already.
bool Dispatcher::admit(const sigMsg& m, const OfferIdentity& id, const std::string& consentName) {
  std::optional<std::string> reason = deps_.consentNeeded(cfg_, consentName);
  if (!reason) return true;
  // In code mode the gate does the talking to the phone, so nothing is sent from here.
  if (cfg_.Consent == "code") return deps_.codeGate(sig_, id.peerName, id, consentName, m.Code);
  logPrintf("consent: asking at the PC before %q connects (%s)", consentName, *reason);
  sigMsg asking;
  asking.Type = "consent";
  asking.State = "asking";
  asking.Why = *reason;
  // Sent before askConsent, which holds the loop's thread until there is an outcome, so the phone
  // learns why it waits. No other message is handled in the meantime.
  sig_.send(asking);
  ConsentOutcome out = deps_.askConsent(id.peerName, id.view, kConsentWait);
  logPrintf("consent: %s", out.text);
  if (out.allowed) return true;
  sigMsg refused;
  refused.Type = "refused";
  refused.Why = out.text;
  sig_.send(refused);
  return false;
}

void Dispatcher::openSession(const sigMsg& m, const OfferIdentity& id, const std::string& consentName) {
  IceAnswer ice = deps_.fetchIce(cfg_);
  SessionIce chosen = sessionICE(ice.servers, ice.turn);
  if (!chosen.reason.empty()) logPrintf("transport: %s -- this session goes through the relay over TCP/TLS", chosen.reason);
  SessionParams params;
  params.iceServers = chosen.servers;
  // A level name that is not in the list, or none at all, falls back to the configured quality.
  params.quality = isLevelName(m.Q) ? m.Q : cfg_.Quality;
  params.codec = deps_.chooseCodec(m.Codec, m.SDP);
  params.sig = &sig_;
  auto made = deps_.newSession(params);
  if (!made) {
    logPrintf("session: %v", made.error());
    return;
  }
  std::shared_ptr<SessionSeam> s = *made;
  s->setNotice(cfg_.Notice.value_or(true));
  // Set before the session is stored, since onIce, onBye and renewSession compare against this
  // identity.
  s->setIdentity(id);
  // Set before the answer is made and taken back if that fails, so the flag does not outlast a
  // session that never started.
  promptsLive = id.prompts;
  auto sdp = s->answer(m.SDP);
  if (!sdp) {
    logPrintf("answer: %v", sdp.error());
    s->close("answer failed");
    promptsLive = false;
    return;
  }
  // Consent is recorded and the session stored only once an answer exists; a failed offer leaves
  // neither behind.
  deps_.consentAllowed(consentName);
  session_ = s;
  logPrintf("answered offer (turn=%v, quality=%s, codec=%s, relay over tcp=%v)", ice.turn, params.quality,
            params.codec, s->viaTCP());
  sendAnswer(*sdp);
}

void Dispatcher::onIce(const sigMsg& m) {
  // Candidates without a session, and empty ones, are dropped.
  if (!session_ || !m.Candidate || m.Candidate->candidate.empty()) return;
  OfferIdentity id = session_->identity();
  // A stamped session takes candidates from its own device only; an unstamped one cannot tell
  // devices apart and takes them all.
  if (id.stamped && m.Device != id.device) return;
  session_->addCandidate(*m.Candidate);
}

void Dispatcher::onBye(const sigMsg& m) {
  if (!session_) return;
  OfferIdentity id = session_->identity();
  bool end = false;
  // Without a device on either side the bye cannot be matched, so it ends the session. With a
  // match, it ends it unless the bye is for control only and the session is view only. A bye from
  // device B leaves the session of device A running.
  if (m.Device.empty() || !id.stamped) {
    end = true;
  } else if (m.Device == id.device) {
    end = !(m.OnlyControl && id.view);
  } else {
    logPrintf("bye for device %q: not this session's; it goes on", m.Device);
  }
  if (end) dropSession("bye via signal");
}

void Dispatcher::onPeer(const sigMsg& m) {
  lastPeer_ = PeerNote{clipName(m.Who), m.View};
  if (lastPeer_.view) logPrintf("peer: %q joined (view only)", lastPeer_.name);
  else logPrintf("peer: %q joined", lastPeer_.name);
}

void Dispatcher::onPolicy(const sigMsg& m) {
  if (!m.MFA) return;
  bool switchedOn = deps_.applyPolicy(*m.MFA, m.Idle);
  if (switchedOn && session_) {
    // The task holds its own shared_ptr, so the session object stays alive even if the loop drops
    // it before the lock has run.
    std::shared_ptr<SessionSeam> s = session_;
    tasks_.spawn("policy lock", [s] { s->lock("policy"); });
  }
}

void Dispatcher::onPresence(const sigMsg& m) {
  if (m.Clients) logPrintf("presence: clients=%d", *m.Clients);
}

void Dispatcher::onSetConfig(const sigMsg& m) {
  if (sessionLive()) return report("config", std::string(kBusySettings));
  auto summary = deps_.applyConfigChange(deps_.configPath, m.Config ? *m.Config : Json::object());
  if (!summary) return report("config", "refused: " + summary.error().text() + "\n");
  logPrintf("config: owner set %s; restarting into it", *summary);
  // Report and exit share one task in this order, so the report is tried before the process ends.
  // The text is copied because summary is gone by the time the task runs.
  tasks_.spawn("config report", [this, text = "set " + *summary + "; restarting into it\n"] {
    report("config", text);
    deps_.exitProcess(0);
  });
}

void Dispatcher::onUpdateCheck(const sigMsg&) { deps_.checkUpdateNow(); }

void Dispatcher::probe(const std::string& kind, bool refuseWhileLive, std::function<std::string()> work) {
  // Worked out here because session_ may only be read on the loop's thread; the task gets the
  // result by value.
  bool busy = refuseWhileLive && sessionLive();
  tasks_.spawn("probe " + kind, [this, kind, busy, work = std::move(work)] {
    report(kind, busy ? std::string(kBusyProbing) : work());
  });
}

void Dispatcher::onProbeLab(const sigMsg&) {
  probe("lab", true, [this] {
    std::string text = deps_.probeLab();
    logPrintf("encoder lab:\n%s", text);
    return text;
  });
}

void Dispatcher::onProbeLog(const sigMsg& m) {
  // Passes false, as the touch probe does, so it also runs during a live session; the lab, encode
  // and capacity probes are refused then. The match text is copied because the message does not
  // outlive the handler.
  probe("log", false, [this, match = m.Match] {
    return logTailMatching(logPathFor(deps_.configPath), kLogProbeBudget, match);
  });
}

void Dispatcher::onProbeTouch(const sigMsg&) {
  probe("touch", false, [this] {
    TouchReport r = deps_.probeTouch();
    logPrintf("touch probe: accepted=%v\n%s", r.accepted, r.text);
    return r.text;
  });
}

void Dispatcher::onProbeEncode(const sigMsg& m) {
  probe("encode", true, [this, level = m.Level] {
    std::string text = deps_.probeEncode(level);
    logPrintf("encode probe:\n%s", text);
    return text;
  });
}

void Dispatcher::onProbeCapacity(const sigMsg&) {
  probe("capacity", true, [this] {
    std::string text = deps_.probeCapacity();
    logPrintf("capacity probe:\n%s", text);
    return text;
  });
}

}  // namespace quor
