// The control channel: every message on "input" in both directions but file contents —
// the phone's input and requests, and the agent's status messages.
#include <cmath>

#include "common/gofmt.h"
#include "common/log.h"
#include "host/admin/catalogue.h"
#include "host/admin/pipeserve.h"
#include "host/extras/audiopipe.h"
#include "host/extras/clipboard.h"
#include "host/extras/request.h"
#include "host/input/inputmsg.h"
#include "host/session/session.h"
#include "host/config/version.h"
#include "host/video/levels.h"

namespace quor {
namespace {

// Larger incoming messages are refused before they are decoded.
constexpr size_t kMaxControlMessage = extras::kControlMessageLimit;
// Transfer ids run from 0 to this, inclusive.
constexpr int64_t kMaxTransferId = 1048576;
// How often the held-back messages of a view-only session are logged: the first, then every nth.
constexpr int64_t kViewLogEvery = 100;
constexpr int64_t kKeyframeLogEvery = 20;
constexpr int64_t kDeskHeldLogEvery = 20;
// The most clipboard text the phone may send, in bytes.
constexpr size_t kMaxClipboardText = 49152;

bool isUserActivity(std::string_view t) {
  for (std::string_view k : {"b", "k", "m", "w", "ls", "tp", "get", "put", "txt", "clip", "cancel"}) {
    if (t == k) return true;
  }
  return false;
}

bool isControlKind(std::string_view t) {
  for (std::string_view k : {"clip", "ls", "get", "put", "cancel", "admin"}) {
    if (t == k) return true;
  }
  return false;
}

}  // namespace

void Session::onInput(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxControlMessage) {
    inj_->Reject();
    // Clipboard text within its limit can still make too large a message once escaped:
    // the phone is told why it was not set.
    if (cfg_.Clipboard && !identity().view && extras::isClipMessage(bytes)) sendJSON(extras::clipTooLarge());
    return;
  }
  auto j = parseJson(bytes);
  if (!j || !j->is_object() || !j->contains("t") || !(*j)["t"].is_string()) {
    inj_->Reject();
    return;
  }
  std::string t = (*j)["t"].get<std::string>();
  OfferIdentity id = identity();
  if (id.view && t != "q" && t != "bye") {
    int64_t n = ++viewDropped_;
    if (n == 1 || n % kViewLogEvery == 0) logPrintf("view only: held back %d message(s) from %q", n, id.peerName);
    return;
  }
  if (isUserActivity(t)) lastInput_ = steadyNanos();
  if (isControlKind(t)) return onControl(t, bytes);
  auto m = input::parseInput(bytes);
  if (!m) {
    inj_->Reject();
    return;
  }
  if (m->T == "q") return setQuality(m->L);
  if (m->T == "bye") {
    Close("bye");
    return;
  }
  inj_->Apply(*m);
}

// File, clipboard and admin requests. Their services come with later work; until then
// the requests are checked and answered as far as this channel goes.
void Session::onControl(const std::string& kind, std::string_view bytes) {
  auto request = extras::parseControlRequest(bytes);
  if (!request) {
    inj_->Reject();
    return;
  }
  int64_t id = request->id;
  if (id < 0 || id > kMaxTransferId) {
    sendJSON(Json{{"type", "err"}, {"id", id}, {"msg", "bad transfer id"}});
    return;
  }
  if (kind == "admin") {
    // Relayed unchanged to the privileged helper, each request on a task of its own.
    std::weak_ptr<Session> weak = weak_from_this();
    admin::onAdmin(bytes, admin::AdminRelay{[] { return admin::adminHelperPresent(); },
                                            [](std::string_view req) { return admin::askTheService(req); },
                                            [weak](const Json& m) {
                                              if (auto s = weak.lock()) s->sendJSON(m);
                                            },
                                            [](std::function<void()> fn) { detachedThread("admin request", std::move(fn)); }});
    return;
  }
  // While a Windows screen (a prompt, the sign-in screen) has the desktop, the clipboard
  // and files stay off.
  if (hooks_.verdictNow() != input::DeskVerdict::Normal) {
    if (kind == "cancel") return;
    sendJSON(Json{{"type", "err"},
                  {"id", id},
                  {"msg", "the PC is showing a Windows screen; the clipboard and files are off until it is back"}});
    int64_t n = ++deskHeld_;
    if (n == 1 || n % kDeskHeldLogEvery == 0) {
      logPrintf("system mode: held back %d clipboard/file message(s) -- the desktop is not the user's own", n);
    }
    return;
  }
  if (kind == "clip") {
    if (!cfg_.Clipboard) return;
    std::shared_ptr<extras::ClipboardWatcher> watcher;
    {
      std::lock_guard lk(mu_);
      watcher = clip_;
    }
    extras::clipFromPhone(watcher.get(), request->s, [this](const Json& m) { sendJSON(m); });
    return;
  }
  if (kind == "ls" || kind == "get" || kind == "put" || kind == "cancel") {
    files_->onRequest(kind, extras::FileRequest{request->path, request->name, request->size, id});
  }
}

void Session::sendJSON(const Json& v) {
  if (hooks_.sentOnInput) hooks_.sentOnInput(v);
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    dc = dc_;
  }
  if (!dc || dc->state() != rtc::DataChannel::State::Open) return;
  std::string text;
  try {
    text = v.dump();
  } catch (const std::exception&) {
    return;
  }
  (void)dc->sendText(text);
}

void Session::sendHostInfo() {
  std::string level;
  bool view = false;
  {
    std::lock_guard lk(mu_);
    if (!dc_ || dc_->state() != rtc::DataChannel::State::Open) return;
    level = quality_;
    view = id_.view;
  }
  input::InputSender& is = hooks_.inputSender ? *hooks_.inputSender : *ownSender_;
  auto screen = is.screenSize();
  auto cursor = is.cursorPos();
  auto lv = video::findLevel(level).value_or(video::Level{});
  const video::EncoderChoice& enc = hooks_.context.encoder;
  int64_t ceiling = enc.fpsCeiling;
  double wd = screen.width >= 2 ? screen.width - 1 : 1;
  double hd = screen.height >= 2 ? screen.height - 1 : 1;
  Json info = {
      {"type", "hostinfo"},
      {"w", screen.width},
      {"h", screen.height},
      {"fps", lv.FPS},
      {"kbps", lv.Kbps},
      {"q", level},
      {"v", std::string(agentVersion)},
      {"codec", codec_},
      {"h265", enc.hevc},
      {"dev", cfg_.DeviceID},
      {"devName", cfg_.DeviceName},
      {"files", files_->service() != nullptr},
      {"audio", cfg_.Audio},
      {"clip", cfg_.Clipboard && !view},
      {"view", view},
      {"touch", hooks_.realTouch && hooks_.realTouch()},
      {"maxLevel", std::string(video::levelWithin("hi", ceiling))},
      {"maxFps", ceiling},
      {"cpu60", static_cast<int64_t>(std::llround(enc.cost60))},
      {"restart", true},
      {"mfa", hooks_.mfaRequired()},
      {"idle", hooks_.idleLimit()},
      {"admin", admin::adminOffer(!view && admin::adminHelperPresent(), cfg_.AdminFreeForm)},
      {"cx", cursor.x / wd},
      {"cy", cursor.y / hd},
  };
  if (!enc.grab.empty()) info["grab"] = enc.grab;  // "gdi" where Desktop Duplication is refused
  sendJSON(info);
}

void Session::sendScreen(const std::string& state) {
  logPrintf("screen: %s", state);
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    dc = dc_;
  }
  // The state is one of the capture's fixed words.
  if (dc && dc->state() == rtc::DataChannel::State::Open) (void)dc->sendText(R"({"type":"screen","state":")" + state + "\"}");
}

void Session::setQuality(const std::string& asked) {
  std::string level(video::levelWithin(asked, hooks_.context.encoder.fpsCeiling));
  std::shared_ptr<video::capture> cap;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_ && level != quality_) {
      quality_ = level;
      changed = true;
      cap = cap_;
    }
  }
  if (changed) {
    logPrintf("quality -> %s", level);
    if (cap) cap->setLevel(level);
    sendHostInfo();
  } else if (level != asked) {
    sendHostInfo();  // the phone learns it was capped
  }
}

void Session::onKeyframeRequest() {
  std::shared_ptr<video::capture> cap;
  int64_t n;
  {
    std::lock_guard lk(mu_);
    n = ++pli_;
    cap = cap_;
  }
  if (n == 1 || n % kKeyframeLogEvery == 0) logPrintf("keyframe requests: %d", n);
  if (cap) cap->keyframe(false);
}

void Session::onREMB(uint64_t bitsPerSecond) {
  remb_ = static_cast<int64_t>(bitsPerSecond);
  rembLog_.note(bitsPerSecond);
}

void Session::onLossReport() {
  if (pace_) pace_->noteLoss();
  lossAt_->store(steadyNanos());
}

void Session::onKeyframeLost() {
  std::shared_ptr<video::capture> cap;
  {
    std::lock_guard lk(mu_);
    cap = cap_;
  }
  if (cap) cap->keyframe(true);
}

// Files, sound and the clipboard, on the session's queue once the connection is up. The
// audio pipe and the clipboard watcher run on threads the session owns and joins.
void Session::startExtras() {
  // Kept only while the session is open; false when it has closed meanwhile.
  auto keep = [this](auto store) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    store();
    return true;
  };
  if (cfg_.Files && !identity().view) {
    // In system mode the file work runs as the person signed in at the PC, never as the system account.
    if (auto svc = extras::startFiles(cfg_.ShareRoots, cfg_.Incoming, cfg_.MaxUploadMB, hooks_.systemMode)) {
      files_->setService(std::move(svc));
      if (isClosed()) files_->stop();  // closed while the service was made
      else sendHostInfo();             // the phone learns that files are on
    }
  }
  if (cfg_.Audio && audioTrack_) {
    auto pipe = std::make_shared<extras::audioPipe>(
        cfg_, extras::AudioPipeDeps{[t = audioTrack_](std::span<uint8_t> p) { (void)t->writeRtp(p); }, hooks_.deskHost});
    OwnedThread runner("audio", [pipe] { pipe->run(); });
    if (!keep([&] {
          audio_ = pipe;
          audioThread_ = std::move(runner);
        })) {
      pipe->stop();
    }
  }
  if (cfg_.Clipboard && !identity().view) {
    auto clip = platform::systemClipboard();
    if (!clip) {
      logPrintf("clipboard: %v", clip.error());
    } else {
      std::weak_ptr<Session> w = weak_from_this();
      std::shared_ptr<TaskQueue> q = queue_;
      auto watcher = std::make_shared<extras::ClipboardWatcher>(*clip, extras::clipToPhone([w, q](const Json& m) {
        q->post([w, m] {
          if (auto s = w.lock()) s->sendJSON(m);
        });
      }));
      OwnedThread runner("clipboard", [watcher] { watcher->Run(); });
      if (!keep([&] {
            clip_ = watcher;
            clipThread_ = std::move(runner);
          })) {
        watcher->Stop();
      }
    }
  }
}

void Session::stopExtras() {
  files_->stop();
  std::shared_ptr<extras::audioPipe> audio;
  std::shared_ptr<extras::ClipboardWatcher> clip;
  OwnedThread audioThread, clipThread;
  {
    std::lock_guard lk(mu_);
    audio = std::move(audio_);
    clip = std::move(clip_);
    audioThread = std::move(audioThread_);
    clipThread = std::move(clipThread_);
  }
  if (audio) audio->stop();
  if (clip) clip->Stop();
  // The threads are joined as they go, here.
}

}  // namespace quor
