// The notice's texts and layout, the same on every system.
#include "platform/notice.h"

#include <algorithm>

namespace quor::platform {
namespace {

constexpr int kBorderPx = 3;
constexpr int kFontPx = 14;
constexpr int kTextPadPx = 24;        // around the text inside the tab
// Stands for text and padding together, unlike a measured width.
constexpr int kUnmeasuredTextPx = 220;
constexpr int kEndPx = 64;
constexpr int kTabMaxPx = 420;
constexpr int kMonitorMarginPx = 40;  // the tab leaves this much of the monitor's width free
constexpr int kTabHeightPx = 28;

}  // namespace

// Multiplies before dividing to keep precision: 14 px at 120 dpi is 1680 / 96, giving 17.
int scalePx(int n, int dpi) { return n * dpi / kBaseDpi; }

std::string noticeText(const std::string& name, bool view) {
  std::string who = name.empty() ? "a remote device" : name;
  return std::string(view ? "\u25CF  Viewing: " : "\u25CF  Remote control: ") + who;
}

std::string consentText(const std::string& name, bool view, int seconds) {
  std::string who = name.empty() ? "A remote device" : name;
  return who +
         (view ? " wants to see this PC (view only: no mouse, keyboard, clipboard or files)."
               : " wants to see and control this PC.") +
         "\r\n\r\nAllow it?\r\n\r\n(No answer within " + std::to_string(seconds) + " seconds means No.)";
}

// Minutes are whole and rounded down, so 150 seconds reads as 2.
std::string codeText(const std::string& code, const std::string& peer, int seconds) {
  return (peer.empty() ? std::string("Someone") : peer) + " is trying to connect to this PC.\r\n\r\n" +
         "Read this code to them only if you know who they are:\r\n\r\n" + std::string(8, ' ') + code + "\r\n\r\n" +
         "It works once, for about " + std::to_string(seconds / 60) + " minute(s). Nobody can connect without it.";
}

NoticeLayout noticeLayout(const NoticeRect& m, int dpi, int textWidth) {
  NoticeLayout l;
  int b = scalePx(kBorderPx, dpi);
  l.border = b;
  l.edges[0] = {m.left, m.top, m.right, m.top + b};
  l.edges[1] = {m.left, m.bottom - b, m.right, m.bottom};
  // The side strips run the full height and so overlap the top and bottom ones in the corners.
  l.edges[2] = {m.left, m.top, m.left + b, m.bottom};
  l.edges[3] = {m.right - b, m.top, m.right, m.bottom};
  l.fontPx = scalePx(kFontPx, dpi);
  // A measured width is taken as device pixels already, so only the padding is scaled.
  int content = textWidth < 0 ? scalePx(kUnmeasuredTextPx, dpi) : scalePx(kTextPadPx, dpi) + textWidth;
  l.endWidth = scalePx(kEndPx, dpi);
  // At 96 dpi on a 1920 px wide monitor, a 200 px text needs 24 + 200 + 64 = 288, less than both
  // 1880 and 420, and left becomes 816. A 500 px text would need 588 and is held to 420.
  int w = std::min({m.width() - scalePx(kMonitorMarginPx, dpi), scalePx(kTabMaxPx, dpi), content + l.endWidth});
  // A monitor no wider than the margin would otherwise give a zero or negative width.
  w = std::max(w, 1);
  int h = scalePx(kTabHeightPx, dpi);
  int left = m.left + (m.width() - w) / 2;
  // Starts right below the top strip, so the two do not overlap.
  int top = m.top + b;
  l.tab = {left, top, left + w, top + h};
  return l;
}

}  // namespace quor::platform
