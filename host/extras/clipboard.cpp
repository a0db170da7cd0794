#include "host/extras/clipboard.h"

#include "common/log.h"

namespace quor::extras {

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
  if (auto w = clip_->writeText(text); !w) return w;
  std::lock_guard lk(mu_);
  lastTxt_ = text;
  lastSeq_ = clip_->sequence();
  return {};
}

ClipboardWatcher::OnText clipToPhone(std::function<void(const Json&)> send) {
  return [send = std::move(send)](const std::string& text) {
    if (text.size() > kClipTextLimit) {
      logPrintf("clipboard: %d bytes is too large to mirror", text.size());
      return;
    }
    send(Json{{"type", "clip"}, {"s", text}});
  };
}

void clipFromPhone(ClipboardWatcher* watcher, const std::string& s, const std::function<void(const Json&)>& send) {
  if (s.size() > kClipTextLimit) {
    send(Json{{"type", "err"}, {"id", 0}, {"msg", "clipboard text too large"}});
    return;
  }
  if (!watcher) return;
  if (auto r = watcher->Set(s); !r) {
    logPrintf("clipboard: set: %v", r.error());
    send(Json{{"type", "err"}, {"id", 0}, {"msg", "could not set the clipboard"}});
  }
}

}  // namespace quor::extras
