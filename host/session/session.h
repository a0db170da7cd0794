// One remote session: a WebRTC peer connection with one phone, its video track fed by the
// capture runner, an optional audio track, the data channels "input" (control and input)
// and "files", and the bookkeeping that decides when the session has failed. The
// signaling loop makes it for an offer, answers, renews it on an ICE restart, feeds it
// candidates and closes it; everything else happens on the WebRTC stack's callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "host/input/input.h"
#include "host/signaling/session_seam.h"
#include "host/startup/config.h"
#include "host/transport/lab.h"
#include "host/transport/pacer.h"
#include "host/video/capture.h"
#include "rtc/peerconnection.h"

namespace quor {

// Connected sessions in this process; sessionBusy() while there is one.
extern std::atomic<int64_t> activeSessions;
bool sessionBusy();

// The first level from `asked` down ("hi", "med", "lo", "min"; an unknown name starts at
// "hi") whose frame rate does not exceed the ceiling; "min" when none does.
std::string levelWithin(const std::string& asked, int64_t fpsCeiling);

// The parts around a session, each with what a PC without them does. Tests replace them.
struct SessionHooks {
  std::function<void(bool on)> keepAwake;                  // default: the process's keep-awake switch
  // The start-up decisions: the frame-rate ceiling, H.265, and the share of the machine
  // 60 fps takes (in percent). Defaults: what start-up measured.
  std::function<int64_t()> fpsCeiling;
  // Tests read what the control channel would have sent on "input"; empty: nothing extra.
  std::function<void(const Json&)> sentOnInput;
  std::function<bool()> hevcAvailable;
  std::function<int64_t()> cpu60;
  // The on-screen notice; show gets the end-here action.
  std::function<void(const std::string& peer, bool view, std::function<void()> endHere)> showNotice;
  std::function<void()> hideNotice;
  std::function<void()> consentSessionEnded;
  std::function<void()> consentEndedHere;
  std::function<void()> armNetFault;
  std::function<int64_t()> idleLimit = [] { return int64_t{0}; };  // seconds
  std::function<bool()> mfaRequired = [] { return false; };
  std::function<void(const std::string& why)> noteUDPFailed;  // default: the UDP failure memory
  std::function<void()> noteUDPHeld;
  // Which desktop has input (system mode); default: the user's own, always.
  input::VerdictNow verdictNow;
  // Where input goes; default: the system's keyboard and mouse.
  input::InputSender* inputSender = nullptr;
  // Adjusts each capture before it runs (tests pick a test source or a stand-in encoder).
  std::function<void(video::CaptureSetup&)> tweakCapture;
  // Only the PeerConnection's addresses ICE may use (tests keep it on loopback).
  std::vector<std::string> iceAddresses;
  // A network under the stack that impairs the path (fault knobs, tests); none: the real one.
  std::shared_ptr<rtc::NetworkHook> network;

  std::chrono::milliseconds neverConnectedAfter{20000};
  std::chrono::milliseconds heldAfter{120000};
  std::chrono::milliseconds heartbeatEvery{400};
};

class Session final : public SessionSeam, public std::enable_shared_from_this<Session> {
 public:
  // The codec is "h265" only when asked exactly so.
  static Result<std::shared_ptr<Session>> NewSession(const Config& cfg, const std::vector<IceServer>& ice,
                                                     const std::string& quality, signaler* sig,
                                                     const std::string& codec, SessionHooks hooks = {});
  ~Session() override;

  // SessionSeam
  Result<std::string> answer(const std::string& offerSdp) override { return Answer(offerSdp); }
  Result<std::string> renegotiate(const std::string& offerSdp) override { return Renegotiate(offerSdp); }
  void addCandidate(const IceCandidateInit& c) override { AddCandidate(c); }
  void close(const std::string& reason) override { Close(reason); }
  bool live() const override { return !isClosed(); }
  void lock(const std::string& reason) override;
  void setIdentity(const OfferIdentity& id) override;
  OfferIdentity identity() const override;
  void setNotice(bool on) override;
  bool viaTCP() const override { return viaTCP_; }

  Result<std::string> Answer(const std::string& offerSdp);
  Result<std::string> Renegotiate(const std::string& offerSdp);
  void AddCandidate(const IceCandidateInit& c);
  void Close(const std::string& reason);
  bool isClosed() const;
  void endHere();
  void noteUDPFailed(const std::string& why);

  // Control channel
  void onInput(std::string_view bytes);
  void sendJSON(const Json& v);
  void sendHostInfo();
  void sendScreen(const std::string& state);
  void setQuality(const std::string& level);
  void onKeyframeRequest();
  void onLossReport();
  void onKeyframeLost();
  void onREMB(uint64_t bitsPerSecond);

  std::string quality() const;
  std::string codec() const { return codec_; }
  uint8_t playoutExtension() const;
  int64_t keyframeRequests() const;
  const input::Injector& injector() const { return *inj_; }
  std::shared_ptr<rtc::PeerConnection> peerConnection() const { return pc_; }
  video::capture* captureForTests() const;

 private:
  Session(const Config& cfg, signaler* sig, SessionHooks hooks);
  void wire();
  void onState(rtc::PeerConnectionState s);
  void onConnected();
  void onChannel(std::shared_ptr<rtc::DataChannel> dc);
  void readRtcp(std::shared_ptr<rtc::RtpSender> sender);
  void watchNeverConnected();
  void startCapture();
  void giveUpIfSilent();
  void heartbeat(std::shared_ptr<rtc::DataChannel> dc);
  void logPair();
  void showNotice();
  void notePlayoutDelay();
  void onControl(const std::string& kind, std::string_view bytes);
  void startExtras();
  void stopExtras();
  void releaseInput();
  void spawn(std::function<void()> fn);  // a task on a thread of its own, errors logged
  bool waitClosed(std::chrono::milliseconds d);  // false: the time passed, the session still open

  const Config cfg_;
  signaler* sig_;
  SessionHooks hooks_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::LocalTrack> track_;
  std::shared_ptr<rtc::RtpSender> sender_;
  std::shared_ptr<rtc::LocalTrack> audioTrack_;
  std::unique_ptr<input::InputSender> ownSender_;
  std::unique_ptr<input::Injector> inj_;
  bool viaTCP_ = false;
  bool made_ = false;  // NewSession finished
  std::string codec_;
  std::atomic<bool> everConnected_{false};
  std::atomic<int64_t> connectedAt_{0};
  std::atomic<int64_t> heardAt_{0};
  std::atomic<bool> udpNoted_{false};
  std::atomic<int64_t> lastInput_{0};
  std::atomic<int64_t> viewDropped_{0};
  std::atomic<int64_t> deskHeld_{0};
  std::atomic<int64_t> remb_{0};
  std::shared_ptr<transport::pacer> pace_;
  transport::rembWatch rembLog_{transport::processEnv};
  Signal closedSig_;

  mutable std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::shared_ptr<rtc::DataChannel> filesDC_;
  std::string quality_;
  std::shared_ptr<video::capture> cap_;
  bool closed_ = false;
  bool counted_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int64_t pli_ = 0;
  uint8_t playout_ = 0;
  OfferIdentity id_;
  bool notice_ = true;
  bool noticeUp_ = false;
  bool endedHere_ = false;
  std::function<void()> deskOff_;
};

}  // namespace quor
