// The loop's handling of server messages: it owns the current session (at most one)
// and carries out every message type the agent acts on. Only the loop's thread calls it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "host/signaling/signaling.h"

namespace quor {

// How many bytes of the log the server may ask for in one report.
inline constexpr size_t kLogProbeBudget = 7800;

class Dispatcher {
 public:
  Dispatcher(const Config& cfg, const SignalingDeps& deps, signaler& sig);

  // A new connection: the last "peer" is forgotten.
  void newConnection();
  void handle(const sigMsg& m);
  // Closes and drops the current session, if any, and clears promptsLive.
  void dropSession(const std::string& reason);

 private:
  using Handler = void (Dispatcher::*)(const sigMsg&);
  struct Route {
    std::string_view type;
    Handler handler;
  };
  static const Route kRoutes[];

  void onOffer(const sigMsg& m);
  void onIce(const sigMsg& m);
  void onBye(const sigMsg& m);
  void onPeer(const sigMsg& m);
  void onPolicy(const sigMsg& m);
  void onPresence(const sigMsg& m);
  void onSetConfig(const sigMsg& m);
  void onUpdateCheck(const sigMsg& m);
  void onProbeLab(const sigMsg& m);
  void onProbeLog(const sigMsg& m);
  void onProbeTouch(const sigMsg& m);
  void onProbeEncode(const sigMsg& m);
  void onProbeCapacity(const sigMsg& m);

  void renewSession(const sigMsg& m, const OfferIdentity& id);
  bool admit(const sigMsg& m, const OfferIdentity& id, const std::string& consentName);
  void openSession(const sigMsg& m, const OfferIdentity& id, const std::string& consentName);
  void sendAnswer(const std::string& sdp);
  bool sessionLive() const;
  void report(const std::string& kind, const std::string& text);
  // Runs a probe on its own thread, or reports the busy text while a session is live.
  void probe(const std::string& kind, bool refuseWhileLive, std::function<std::string()> work);

  const Config& cfg_;
  const SignalingDeps& deps_;
  signaler& sig_;
  std::shared_ptr<SessionSeam> session_;
  PeerNote lastPeer_;
  TaskGroup tasks_;  // last: its threads are joined before the rest goes
};

}  // namespace quor
