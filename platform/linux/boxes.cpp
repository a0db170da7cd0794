// The consent question and the access-code box on X11: small always-on-top dialog
// windows with their texts and real buttons (the default one filled, the others outlined),
// each on a connection of its own. The question answers Y and N from the keyboard,
// Escape means No and Return the default; closing it means No. The body text is also put
// on the window (QUOR_BOX_TEXT) for assistive tools, which X gives no other way to read it.
#include "common/sync.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "platform/linux/xshared.h"
#include "platform/notice.h"

namespace quor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using x11::Conn;

// These sizes are unscaled. open() passes each one through scalePx() with the display's dpi before
// laying anything out.
constexpr int kPadPx = 16;
constexpr int kFontPx = 14;
constexpr int kLineGapPx = 4;
constexpr int kButtonWidthPx = 88;
constexpr int kButtonHeightPx = 30;
constexpr int kButtonGapPx = 8;
constexpr int kMinWidthPx = 320;
// How often a box looks whether it has been replaced.
constexpr int kReplacedCheckMs = 200;

constexpr Rgb kBoxColour{246, 247, 249};
constexpr Rgb kBoxText{20, 24, 30};
constexpr Rgb kButtonFill{0, 95, 184};
constexpr Rgb kButtonBorder{110, 118, 130};
constexpr Rgb kButtonPlain{255, 255, 255};

// How a box ended.
enum class Outcome { Button, Closed, TimedOut, Lost, Replaced };
struct Ended {
  Outcome outcome;
  // Index into BoxSpec::buttons. It stays -1 for every outcome except Button.
  int button = -1;
};

struct BoxSpec {
  std::string title;
  std::string body;                  // lines joined by CR LF
  std::vector<std::string> buttons;  // left to right
  // The button that Return presses and that paint() draws filled.
  int defaultButton = 0;
  // Keys that press a button: keysym and button index.
  std::vector<std::pair<KeySym, int>> keys;
  // A line drawn large and bold (the code), matched without its leading blanks.
  std::string emphasis = "";
};

constexpr int kEmphasisPx = 26;

// Splits at CR LF and keeps empty pieces: "a", CR LF, CR LF, "b" gives three lines, the middle one
// empty, so blank lines still take up height. An empty text gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find("\r\n", at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 2;
  }
}

// A box is used in one order: construct, open(), and run() only if open() returned true. It keeps
// a reference to the connection, so the Conn must outlive it; both callers declare the Conn first
// for that reason.
class Box {
 public:
  Box(const Conn& c, BoxSpec spec) : c_(c), spec_(std::move(spec)), lines_(splitLines(spec_.body)) {}
  ~Box() {
    // After a lost connection no further X call is made here.
    if (c_.lost()) return;
    auto lk = x11::xftLock();
    for (XftColor* col : {&text_, &fill_, &white_}) x11::freeXftColour(c_.d(), *col);
    // open() can return before these exist, so each is tested.
    if (draw_) XftDrawDestroy(draw_);
    if (w_) XDestroyWindow(c_.d(), w_);
    XFlush(c_.d());
  }

  bool open() {
    Display* d = c_.d();
    int dpi = x11::displayDpi(d);
    font_ = std::make_unique<x11::Font>(d, scalePx(kFontPx, dpi), false);
    if (!*font_) return false;
    big_ = std::make_unique<x11::Font>(d, scalePx(kEmphasisPx, dpi), true);
    // The large font is optional: without it emphasised() is false for every line and the code is
    // drawn in the normal font.
    if (!*big_) big_.reset();
    pad_ = scalePx(kPadPx, dpi);
    lineH_ = font_->ascent() + font_->descent() + scalePx(kLineGapPx, dpi);
    bw_ = scalePx(kButtonWidthPx, dpi);
    bh_ = scalePx(kButtonHeightPx, dpi);
    gap_ = scalePx(kButtonGapPx, dpi);
    int textW = 0;
    for (const auto& l : lines_) textW = std::max(textW, fontFor(l).width(l));
    // The last button has no gap after it: two buttons of 88 with a gap of 8 need 2 * 96 - 8 =
    // 184.
    int buttonsW = static_cast<int>(spec_.buttons.size()) * (bw_ + gap_) - gap_;
    // The minimum applies to the whole window, so both pads are taken off before comparing and
    // added back after. Unscaled, text 200 wide gives max(200, 184, 288) + 32 = 320, and text 400
    // wide gives 432.
    width_ = std::max({textW, buttonsW, scalePx(kMinWidthPx, dpi) - 2 * pad_}) + 2 * pad_;
    // Three pads: above the text, between the text and the buttons, and below the buttons.
    height_ = pad_ + pad_ + bh_ + pad_;
    for (const auto& l : lines_) height_ += heightOf(l);
    int scr = DefaultScreen(d);
    // Centred; a box larger than the screen starts at 0 instead of at a negative position.
    int x = std::max(0, (DisplayWidth(d, scr) - width_) / 2), y = std::max(0, (DisplayHeight(d, scr) - height_) / 2);

    XSetWindowAttributes a{};
    a.background_pixel = x11::pixelOf(d, kBoxColour);
    // The press too: a window manager selects presses on the root window, and a press that
    // goes up to it takes the release with it (a button acts on the release).
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    w_ = XCreateWindow(d, DefaultRootWindow(d), x, y, width_, height_, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWEventMask, &a);
    x11::setTitle(c_, w_, spec_.title, "QuorRemoteBox");
    XChangeProperty(d, w_, c_.atom("QUOR_BOX_TEXT"), c_.atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec_.body.data()), static_cast<int>(spec_.body.size()));
    Atom dialog = c_.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    XChangeProperty(d, w_, c_.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dialog), 1);
    // Writing the property directly works because the window is not mapped yet. Once it is, a
    // window manager expects state changes as client messages to the root window.
    Atom above[2] = {c_.atom("_NET_WM_STATE_ABOVE"), c_.atom("_NET_WM_STATE_MODAL")};
    XChangeProperty(d, w_, c_.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(above), 2);
    deleteAtom_ = c_.atom("WM_DELETE_WINDOW");
    // With this protocol set, closing the window arrives as a ClientMessage, which onEvent() turns
    // into Closed, instead of the window manager cutting the connection.
    XSetWMProtocols(d, w_, &deleteAtom_, 1);
    XSizeHints* hints = XAllocSizeHints();
    // Equal minimum and maximum ask for a fixed size. The layout depends on it: buttonRect() works
    // from width_ and height_, which are not updated after open().
    hints->flags = PPosition | PMinSize | PMaxSize;
    hints->x = x, hints->y = y;
    hints->min_width = hints->max_width = width_;
    hints->min_height = hints->max_height = height_;
    XSetWMNormalHints(d, w_, hints);
    XFree(hints);
    auto lk = x11::xftLock();
    draw_ = XftDrawCreate(d, w_, DefaultVisual(d, scr), DefaultColormap(d, scr));
    text_ = x11::xftColour(d, kBoxText);
    fill_ = x11::xftColour(d, kButtonFill);
    white_ = x11::xftColour(d, kButtonPlain);
    lk.unlock();
    XMapRaised(d, w_);
    // Waits until the server has handled the requests, so a connection that broke on the way shows
    // in the result.
    XSync(d, False);
    return !c_.lost();
  }

  // Runs until a button, a close, the deadline, a lost display or replaced() says so.
  Ended run(Clock::time_point deadline, const std::function<bool()>& replaced) {
    Display* d = c_.d();
    for (;;) {
      // Waiting events are handled before the deadline is looked at, so an answer that has already
      // arrived wins over a timeout.
      while (!c_.lost() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (auto end = onEvent(e)) return *end;
      }
      if (c_.lost()) return {Outcome::Lost};
      if (replaced && replaced()) return {Outcome::Replaced};
      // Events that Xlib has already read into its own queue no longer make the socket readable,
      // and poll() would sleep through them.
      if (XEventsQueued(d, QueuedAlready) > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {Outcome::TimedOut};
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // With 5000 ms left, a box that can be replaced sleeps at most 200 ms at a time, any other
      // the full 5000. An interrupted or failed poll() only leads to another pass.
      int wait = static_cast<int>(std::min<long long>(left, replaced ? kReplacedCheckMs : left));
      // Writing a request makes Xlib itself run into the broken socket, so that the loss can show
      // in lost() on the next pass.
      if (poll(&fd, 1, wait) > 0 && (fd.revents & (POLLHUP | POLLERR))) XNoOp(d), XFlush(d);
    }
  }

 private:
  // A returned value ends run() with that result; nullopt keeps the box open.
  std::optional<Ended> onEvent(XEvent& e) {
    switch (e.type) {
      // The focus waits for this event because X refuses it, with a BadMatch error, for a window
      // that is not viewable yet.
      case MapNotify:
        // Without a window manager nobody else hands out the focus.
        XSetInputFocus(c_.d(), w_, RevertToParent, CurrentTime);
        return std::nullopt;
      case Expose:
        // Expose events come in series and count tells how many follow. paint() draws the whole
        // box, so once, at the last one, is enough.
        if (e.xexpose.count == 0) paint();
        return std::nullopt;
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == deleteAtom_) return Ended{Outcome::Closed};
        return std::nullopt;
      case KeyPress: {
        // Column 0 is the key without modifiers, so Shift or Caps Lock makes no difference: Y also
        // arrives as XK_y.
        KeySym k = XLookupKeysym(&e.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter) return Ended{Outcome::Button, spec_.defaultButton};
        for (auto [sym, button] : spec_.keys)
          if (sym == k) return Ended{Outcome::Button, button};
        return std::nullopt;
      }
      case ButtonRelease:
        // Only the left button counts, and the place of the release decides: dragging off a button
        // before letting go presses nothing.
        if (e.xbutton.button != Button1) return std::nullopt;
        for (int i = 0; i < static_cast<int>(spec_.buttons.size()); ++i) {
          if (buttonRect(i).contains(e.xbutton.x, e.xbutton.y)) return Ended{Outcome::Button, i};
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // True only when big_ exists, which is what lets fontFor() and heightOf() dereference it.
  // Leading blanks are skipped, but the rest must match exactly, so a trailing blank prevents the
  // match.
  bool emphasised(const std::string& line) const {
    size_t at = line.find_first_not_of(' ');
    return big_ && !spec_.emphasis.empty() && at != std::string::npos && line.substr(at) == spec_.emphasis;
  }
  const x11::Font& fontFor(const std::string& line) const { return emphasised(line) ? *big_ : *font_; }
  // For the large line, lineH_ less the normal font's height leaves just the scaled line gap. With
  // a normal font of 13 + 4, a gap of 4 and a large font of 24 + 6, that is 30 + 21 - 17 = 34.
  int heightOf(const std::string& line) const {
    return emphasised(line) ? big_->ascent() + big_->descent() + lineH_ - font_->ascent() - font_->descent() : lineH_;
  }

  // Lays the row out against the right pad. Unscaled, with width 320 and two buttons, the left
  // edges are 120 and 216, and the last button ends at 304 = 320 - 16. Drawing and click testing
  // both use this, so they cannot disagree.
  NoticeRect buttonRect(int i) const {
    int n = static_cast<int>(spec_.buttons.size());
    int left = width_ - pad_ - n * (bw_ + gap_) + gap_ + i * (bw_ + gap_);
    int top = height_ - pad_ - bh_;
    return {left, top, left + bw_, top + bh_};
  }

  // Takes the baseline, not the top of the text, and falls back to the normal font. paint() holds
  // the Xft lock around the calls.
  void text(const std::string& s, XftColor& col, int x, int baseline, const x11::Font* f = nullptr) {
    XftDrawStringUtf8(draw_, &col, (f ? f : font_.get())->get(), x, baseline, reinterpret_cast<const FcChar8*>(s.data()),
                      static_cast<int>(s.size()));
  }

  void paint() {
    auto lk = x11::xftLock();
    int top = pad_;
    for (const auto& l : lines_) {
      const x11::Font& f = fontFor(l);
      text(l, text_, pad_, top + f.ascent(), &f);
      top += heightOf(l);
    }
    Display* d = c_.d();
    GC gc = XCreateGC(d, w_, 0, nullptr);
    XSetForeground(d, gc, x11::pixelOf(d, kButtonBorder));
    for (int i = 0; i < static_cast<int>(spec_.buttons.size()); ++i) {
      NoticeRect r = buttonRect(i);
      bool filled = i == spec_.defaultButton;
      XftDrawRect(draw_, filled ? &fill_ : &white_, r.left, r.top, r.width(), r.height());
      // XDrawRectangle covers one pixel more than the given width and height, so 1 is taken off to
      // keep the border inside the button.
      if (!filled) XDrawRectangle(d, w_, gc, r.left, r.top, r.width() - 1, r.height() - 1);
      const std::string& label = spec_.buttons[i];
      // Centres the font's height in the button: top 100, height 30, ascent 13 and descent 4 give
      // 100 + 39 / 2 = 119, so the text spans 106 to 123.
      int baseline = r.top + (r.height() + font_->ascent() - font_->descent()) / 2;
      text(label, filled ? white_ : text_, r.left + (r.width() - font_->width(label)) / 2, baseline);
    }
    XFreeGC(d, gc);
  }

  const Conn& c_;
  BoxSpec spec_;
  std::vector<std::string> lines_;
  std::unique_ptr<x11::Font> font_;
  std::unique_ptr<x11::Font> big_;
  Window w_ = 0;
  XftDraw* draw_ = nullptr;
  XftColor text_{}, fill_{}, white_{};
  Atom deleteAtom_ = 0;
  int pad_ = 0, lineH_ = 0, bw_ = 0, bh_ = 0, gap_ = 0, width_ = 0, height_ = 0;
};

// The code on the screen now; a newer one closes the box of the older.
std::atomic<uint64_t> codeGeneration{0};

}  // namespace

// Blocks the caller until the box ends, at most about the given seconds once it is open. Only the
// Yes button gives true.
ConsentAnswer askConsent(const std::string& name, bool view, int seconds) {
  Conn c;
  if (!c) return {false, kCannotAsk};
  // Button 1, No, is the default, so a stray Return declines.
  BoxSpec spec{kConsentCaption, consentText(name, view, seconds), {"Yes", "No"}, 1,
               {{XK_y, 0}, {XK_Y, 0}, {XK_n, 1}, {XK_N, 1}, {XK_Escape, 1}}};
  Box box(c, std::move(spec));
  if (!box.open()) return {false, kCannotAsk};
  Ended end = box.run(Clock::now() + std::chrono::seconds(seconds), nullptr);
  if (end.outcome == Outcome::Button && end.button == 0) return {true, kAllowedAtPC};
  if (end.outcome == Outcome::TimedOut) return {false, kNoAnswerAtPC};
  // The No button, a closed window and a lost display all count as declined.
  return {false, kDeclinedAtPC};
}

// Returns once the box is up or has failed to open; it does not wait for the box to be closed.
bool showCodeAtThePC(const std::string& code, const std::string& peer, int seconds) {
  // Raising the number makes an older box end at its next check, within about 200 ms, even if the
  // new box then fails to open.
  uint64_t gen = ++codeGeneration;
  // A promise cannot be copied, so the lambda, which captures by value, shares it through a
  // pointer.
  auto up = std::make_shared<std::promise<bool>>();
  std::future<bool> shown = up->get_future();
  detachedThread("code box", [=] {
    Conn c;
    if (!c) return up->set_value(false);
    BoxSpec spec{kCodeCaption, codeText(code, peer, seconds), {"OK"}, 0, {{XK_Escape, 0}}, code};
    Box box(c, std::move(spec));
    if (!box.open()) return up->set_value(false);
    // Each path through the thread sets the promise exactly once; this one releases the caller
    // while the box stays open.
    up->set_value(true);
    // The outcome is not used: OK, Escape, a timeout or a newer code all just take the box down.
    box.run(Clock::now() + std::chrono::seconds(seconds), [gen] { return codeGeneration.load() != gen; });
  });
  return shown.get();
}

}  // namespace quor::platform
