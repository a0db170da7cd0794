// What the signaling loop needs of a remote session, so that the loop can be built and
// tested before (and apart from) the session itself. The session implements this
// interface; the loop creates it through the factory its caller passes in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/signaling/iceservers.h"
#include "host/signaling/sigmsg.h"

namespace quor {

class signaler;

class SessionSeam {
 public:
  virtual ~SessionSeam() = default;

  // Takes the phone's offer and returns the answer's SDP.
  virtual Result<std::string> answer(const std::string& offerSdp) = 0;
  // An ICE restart of the running session: the renewed answer's SDP.
  virtual Result<std::string> renegotiate(const std::string& offerSdp) = 0;
  virtual void addCandidate(const IceCandidateInit& c) = 0;
  // Ends the session (idempotent); the reason goes to the log.
  virtual void close(const std::string& reason) = 0;
  // Not closed yet.
  virtual bool live() const = 0;
  // Locks the PC's screen and ends the session (idleness or policy).
  virtual void lock(const std::string& reason) = 0;

  // Who the session belongs to; set once before the session is answered.
  virtual void setIdentity(const OfferIdentity& id) = 0;
  virtual OfferIdentity identity() const = 0;
  // Whether the on-screen notice is shown while the session runs.
  virtual void setNotice(bool on) = 0;
  // The session runs only over relays reached by TCP/TLS.
  virtual bool viaTCP() const = 0;
};

struct SessionParams {
  std::vector<IceServer> iceServers;
  std::string quality;  // a level name
  signaler* sig = nullptr;
  std::string codec;    // "h264" or "h265"
};

using SessionFactory = std::function<Result<std::shared_ptr<SessionSeam>>(const SessionParams&)>;

}  // namespace quor
