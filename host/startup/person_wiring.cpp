/*
 * Fills the hook tables of the signaling loop and of a session with small lambdas that forward to
 * long-lived objects: the touch service, the consent memory, the code gate and the system notice.
 * Both wiring functions use the same touch service, so signaling and sessions act on one state.
 * The hooks keep references to that service and to the notice, so both must outlive them.
 */
#include "host/startup/person_wiring.h"

#include "host/diag/touchprobe.h"
#include "host/input/touch.h"
#include "host/person/codegate.h"
#include "host/person/consent.h"
#include "host/person/policy.h"
#include "platform/notice.h"
#include "platform/screen.h"
#include "platform/touch.h"

namespace quor::person {
namespace {

// The process's touch thread; real touch is never offered when the configuration turns
// it off, though touches that arrive are still injected.
input::TouchService& touchService(const Config& cfg) {
  // Built on the first call with that call's configuration; the cfg of later calls is ignored. The
  // last argument is true only when RealTouch is present and false, so an unset value does not
  // turn real touch off. The object is never deleted, because hooks still refer to it.
  static input::TouchService* t = new input::TouchService(
      platform::systemTouch(), [] { return platform::primaryScreenSize(); }, cfg.RealTouch.has_value() && !*cfg.RealTouch);
  return *t;
}

}  // namespace

void wireSignaling(SignalingDeps& deps, const Config& cfg) {
  input::TouchService& touch = touchService(cfg);
  // A value taken once at wiring time, unlike the session's realTouch hook, which asks the service
  // again on each call.
  deps.facts.touch = touch.realTouch();
  // The server's touch probe may adopt what works for the rest of the process.
  deps.probeTouch = [&touch] {
    diag::TouchProbeResult r = diag::touchProbe(diag::TouchProbeHost::standard(touch), true);
    return TouchReport{r.works, r.text};
  };
  deps.consentNeeded = [](const Config& current, const std::string& name) {
    return consentMemory().needed(current.Consent, name, Clock::now());
  };
  deps.askConsent = [](const std::string& peer, bool view, Duration limit) {
    Answer a = whileAsking([&] {
      // The cast drops fractions: a limit of 1.9 s is passed on as 1, and one below a second as 0.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      platform::ConsentAnswer got = platform::askConsent(peer, view, static_cast<int>(secs));
      return Answer{got.allowed, got.text};
    });
    return ConsentOutcome{a.allowed, a.text};
  };
  deps.codeGate = [](signaler& sig, const std::string& peer, const OfferIdentity&, const std::string& consentName,
                     const std::string& code) {
    CodeGateIO io{[&sig](const Json& j) { sig.send(j); }, platform::showCodeAtThePC};
    return codeGateOK(codeGate(), io, peer, consentName, code, CodeClock::now());
  };
  deps.consentAllowed = [](const std::string& name) { consentMemory().allowed(name); };
  deps.applyPolicy = applyPolicy;
}

void wireSession(SessionHooks& hooks, const Config& cfg) {
  input::TouchService& touch = touchService(cfg);
  hooks.touch = &touch;
  hooks.realTouch = [&touch] { return touch.realTouch(); };
  platform::Notice& notice = platform::systemNotice();
  hooks.showNotice = [&notice](const std::string& peer, bool view, std::function<void()> endHere) {
    notice.show(peer, view, std::move(endHere));
  };
  hooks.hideNotice = [&notice] { notice.hide(); };
  hooks.noticeRect = [&notice]() -> std::optional<input::NoticeRect> {
    auto r = notice.tab();
    if (!r) return std::nullopt;
    return input::NoticeRect{r->left, r->top, r->right, r->bottom};
  };
  // The clock is read when the hook runs, not when it is installed.
  hooks.consentSessionEnded = [] { consentMemory().sessionEnded(Clock::now()); };
  hooks.consentEndedHere = [] { consentMemory().endedHere(Clock::now()); };
}

}  // namespace quor::person
