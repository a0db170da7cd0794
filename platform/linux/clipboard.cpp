// The X11 CLIPBOARD selection as the PC's clipboard. One thread owns the X connection: it
// counts selection changes from XFixes events, serves our text to programs that paste it
// (incrementally when large) and runs the read and write requests of other threads, which
// wait for the answer. No X call is made from any other thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/gofmt.h"
#include "platform/clipboard.h"

// After our own headers: Xlib's macros (None, Status, Bool...) would clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a program that owns the clipboard may take to answer one step of a transfer
// (the conversion, then each piece of a large one) before the read is given up: the X
// counterpart of a clipboard that another program holds open.
constexpr auto kOwnerAnswerWait = 1s;
// How long a request of another thread may wait for the X thread (a read from a slow
// owner may be ahead of it) before it is given up and skipped.
constexpr auto kJobWait = 2500ms;
// Texts larger than this are served to a pasting program in pieces (the INCR protocol):
// one property change must stay well below the server's request limit.
constexpr size_t kIncrChunk = 64 * 1024;
// A pasting program that has not taken a piece within this time is dropped.
constexpr auto kIncrIdle = 5s;
// The most targets of an owner that are looked at.
constexpr long kMaxTargets = 256;
// At most this many incremental transfers run at once; more are refused.
constexpr size_t kMaxIncrTransfers = 16;
// UTF-8 takes at most 1.5 times the bytes of UTF-16 for the same text: beyond this the
// text is over the limit whatever it holds, and the read stops early.
constexpr size_t kMaxReadUtf8 = kClipboardReadLimit * 3 / 2;

// X errors of our connections are absorbed (a pasting window that vanished mid-transfer
// must not end the agent); others go to the handler that was there before.
std::mutex ourDisplaysMu;
std::vector<Display*> ourDisplays;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;

bool isOurs(Display* d) {
  std::lock_guard lk(ourDisplaysMu);
  return std::find(ourDisplays.begin(), ourDisplays.end(), d) != ourDisplays.end();
}
int onXError(Display* d, XErrorEvent* e) {
  if (isOurs(d)) return 0;
  return previousHandler ? previousHandler(d, e) : 0;
}
int onIOError(Display* d) {
  if (isOurs(d)) return 0;
  return previousIOHandler ? previousIOHandler(d) : 0;
}
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previousHandler = XSetErrorHandler(onXError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
}

struct Atoms {
  Atom clipboard, utf8, text, textPlain, targets, timestamp, incr, prop, stamp, multiple;
};

// A large text being served to one pasting program.
struct IncrTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;  // a copy: our text may change meanwhile
  size_t offset = 0;
  Clock::time_point lastStep;
};

class XClipboard final : public Clipboard {
 public:
  static Result<std::unique_ptr<XClipboard>> open();
  ~XClipboard() override;

  uint32_t sequence() override { return seq_.load(); }
  // The connection to the X server was lost (the server ended).
  bool lost() const { return quit_.load(); }
  Result<std::string> readText() override;
  Result<void> writeText(std::string_view text) override;

 private:
  XClipboard() = default;
  // Runs fn on the X thread and waits for it, at most kJobWait; a job not yet begun by
  // then is skipped.
  template <class T>
  Result<T> onXThread(std::function<Result<T>()> fn);
  void loop();
  void runJobs();
  void pump();
  void dispatch(XEvent& ev);
  // Waits for an event that `match` accepts, handling all others, until the deadline.
  bool waitEvent(Clock::time_point deadline, const std::function<bool(const XEvent&)>& match, XEvent& out);
  bool waitReadable(Clock::time_point deadline);
  Result<std::string> readOnX();
  bool convert(Atom target, XEvent& ev);
  Result<bool> hasText();
  Result<std::string> readProperty(bool& incr);
  Result<std::string> readIncr();
  Result<void> writeOnX(const std::string& text);
  Result<Time> serverTime();
  void answerRequest(const XSelectionRequestEvent& req);
  bool serveTarget(const XSelectionRequestEvent& req, Atom property);
  void incrStep(const XPropertyEvent& ev);
  void dropStaleTransfers();
  void closeOnX();

  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atoms a_{};
  int xfixesEvent_ = 0;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<uint32_t> seq_{0};

  std::mutex jobsMu_;
  std::deque<std::function<void()>> jobs_;

  // X thread only.
  std::string own_;     // the text we serve while we own the selection
  bool owner_ = false;
  Time ownTime_ = 0;    // when we took the selection
  std::vector<IncrTransfer> transfers_;
};

Result<std::unique_ptr<XClipboard>> XClipboard::open() {
  installHandlers();
  const char* name = std::getenv("DISPLAY");
  std::unique_ptr<XClipboard> c(new XClipboard());
  c->dpy_ = XOpenDisplay(nullptr);
  if (!c->dpy_) return failf("XOpenDisplay: cannot open the display %q", std::string(name ? name : ""));
  {
    std::lock_guard lk(ourDisplaysMu);
    ourDisplays.push_back(c->dpy_);
  }
  // A lost server must not end the agent: the connection is then only closed.
  XSetIOErrorExitHandler(c->dpy_, [](Display*, void* self) { static_cast<XClipboard*>(self)->quit_ = true; }, c.get());
  int err = 0;
  if (!XFixesQueryExtension(c->dpy_, &c->xfixesEvent_, &err)) {
    c->closeOnX();
    return fail("XFixesQueryExtension: the X server has no XFIXES extension");
  }
  Display* d = c->dpy_;
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  c->a_ = Atoms{atom("CLIPBOARD"), atom("UTF8_STRING"), atom("TEXT"), atom("text/plain;charset=utf-8"),
                atom("TARGETS"),   atom("TIMESTAMP"),   atom("INCR"), atom("QUOR_CLIPBOARD"),
                atom("QUOR_TIME"), atom("MULTIPLE")};
  c->win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, c->win_, PropertyChangeMask);
  XFixesSelectSelectionInput(d, c->win_, c->a_.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(d);
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ < 0) {
    int e = errno;
    c->closeOnX();
    return fail(Error::fromErrno(e, "eventfd"));
  }
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  return c;
}

XClipboard::~XClipboard() {
  quit_ = true;
  uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void XClipboard::closeOnX() {
  if (!dpy_) return;
  if (win_) XDestroyWindow(dpy_, win_);
  XCloseDisplay(dpy_);
  std::lock_guard lk(ourDisplaysMu);
  std::erase(ourDisplays, dpy_);
  dpy_ = nullptr;
}

void XClipboard::loop() {
  while (!quit_) {
    runJobs();
    pump();
    if (quit_) break;
    // Wake for X events, a job, or the next check of the running transfers.
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
    int timeout = transfers_.empty() ? -1 : 1000;
    if (XPending(dpy_) == 0) ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)::read(wake_, &n, sizeof n);
    }
    dropStaleTransfers();
  }
  // Jobs that came in while closing get their "not done" answer from the waiters.
  closeOnX();
}

void XClipboard::runJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(jobsMu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void XClipboard::pump() {
  while (!quit_ && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    dispatch(ev);
  }
}

void XClipboard::dispatch(XEvent& ev) {
  if (ev.type == xfixesEvent_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    // Our own taking of the selection was counted when it happened.
    if (n.owner == win_ && n.selection_timestamp == ownTime_) return;
    seq_++;
    return;
  }
  switch (ev.type) {
    case SelectionRequest: answerRequest(ev.xselectionrequest); break;
    case SelectionClear:
      if (ev.xselectionclear.selection == a_.clipboard) {
        owner_ = false;
        own_.clear();
        own_.shrink_to_fit();
      }
      break;
    case PropertyNotify: incrStep(ev.xproperty); break;
    default: break;
  }
}

bool XClipboard::waitReadable(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(left)) > 0;
}

bool XClipboard::waitEvent(Clock::time_point deadline, const std::function<bool(const XEvent&)>& match, XEvent& out) {
  XFlush(dpy_);
  for (;;) {
    while (XPending(dpy_) > 0) {
      XNextEvent(dpy_, &out);
      if (match(out)) return true;
      dispatch(out);
    }
    if (quit_ || !waitReadable(deadline)) return false;
  }
}

template <class T>
Result<T> XClipboard::onXThread(std::function<Result<T>()> fn) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool begun = false, abandoned = false;
    std::optional<Result<T>> out;
  };
  auto s = std::make_shared<Shared>();
  {
    std::lock_guard lk(jobsMu_);
    jobs_.push_back([s, fn = std::move(fn)] {
      {
        std::lock_guard lk2(s->m);
        if (s->abandoned) return;
        s->begun = true;
      }
      auto r = fn();
      std::lock_guard lk2(s->m);
      s->out = std::move(r);
      s->cv.notify_all();
    });
  }
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  std::unique_lock lk(s->m);
  if (!s->cv.wait_for(lk, kJobWait, [&] { return s->out.has_value(); })) {
    if (!s->begun) {
      s->abandoned = true;
      return fail("clipboard busy: the X connection did not take the request in time");
    }
    // Begun: it ends within its own bounded waits.
    s->cv.wait(lk, [&] { return s->out.has_value(); });
  }
  return std::move(*s->out);
}

Result<std::string> XClipboard::readText() {
  if (quit_) return fail("XOpenDisplay: the connection to the X server was lost");
  return onXThread<std::string>([this] { return readOnX(); });
}

Result<void> XClipboard::writeText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("text contains a NUL character");
  if (quit_) return fail("XOpenDisplay: the connection to the X server was lost");
  return onXThread<void>([this, t = std::string(text)] { return writeOnX(t); });
}

Result<std::string> XClipboard::readOnX() {
  Window owner = XGetSelectionOwner(dpy_, a_.clipboard);
  if (owner == None) return std::string();
  if (owner == win_ && owner_) return own_;  // our own text, already checked when set
  auto offered = hasText();
  if (!offered) return fail(offered.error());
  if (!*offered) return std::string();  // no text (an image, say): nothing to read
  XEvent ev;
  if (!convert(a_.utf8, ev)) return fail("XConvertSelection: the clipboard's owner did not answer");
  if (ev.xselection.property == None) return std::string();
  bool incr = false;
  auto data = readProperty(incr);
  if (!data) return data;
  if (incr) data = readIncr();
  if (!data) return data;
  std::string text = clipTextFromUtf8(*data);
  if (clipUtf16Bytes(text) > kClipboardReadLimit) return fail("clipboard text too large");
  return text;
}

// Asks the owner to convert the clipboard to `target` into our property; false when it
// did not answer in time.
bool XClipboard::convert(Atom target, XEvent& ev) {
  XDeleteProperty(dpy_, win_, a_.prop);
  XConvertSelection(dpy_, a_.clipboard, target, a_.prop, win_, CurrentTime);
  auto answered = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == a_.clipboard;
  };
  return waitEvent(Clock::now() + kOwnerAnswerWait, answered, ev);
}

// Whether the owner offers UTF-8 text (the X counterpart of IsClipboardFormatAvailable).
// An owner that lists no targets is asked for the text all the same.
Result<bool> XClipboard::hasText() {
  XEvent ev;
  if (!convert(a_.targets, ev)) return fail("XConvertSelection: the clipboard's owner did not answer");
  if (ev.xselection.property == None) return true;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(dpy_, win_, a_.prop, 0, kMaxTargets, True, XA_ATOM, &type, &format, &items, &after, &raw) !=
          Success ||
      !raw) {
    return true;
  }
  std::unique_ptr<unsigned char, int (*)(void*)> owned(raw, XFree);
  if (type != XA_ATOM || format != 32) return true;
  const Atom* list = reinterpret_cast<const Atom*>(raw);  // format 32 comes as longs
  return std::any_of(list, list + items, [&](Atom a) { return a == a_.utf8 || a == a_.textPlain; });
}

// Reads and deletes our property; sets incr when the owner announced a piece-wise transfer.
Result<std::string> XClipboard::readProperty(bool& incr) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  long words = static_cast<long>(kMaxReadUtf8 / 4 + 1);
  if (XGetWindowProperty(dpy_, win_, a_.prop, 0, words, True, AnyPropertyType, &type, &format, &items, &after, &raw) !=
      Success) {
    return fail("XGetWindowProperty: the clipboard's text could not be read");
  }
  std::unique_ptr<unsigned char, int (*)(void*)> owned(raw, XFree);
  incr = type == a_.incr;
  if (incr) return std::string();
  if (after > 0) {
    XDeleteProperty(dpy_, win_, a_.prop);
    return fail("clipboard text too large");
  }
  if (format != 8 || !raw) return std::string();
  return std::string(reinterpret_cast<const char*>(raw), items);
}

Result<std::string> XClipboard::readIncr() {
  std::string all;
  for (;;) {
    XEvent ev;
    auto newValue = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == a_.prop &&
             e.xproperty.state == PropertyNewValue;
    };
    if (!waitEvent(Clock::now() + kOwnerAnswerWait, newValue, ev)) {
      return fail("XConvertSelection: the clipboard's owner stopped in the middle of the text");
    }
    bool incr = false;
    auto piece = readProperty(incr);
    if (!piece) return piece;
    if (piece->empty()) return all;
    all += *piece;
    // Too large whatever comes: stop taking pieces (the owner gives up on its own).
    if (all.size() > kMaxReadUtf8) return fail("clipboard text too large");
  }
}

Result<Time> XClipboard::serverTime() {
  XChangeProperty(dpy_, win_, a_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  auto stamped = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == a_.stamp;
  };
  if (!waitEvent(Clock::now() + kOwnerAnswerWait, stamped, ev)) return fail("XChangeProperty: no answer from the X server");
  return ev.xproperty.time;
}

Result<void> XClipboard::writeOnX(const std::string& text) {
  auto t = serverTime();
  if (!t) return fail(t.error());
  own_ = text;
  ownTime_ = *t;
  XSetSelectionOwner(dpy_, a_.clipboard, win_, *t);
  if (XGetSelectionOwner(dpy_, a_.clipboard) != win_) {
    own_.clear();
    owner_ = false;
    return fail("XSetSelectionOwner: the X server did not give us the clipboard");
  }
  owner_ = true;
  seq_++;
  return {};
}

void XClipboard::answerRequest(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // Obsolete programs name no property: the target's name is used.
  Atom property = req.property == None ? req.target : req.property;
  bool ok = req.selection == a_.clipboard && owner_ && req.owner == win_ &&
            (req.time == CurrentTime || req.time >= ownTime_) && serveTarget(req, property);
  reply.property = ok ? property : None;
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
}

bool XClipboard::serveTarget(const XSelectionRequestEvent& req, Atom property) {
  if (req.target == a_.targets) {
    Atom list[] = {a_.targets, a_.timestamp, a_.utf8, a_.text, a_.textPlain};
    XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                    std::size(list));
    return true;
  }
  if (req.target == a_.timestamp) {
    long t = static_cast<long>(ownTime_);
    XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
    return true;
  }
  if (req.target != a_.utf8 && req.target != a_.text && req.target != a_.textPlain) return false;
  Atom type = req.target == a_.text ? a_.utf8 : req.target;
  if (own_.size() <= kIncrChunk) {
    XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(own_.data()), static_cast<int>(own_.size()));
    return true;
  }
  if (transfers_.size() >= kMaxIncrTransfers) return false;
  // Large: announce the size, then hand out a piece each time the program deletes the last.
  XSelectInput(dpy_, req.requestor, PropertyChangeMask);
  long size = static_cast<long>(own_.size());
  XChangeProperty(dpy_, req.requestor, property, a_.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
  transfers_.push_back(IncrTransfer{req.requestor, property, type, own_, 0, Clock::now()});
  return true;
}

void XClipboard::incrStep(const XPropertyEvent& ev) {
  if (ev.state != PropertyDelete) return;
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const IncrTransfer& t) { return t.requestor == ev.window && t.property == ev.atom; });
  if (it == transfers_.end()) return;
  size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
  XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
  it->offset += n;
  it->lastStep = Clock::now();
  // The empty piece that ends the transfer has gone out.
  if (n == 0) {
    XSelectInput(dpy_, it->requestor, NoEventMask);
    transfers_.erase(it);
  }
  XFlush(dpy_);
}

void XClipboard::dropStaleTransfers() {
  auto now = Clock::now();
  std::erase_if(transfers_, [&](const IncrTransfer& t) {
    if (now - t.lastStep < kIncrIdle) return false;
    XSelectInput(dpy_, t.requestor, NoEventMask);
    return true;
  });
}

}  // namespace

Result<std::unique_ptr<Clipboard>> newClipboard() {
  auto c = XClipboard::open();
  if (!c) return fail(c.error());
  return std::unique_ptr<Clipboard>(std::move(*c));
}

// Made again when the X server it was connected to has gone (a new one may run now).
Result<std::shared_ptr<Clipboard>> systemClipboard() {
  static std::mutex mu;
  static std::shared_ptr<XClipboard> one;
  std::lock_guard lk(mu);
  if (!one || one->lost()) {
    auto c = XClipboard::open();
    if (!c) return fail(c.error());
    one = std::move(*c);
  }
  return one;
}

}  // namespace quor::platform
