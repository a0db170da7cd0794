// The notice's texts and layout, and the boxes' texts.
#include <gtest/gtest.h>

#include "platform/notice.h"

namespace quor::platform {
namespace {

TEST(NoticeLayout, ScalesWithDpiAndStaysWithinItsLimits) {
  struct Case {
    int dpi, monitorW, textW;
    int border, tabH, endW, tabW;
  };
  // The tab is 24 px of padding, the text and endWidth together: 24 + 100 + 64 = 188. At 144 dpi
  // the 3 px border becomes 4.5 and is cut to 4, while the other sizes come out whole. With a text
  // width of -1, a fixed 220 px takes the place of padding plus text.
  const Case cases[] = {
      {96, 1920, 100, 3, 28, 64, 24 + 100 + 64},
      {96, 1920, 1000, 3, 28, 64, 420},         // a long name: the tab stops at 420 px
      {144, 1920, 2000, 4, 42, 96, 630},        // 1.5 times everything
      {96, 300, 1000, 3, 28, 64, 260},          // a narrow monitor leaves 40 px free
      {96, 1920, -1, 3, 28, 64, 220 + 64},      // the text could not be measured
  };
  for (const Case& c : cases) {
    NoticeLayout l = noticeLayout({0, 0, c.monitorW, 1080}, c.dpi, c.textW);
    EXPECT_EQ(l.border, c.border) << c.dpi;
    EXPECT_EQ(l.tab.height(), c.tabH) << c.dpi;
    EXPECT_EQ(l.endWidth, c.endW) << c.dpi;
    EXPECT_EQ(l.tab.width(), c.tabW) << c.dpi << " " << c.monitorW << " " << c.textW;
    EXPECT_EQ(l.tab.top, c.border) << "just under the top border";
    EXPECT_EQ(l.tab.left, (c.monitorW - c.tabW) / 2) << "centred";
  }
  // This monitor's corner is not at 0, 0, so every rectangle must be offset by it. The edges come
  // in the order top, bottom, left, right, and the corners belong to two of them.
  NoticeLayout l = noticeLayout({100, 50, 1380, 1074}, 96, 10);
  EXPECT_EQ(l.edges[0], (NoticeRect{100, 50, 1380, 53}));
  EXPECT_EQ(l.edges[1], (NoticeRect{100, 1071, 1380, 1074}));
  EXPECT_EQ(l.edges[2], (NoticeRect{100, 50, 103, 1074}));
  EXPECT_EQ(l.edges[3], (NoticeRect{1377, 50, 1380, 1074}));
  EXPECT_EQ(l.tab.top, 53);
}

// Left and top belong to the rectangle, right and bottom do not, so 29, 39 is the last point
// inside.
TEST(NoticeLayout, HitTestEdges) {
  NoticeRect r{10, 20, 30, 40};
  EXPECT_TRUE(r.contains(10, 20));
  EXPECT_TRUE(r.contains(29, 39));
  EXPECT_FALSE(r.contains(30, 30));
  EXPECT_FALSE(r.contains(20, 40));
  EXPECT_FALSE(r.contains(9, 25));
}

// An empty name becomes a generic phrase, and the code's 120 seconds are shown as minutes.
TEST(NoticeTexts, AsTheUserReadsThem) {
  EXPECT_EQ(noticeText("Ann", false), "\u25CF  Remote control: Ann");
  EXPECT_EQ(noticeText("", true), "\u25CF  Viewing: a remote device");
  EXPECT_EQ(consentText("Ann", false, 30),
            "Ann wants to see and control this PC.\r\n\r\nAllow it?\r\n\r\n(No answer within 30 seconds means No.)");
  EXPECT_EQ(consentText("", true, 30),
            "A remote device wants to see this PC (view only: no mouse, keyboard, clipboard or files)."
            "\r\n\r\nAllow it?\r\n\r\n(No answer within 30 seconds means No.)");
  EXPECT_EQ(codeText("ACD-EFG-HJK", "", 120),
            "Someone is trying to connect to this PC.\r\n\r\nRead this code to them only if you know who they "
            "are:\r\n\r\n        ACD-EFG-HJK\r\n\r\nIt works once, for about 2 minute(s). Nobody can connect without it.");
}

}  // namespace
}  // namespace quor::platform
