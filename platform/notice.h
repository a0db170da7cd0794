// What the person at the PC sees of a session, and the questions put to them.
//
// The notice: a thin amber frame around the primary monitor and a dark tab at the top
// centre that says who is watching or controlling, with a red "End" button. Its windows
// never take the focus and let clicks through the frame. One notice thread per process
// owns the windows (and, on X11, its own connection to the display); show and hide only
// post to it, and the tab's rectangle is read under the notice's lock by the input path
// (the hit test that keeps remote presses off the tab). The End action runs on a new
// thread, never on the notice thread.
//
// The boxes: the consent question (blocks its caller until Yes, No, close or time-out;
// anything but an explicit Yes refuses) and the access code (shown on a thread of its
// own; the caller waits only until it is up).
//
// The texts and the layout are portable (notice.cpp), so tests check them on any system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quor::platform {

inline constexpr char kNoticeTitle[] = "Halvoran session";
inline constexpr char kTabClass[] = "QuorRemoteTab";
inline constexpr char kEdgeClass[] = "QuorRemoteEdge";
inline constexpr char kConsentCaption[] = "Halvoran";
inline constexpr char kCodeCaption[] = "Halvoran: code to connect";

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kEdgeColour{245, 184, 65};
inline constexpr Rgb kTabColour{21, 25, 32};
inline constexpr Rgb kEndColour{255, 92, 92};
inline constexpr Rgb kNameColour{232, 236, 241};
inline constexpr Rgb kEndTextColour{255, 255, 255};
// Every notice window is this opaque (of 255) where the desktop can blend.
inline constexpr uint8_t kNoticeAlpha = 245;

inline constexpr int kBaseDpi = 96;

struct NoticeRect {
  int left = 0;
  int top = 0;
  int right = 0;   // outside
  int bottom = 0;  // outside
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
  friend bool operator==(const NoticeRect&, const NoticeRect&) = default;
};

// n px at a DPI: n × dpi / 96, truncated.
int scalePx(int n, int dpi);

// "●  Remote control: Ann", "●  Viewing: Ann"; an empty name reads "a remote device".
std::string noticeText(const std::string& name, bool view);
// The consent question's text, lines joined by CR LF.
std::string consentText(const std::string& name, bool view, int seconds);
// The access-code box's text, lines joined by CR LF.
std::string codeText(const std::string& code, const std::string& peer, int seconds);

// Where the notice goes on a monitor: the four edges (top, bottom, left, right), the tab
// and its End button's width. textWidth < 0: the text could not be measured.
struct NoticeLayout {
  int border = 0;
  NoticeRect edges[4];
  NoticeRect tab;
  int endWidth = 0;
  int fontPx = 0;  // the character height of the tab's font
};
NoticeLayout noticeLayout(const NoticeRect& monitor, int dpi, int textWidth);

// The consent answers and their texts.
struct ConsentAnswer {
  bool allowed = false;
  std::string text;
};
inline constexpr char kAllowedAtPC[] = "allowed at the PC";
inline constexpr char kNoAnswerAtPC[] = "no one answered at the PC";
inline constexpr char kDeclinedAtPC[] = "declined at the PC";
inline constexpr char kCannotAsk[] = "this PC cannot show the question";

// The process's notice.
class Notice {
 public:
  virtual ~Notice() = default;
  // Shows the notice, or places it again with a new name and flag. Any thread.
  virtual void show(const std::string& name, bool view, std::function<void()> endAction) = 0;
  // Hides it; the hit test is false everywhere afterwards. Any thread.
  virtual void hide() = 0;
  // The tab's rectangle in screen pixels while the notice is shown. Any thread.
  virtual std::optional<NoticeRect> tab() = 0;
};
Notice& systemNotice();

// Puts the consent question to the person at the PC for up to `seconds`; blocks the caller.
ConsentAnswer askConsent(const std::string& name, bool view, int seconds);
// Shows the access code for `seconds` on a thread of its own and returns once it is up;
// false when it cannot be shown. A new code closes the box of the one before.
bool showCodeAtThePC(const std::string& code, const std::string& peer, int seconds);

}  // namespace quor::platform
