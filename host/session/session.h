// One remote session: a WebRTC peer connection with one phone, its video track fed by the
// capture runner, an optional audio track, the data channels "input" (control and input)
// and "files", and the bookkeeping that decides when the session has failed.
//
// Threads. Each session has one serial task queue ("session"): the stack's callbacks
// (connection state, data channels and their messages, candidates) only post to it, and
// its timers (never connected, held, the silence check, the heartbeat, the grace before
// an ending close) are delayed tasks on it, so nothing slow runs on the stack's thread.
// Two threads block on a read and are owned and joined by the session: the RTCP reader
// ("session rtcp") and the capture runner's loop ("capture"), which starts its own
// reader and process watchers per encoder run (see host/video/capture.h).
//
// The signaling loop calls NewSession, Answer, Renegotiate, AddCandidate, Close, lock,
// setIdentity, identity and setNotice; Close may be called from any thread, once or more.
// onInput, the control channel and the timers run on the queue; tests may call onInput
// directly.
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
#include "host/extras/transfer.h"
#include "host/input/input.h"
#include "host/signaling/session_seam.h"
#include "host/config/config.h"
#include "host/config/policy.h"
#include "host/config/sessions.h"
#include "host/transport/lab.h"
#include "host/transport/pacer.h"
#include "host/video/capture.h"
#include "host/video/encsettings.h"
#include "rtc/peerconnection.h"

namespace quor {
namespace extras {
class audioPipe;
class ClipboardWatcher;
}  // namespace extras



// What start-up decided for every session; read-only once the agent runs.
struct SessionContext {
  video::EncoderChoice encoder;              // options, keyframe mode, H.265, frame-rate ceiling
  std::optional<rtc::Certificate> identity;  // none: each session makes its own certificate
};

// The parts around a session, each with what a PC without them does. Tests replace them.
struct SessionHooks {
  SessionContext context;
  std::function<void(bool on)> keepAwake;                  // default: the process's keep-awake switch
  // Tests read what the control channel would have sent on "input"; empty: nothing extra.
  std::function<void(const Json&)> sentOnInput;
  // The on-screen notice; show gets the end-here action.
  std::function<void(const std::string& peer, bool view, std::function<void()> endHere)> showNotice;
  std::function<void()> hideNotice;
  std::function<void()> consentSessionEnded;
  std::function<void()> consentEndedHere;
  std::function<void()> armNetFault;
  std::function<int64_t()> idleLimit = [] { return quor::idleLimit.load(); };  // seconds
  std::function<bool()> mfaRequired = [] { return quor::mfaRequired.load(); };
  std::function<void(const std::string& why)> noteUDPFailed;  // default: the UDP failure memory
  std::function<void()> noteUDPHeld;
  // Whether a session replaced by the phone's next offer before it connected, after
  // trying this long, counts as a UDP failure; default: the retry-burst filter.
  std::function<bool(std::chrono::nanoseconds tryingFor)> replacedCounts;
  // Tells the phone to start over after a failure; default: the signaling loop's limiter.
  std::function<void(const std::string& why)> tellStartOver;
  // Which desktop has input (system mode); default: the user's own, always.
  input::VerdictNow verdictNow;
  // System mode: subscribes to the desktop that has input leaving (called before the new
  // one is published) and changing; returns what unsubscribes both. Default: none.
  std::function<std::function<void()>(std::function<void()> leaving, std::function<void()> changed)> watchDesk;
  // Where input goes; default: the system's keyboard and mouse.
  input::InputSender* inputSender = nullptr;
  // The notice's tab, kept free of remote presses; default: no notice.
  input::NoticeRectNow noticeRect;
  // Real touch, and whether the phone is told it is there; default: none (touches
  // become mouse actions).
  input::TouchInjector* touch = nullptr;
  std::function<bool()> realTouch;
  // System mode: the agent runs as the system account, so file work runs as the person
  // signed in at the PC; default: off (the agent is that person).
  bool systemMode = false;
  // The desktop state and process starter the sound's encoder follows, as the screen's
  // does (system mode: refused, and silent, while the desktop may not be captured);
  // default: always allowed, started here.
  video::FFmpegHost deskHost;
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
  // True for the call that closed the session; later calls do nothing.
  bool Close(const std::string& reason);
  bool isClosed() const;
  // The End button of the notice (any thread): the phone is told, then the session closes.
  void endHere();
  void noteUDPFailed(const std::string& why);
  // Runs what the stack would have reported about the connection, as it would (tests).
  void stateForTests(rtc::PeerConnectionState s) { onState(s); }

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
  static void onChannel(const std::function<void(std::function<void(Session&)>)>& onQueue,
                        const std::shared_ptr<extras::FileTransfer>& files, std::shared_ptr<rtc::DataChannel> dc);
  void onRtcp(const std::vector<rtc::RtcpPacket>& packets);
  void neverConnected();
  void startCapture();
  void giveUpIfSilent();
  void logPair();
  void showNotice();
  void notePlayoutDelay();
  void onControl(const std::string& kind, std::string_view bytes);
  void startExtras();
  void stopExtras();
  void releaseInput();
  // Runs fn on the session's queue while the session lives.
  void post(std::function<void(Session&)> fn);
  void postAfter(std::chrono::nanoseconds d, std::function<void(Session&)> fn);
  // Closes, then tells the phone to start over: only the call that closed it does.
  void closeAndStartOver(const std::string& reason, const std::string& why);
  void heartbeatTick(std::shared_ptr<rtc::DataChannel> dc);
  void watchHeld();
  // Every few seconds from the opening of "input": locks a session left idle too long.
  void watchIdle();

  const Config cfg_;
  signaler* sig_;
  SessionHooks hooks_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::LocalTrack> track_;
  std::shared_ptr<rtc::RtpSender> sender_;
  std::shared_ptr<rtc::LocalTrack> audioTrack_;
  std::unique_ptr<input::InputSender> ownSender_;
  std::unique_ptr<input::Injector> inj_;
  std::shared_ptr<extras::FileTransfer> files_;  // file requests and the "files" channel
  bool viaTCP_ = false;
  bool made_ = false;  // NewSession finished
  std::string codec_;
  std::atomic<bool> everConnected_{false};
  std::atomic<int64_t> connectedAt_{0};  // steady-clock nanoseconds; 0: never connected
  std::atomic<int64_t> heardAt_{0};      // steady-clock nanoseconds of the last RTCP
  std::atomic<bool> udpNoted_{false};
  std::atomic<int64_t> lastInput_{0};    // steady-clock nanoseconds
  std::atomic<int64_t> viewDropped_{0};
  std::atomic<int64_t> deskHeld_{0};
  std::atomic<int64_t> remb_{0};
  // The phone's last reported loss, read by the playout-delay interceptor.
  std::shared_ptr<video::LossTime> lossAt_ = std::make_shared<video::LossTime>(0);
  std::shared_ptr<transport::pacer> pace_;
  transport::rembWatch rembLog_{transport::processEnv};
  Signal closedSig_;
  // Made before anything can post; stopped by Close. The stack's callbacks hold it, not
  // the session.
  std::shared_ptr<TaskQueue> queue_;
  OwnedThread rtcpReader_;

  mutable std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::shared_ptr<rtc::DataChannel> filesDC_;
  std::string quality_;
  std::shared_ptr<video::capture> cap_;
  OwnedThread captureThread_;
  bool closed_ = false;
  bool counted_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int64_t pli_ = 0;
  uint8_t playout_ = 0;
  OfferIdentity id_;
  bool notice_ = true;
  bool noticeUp_ = false;
  // Held around each show and hide of this session's notice, so that they reach the
  // notice in the order the session decided them (taken before mu_, never inside it).
  std::mutex noticeOrder_;
  bool endedHere_ = false;
  std::function<void()> deskOff_;
  std::shared_ptr<extras::audioPipe> audio_;           // the session's sound, while it runs
  std::shared_ptr<extras::ClipboardWatcher> clip_;     // clipboard sync, while it runs
  OwnedThread audioThread_;                            // runs audio_
  OwnedThread clipThread_;                             // runs clip_
};

}  // namespace quor
