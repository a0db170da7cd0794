#include "host/extras/clipboard.h"

#include "common/log.h"

namespace quor::extras {
namespace {

// Browsers send no data channel message larger than this.
constexpr size_t kLargestDataChannelMessage = 262144;

}  // namespace

ClipboardWatcher::ClipboardWatcher(std::shared_ptr<platform::Clipboard> clip, OnText onText,
                                   std::chrono::milliseconds tick)
    : clip_(std::move(clip)), onText_(std::move(onText)), tick_(tick) {}

void ClipboardWatcher::Run() {
  {
    std::lock_guard lk(mu_);
    lastSeq_ = clip_->sequence();
  }
  while (!stop_.waitFor(tick_)) check();
}

void ClipboardWatcher::check() {
  uint32_t seq = clip_->sequence();
  {
    std::lock_guard lk(mu_);
    if (std::exchange(lastSeq_, seq) == seq) return;
  }
  // A failed read (busy, too large, an owner that does not answer) skips this change only.
  auto text = clip_->readText();
  if (!text || text->empty()) return;
  {
    std::lock_guard lk(mu_);
    if (*text == lastTxt_) return;
    lastTxt_ = *text;
  }
  onText_(*text);
}

Result<void> ClipboardWatcher::Set(const std::string& text) {
  // Recorded before the write: a tick that sees the change while the write is still under
  // way finds the text already known and does not send it back.
  std::string before;
  {
    std::lock_guard lk(mu_);
    before = std::exchange(lastTxt_, text);
  }
  if (auto w = clip_->writeText(text); !w) {
    std::lock_guard lk(mu_);
    if (lastTxt_ == text) lastTxt_ = std::move(before);
    return w;
  }
  std::lock_guard lk(mu_);
  lastSeq_ = clip_->sequence();
  return {};
}

Json clipTooLarge() { return Json{{"type", "err"}, {"id", 0}, {"msg", "clipboard text too large"}}; }

bool isClipMessage(std::string_view bytes) {
  if (bytes.size() > kLargestDataChannelMessage) return false;
  auto j = parseJson(bytes);
  if (!j || !j->is_object()) return false;
  auto t = j->find("t");
  return t != j->end() && t->is_string() && t->get<std::string>() == "clip";
}

ClipboardWatcher::OnText clipToPhone(std::function<void(const Json&)> send) {
  return [send = std::move(send)](const std::string& text) {
    Json m{{"type", "clip"}, {"s", text}};
    if (text.size() > kClipTextLimit ||
        m.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kControlMessageLimit) {
      logPrintf("clipboard: %d bytes is too large to mirror", text.size());
      send(clipTooLarge());
      return;
    }
    send(m);
  };
}

void clipFromPhone(ClipboardWatcher* watcher, const std::string& s, const std::function<void(const Json&)>& send) {
  if (s.size() > kClipTextLimit) {
    send(clipTooLarge());
    return;
  }
  if (!watcher) return;
  if (auto r = watcher->Set(s); !r) {
    logPrintf("clipboard: set: %v", r.error());
    send(Json{{"type", "err"}, {"id", 0}, {"msg", "could not set the clipboard"}});
  }
}

}  // namespace quor::extras
