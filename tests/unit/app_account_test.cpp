/*
 * Checks the app's helpers around its window: which account address to open, which links may be
 * followed, where the window goes, and what the start page and the icon contain. Typed text
 * becomes an address to keep and one to open; a kept address is written to the user's file, and
 * the choice at start reads that file before the opener file. Requests from a page arrive as JSON
 * and are sorted into start requests and links to open. Tests that need files work in temporary
 * folders of their own, so they can run in any order.
 */
#include "app/core/account.h"

#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "app/core/applog.h"
#include "app/core/brand.h"
#include "app/core/icon.h"
#include "app/core/links.h"
#include "app/core/placement.h"
#include "app/core/startpage.h"
#include "platform/fs.h"
#include "tests/fakes/temp_dir.h"

namespace quor::app {
namespace {

using quor::testing::TempDir;

// Held as a std::string so that the tables below can join literals to it with +.
const std::string kDomain(kAccountDomain);

TEST(AccountURL, CompanyAddressesAndEverythingElse) {
  struct Case {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {"https://acme." + kDomain, "https://acme." + kDomain + "/"},
      {"  HTTPS://ACME." + kDomain + "/  ", "https://acme." + kDomain + "/"},
      {"https://" + std::string(kExtraHost) + "/", "https://" + std::string(kExtraHost) + "/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://LOCALHOST:3000/", "http://localhost:3000/"},
      {"https://[::1]:9/", "https://[::1]:9/"},
      {"http://acme." + kDomain, ""},            // company addresses are https
      {"https://acme." + kDomain + ":443", ""},  // no port off loopback
      {"https://acme." + kDomain + "/app", ""},  // a path
      {"https://acme." + kDomain + "/?x=1", ""}, // a query
      {"https://acme." + kDomain + "/#p=1", ""}, // a fragment
      {"https://bob@acme." + kDomain, ""},       // user information
      {"https://ac--me." + kDomain, ""},         // "--"
      {"https://a." + kDomain, ""},              // label too short
      {"https://x.acme." + kDomain, ""},         // two labels
      {"https://acme-." + kDomain, ""},          // ends with "-"
      {"https://evil" + kDomain, ""},            // the domain without the dot
      {"https://" + kDomain, ""},
      {"ftp://127.0.0.1/", ""},
      {"acme", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = accountURL(c.in);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text just when the assertion fails, so *got is read here
      // only if there is a value. The same holds for got.error() further down.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), "not a Halvoran account address");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Input is refused with one of three texts: a hint for blank input, one for an address that does
// not fit, and one for a bad link part after "#". A bare word is taken as a company label of 3 to
// 32 characters and completed to a full address.
TEST(AccountInput, WhatAPersonTypesOrPastes) {
  const std::string acme = "https://acme." + kDomain + "/";
  const std::string notOurs = "That is not a Halvoran address. It looks like yourcompany." + kDomain + ".";
  const std::string badLink = "That link is not one Halvoran sends. Ask for a new link, or type your company's address.";
  // keep is the plain address, open is the same address with the link part still attached.
  // "acme#p=abc&t=1" keeps the address ending in "/" and opens that address followed by
  // "#p=abc&t=1". A non-empty error marks a refused row, whose keep and open are not compared.
  struct Case {
    std::string in, keep, open, error;
  } cases[] = {
      {"acme", acme, acme, ""},
      {"  ACME  ", acme, acme, ""},
      {"acme#p=abc&t=1", acme, acme + "#p=abc&t=1", ""},
      {acme + "#k=x.y_z-1&d=9&p=a&t=b", acme, acme + "#k=x.y_z-1&d=9&p=a&t=b", ""},
      {"acme." + kDomain, acme, acme, ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", ""},
      {"", "", "", "Type your company's Halvoran address, like yourcompany." + kDomain + "."},
      {"   ", "", "", "Type your company's Halvoran address, like yourcompany." + kDomain + "."},
      {"ac--me", "", "", notOurs},
      {"http://acme." + kDomain, "", "", notOurs},
      {"acme/path", "", "", notOurs},
      {"acme#p=1&t=2&k=3&d=4&p=5", "", "", badLink},  // five parameters
      {"acme#p=ABC", "", "", badLink},                // upper case
      {"acme#x=1", "", "", badLink},                  // another key
      {"acme#", "", "", badLink},
      {"acme#p=", "", "", badLink},                                    // empty value
      {"acme#p=" + std::string(65, 'a'), "", "", badLink},             // value too long
      {"acme#p=" + std::string(64, 'a'), acme, acme + "#p=" + std::string(64, 'a'), ""},
      {"acme#p=a&", "", "", badLink},                                  // empty parameter
      {"acme#p=a/b", "", "", badLink},                                 // a character outside the set
      {"abc", "https://abc." + kDomain + "/", "https://abc." + kDomain + "/", ""},
      {"ab", "", "", notOurs},                                         // too short a label
      {std::string(32, 'a'), "https://" + std::string(32, 'a') + "." + kDomain + "/", "https://" + std::string(32, 'a') + "." + kDomain + "/", ""},
      {std::string(33, 'a'), "", "", notOurs},                         // too long a label
      {"9acme", "", "", notOurs},                                      // starts with a digit
  };
  for (const auto& c : cases) {
    auto got = accountInput(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->keep, c.keep) << c.in;
    EXPECT_EQ(got->open, c.open) << c.in;
  }
}

TEST(StartRequest, AccountWheneverPresentSetupOnlyWhenTrue) {
  using K = StartRequest::Kind;
  // With both keys present the account wins, so the order in which the keys are tested matters.
  auto r = startRequest(R"({"account":"acme","setup":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::Account);
  EXPECT_EQ(r->text, "acme");
  r = startRequest(R"({"account":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::Account) << "an empty text is still a request, answered with the typing hint";
  r = startRequest(R"({"setup":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::Setup);
  // setup must be the JSON value true; the string "true" does not count. A message with "open" is
  // no start request either and is left to openRequest.
  for (const char* none : {R"({"setup":false})", R"({"setup":"true"})", R"({"open":"x"})", "[]", "not json", ""}) {
    EXPECT_FALSE(startRequest(none)) << none;
  }
}

TEST(AccountFiles, TheUsersOwnWinsAndABadOneFallsBackToTheOpenerFile) {
  TempDir data, program, logs;
  AppLog log(logs.path());
  // The log is read afresh at each call, and a log file that does not exist yet reads as empty
  // text.
  auto logged = [&] { return readFile(logs / "app.log").value_or(""); };
  const std::string acme = "https://acme." + kDomain + "/", beta = "https://beta." + kDomain + "/";
  EXPECT_EQ(chooseAccount(data.path(), program.path(), log), "") << "neither file";
  EXPECT_EQ(logged(), "") << "a file that is not there is no fault";
  // The two files hold different addresses, acme for the user and beta for the opener, so each
  // result shows which file it came from.
  program.write(std::string(kOpenerFile), R"({"url":")" + beta + R"("})");
  EXPECT_EQ(chooseAccount(data.path(), program.path(), log), beta);
  EXPECT_EQ(chooseAccount(std::nullopt, program.path(), log), beta) << "no app data folder";
  ASSERT_TRUE(saveUserAccount(data.path(), acme));
  EXPECT_EQ(chooseAccount(data.path(), program.path(), log), acme);
  // Comparing parsed JSON leaves spacing in the file free but still fails if a key is added.
  EXPECT_EQ(nlohmann::json::parse(data.read(std::string(kAccountFile))), nlohmann::json({{"url", acme}}));
  // The mask drops the set-user-ID, set-group-ID and sticky bits, so the test compares the nine
  // ordinary permission bits and expects read and write for the owner alone.
  EXPECT_EQ(std::filesystem::status(data / kAccountFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The rows fail at different stages: broken JSON, a url of the wrong type, an array in place of
  // an object, and an address that accountURL refuses. The last row is well-formed and names a
  // good address, so its size of over 70000 bytes is the one reason to refuse it.
  struct Bad {
    std::string content, error;
  } bad[] = {
      {"{", "its settings file cannot be read"},
      {R"({"url":7})", "its settings file cannot be read"},
      {R"(["https://acme.x/"])", "its settings file cannot be read"},
      {R"({"url":"https://evil.example/"})", "not a Halvoran account address"},
      {R"({"url":")" + acme + R"(", "pad":")" + std::string(70000, 'x') + "\"}", "its settings file cannot be read"},
  };
  for (const auto& b : bad) {
    data.write(std::string(kAccountFile), b.content);
    auto r = readAccountFile(data.path(), kAccountFile);
    ASSERT_FALSE(r) << b.content.substr(0, 40);
    EXPECT_EQ(r.error().text(), b.error);
    EXPECT_EQ(chooseAccount(data.path(), program.path(), log), beta) << "falls back to the opener file";
    EXPECT_NE(logged().find("account.json cannot be used (" + b.error + ")"), std::string::npos) << logged();
  }
  // The address is checked on writing as well as on reading, so a foreign one never gets into the
  // user's file this way.
  EXPECT_FALSE(saveUserAccount(data.path(), "https://evil.example/")) << "only company addresses are kept";
}

TEST(ComputerName, GivenOnlyToThePagesOwnOrigin) {
  // The origin has no path and no closing slash, because the script compares it with
  // window.location.origin, which browsers write in that form.
  EXPECT_EQ(pageOrigin("https://acme." + kDomain + "/x?y"), "https://acme." + kDomain);
  EXPECT_EQ(pageOrigin("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(pageOrigin("no scheme"), "");
  // Without an origin or a name there is nothing to hand over, so the script is empty.
  EXPECT_EQ(computerScript("", "pc"), "");
  EXPECT_EQ(computerScript("https://a.b", ""), "");
  // The name holds a quote and, as its last three bytes, U+2028. A bare quote would end the script
  // string early, and older JavaScript engines treat U+2028 as a line break inside a string, so
  // both must be escaped.
  std::string s = computerScript("https://acme.x", "a\"b</script>\xE2\x80\xA8");
  EXPECT_NE(s.find(R"(window.location.origin==="https://acme.x")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(value:"a\"b</script>\u2028")"), std::string::npos) << "the name is one script string: " << s;
  EXPECT_EQ(jsString("x\ny\\"), R"("x\ny\\")");
  // The name is cut at the first dot and trimmed. A dot in first place would leave nothing, so
  // ".hidden" is kept whole.
  struct {
    const char *host, *want;
  } names[] = {{"desk-12.corp.example", "desk-12"}, {"pc", "pc"}, {".hidden", ".hidden"}, {" pc .x", "pc"}, {"", ""}};
  for (const auto& n : names) EXPECT_EQ(computerNameFrom(n.host), n.want) << n.host;
}

TEST(ExternalLinks, OnlyWebAndMailAddressesLeaveTheApp) {
  struct {
    const char *in, *want;  // want null: refused
  } cases[] = {
      {"https://example.org/a?b#c", "https://example.org/a?b#c"},
      {"HTTP://example.org", "http://example.org"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"myapp://open", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = externalOK(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // What a command line could split on or quote with never reaches the system as is.
  struct {
    // Escapes that are already there must survive: "%41" stays, while the "%" in "100%&" is not
    // followed by two hex digits and becomes "%25". The separators "?", "&" and "=" keep their
    // meaning and are not encoded. Bytes outside ASCII are encoded one by one, so the two bytes of
    // the letter after "J" give "%C3%BC".
    const char *in, *want;
  } encoded[] = {
      {"mailto:a@example.org?subject=say \"hi\"", "mailto:a@example.org?subject=say%20%22hi%22"},
      {"https://example.org/q?a=1&b=x\"&c=2", "https://example.org/q?a=1&b=x%22&c=2"},
      {"https://example.org/?x=<a>|^`{}\\'", "https://example.org/?x=%3Ca%3E%7C%5E%60%7B%7D%5C%27"},
      {"https://example.org/?tab=\t&nl=\n", "refused"},  // control characters: not an address at all
      {"https://example.org/?100%&ok=%41", "https://example.org/?100%25&ok=%41"},
      {"https://example.org/?name=J\xC3\xBCrg", "https://example.org/?name=J%C3%BCrg"},
  };
  // A refusal becomes the word "refused", so refused and accepted rows can share one column.
  for (const auto& e : encoded) EXPECT_EQ(externalOK(e.in).value_or("refused"), e.want) << e.in;
  // An address asked for by a page passes the same kind of filter, so a file address is refused
  // here too.
  EXPECT_EQ(openRequest(R"({"open":"https://example.org/"})"), "https://example.org/");
  EXPECT_FALSE(openRequest(R"({"open":"file:///x"})"));
  EXPECT_FALSE(openRequest(R"({"open":""})"));
  EXPECT_FALSE(openRequest(R"({"account":"acme"})"));
}

TEST(ExternalLinks, TheWebViewFollowsOnlyWebAndPageSchemes) {
  // This list is wider than the one for links that leave the app: about, data and blob are needed
  // by pages themselves. Text without a scheme is refused, as is an empty one.
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"https://acme.halvoran.app/", true}, {"HTTP://example.org", true}, {"about:blank", true},
      {"data:text/html,x", true},           {"blob:https://a/1", true},    {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"JavaScript:alert(1)", false}, {"ms-settings:", false},
      {"myapp://open", false},              {"no-scheme", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigationAllowed(c.in), c.want) << c.in;
}

TEST(Placement, ARememberedPlaceTooSmallOrBrokenIsIgnored) {
  TempDir data;
  EXPECT_FALSE(readPlacement(data.path())) << "no file";
  // A negative X is a valid place, since a monitor can lie to the left of the main one.
  ASSERT_TRUE(writePlacement(data.path(), {-20, 40, 900, 700, true}));
  auto p = readPlacement(data.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->X, -20);
  EXPECT_EQ(p->W, 900);
  EXPECT_TRUE(p->Max);
  // 479 and 359 are one below the smallest width and height. A width of 5000000000 does not fit in
  // 32 bits; cut down it would read as 705032704 and pass for a real width. The missing Max in
  // some rows is not what makes them fail, as the accepted file below lacks it too.
  for (const char* bad : {R"({"X":0,"Y":0,"W":479,"H":400,"Max":false})", R"({"X":0,"Y":0,"W":480,"H":359})",
                          R"({"X":0,"Y":0,"W":5000000000,"H":400})", R"({"X":"0","Y":0,"W":800,"H":600})", "{", "[]"}) {
    data.write(std::string(kPlacementFile), bad);
    EXPECT_FALSE(readPlacement(data.path())) << bad;
  }
  data.write(std::string(kPlacementFile), R"({"X":0,"Y":0,"W":480,"H":360})");
  EXPECT_TRUE(readPlacement(data.path())) << "the smallest window is a valid place";
}

TEST(Placement, APlaceOnNoMonitorMovesOntoTheFirst) {
  // The monitors stand side by side: the first covers X from 0 to 1919, the second from 1920 to
  // 3199.
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // A place is kept if enough of its top edge can be grabbed: from X -700 a width of 800 leaves
  // 100 pixels on screen, from -790 just 10. Otherwise the window is centred on the first monitor,
  // (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240. On the 400x300 monitor the smallest size
  // wins over fitting, and the corner stays at 0,0 instead of going negative. Max is carried over
  // unchanged.
  struct {
    Placement in;
    std::vector<Rect> monitors;
    Placement want;
  } cases[] = {
      {{100, 100, 800, 600, false}, two, {100, 100, 800, 600, false}},
      {{2000, 50, 800, 600, true}, two, {2000, 50, 800, 600, true}},        // on the second monitor
      {{-700, 10, 800, 600, false}, two, {-700, 10, 800, 600, false}},       // 100 pixels of its top edge show
      {{5000, 4000, 800, 600, false}, two, {560, 240, 800, 600, false}},    // a monitor since unplugged
      {{-790, 10, 800, 600, false}, two, {560, 240, 800, 600, false}},      // 10 pixels: cannot be taken hold of
      {{100, -500, 800, 600, false}, two, {560, 240, 800, 600, false}},     // the title bar above the screen
      {{100, 1075, 800, 600, false}, two, {560, 240, 800, 600, false}},     // only 5 rows of it below
      {{9000, 0, 2560, 1440, true}, two, {0, 0, 1920, 1080, true}},         // larger than the monitor: shrunk
      {{9000, 0, 800, 600, false}, {{0, 0, 400, 300}}, {0, 0, 480, 360, false}},  // never below the smallest window
      {{9000, 9000, 800, 600, false}, {}, {9000, 9000, 800, 600, false}},   // no monitors known
  };
  for (const auto& c : cases) {
    Placement got = ontoMonitors(c.in, c.monitors);
    EXPECT_EQ(std::tie(got.X, got.Y, got.W, got.H, got.Max), std::tie(c.want.X, c.want.Y, c.want.W, c.want.H, c.want.Max))
        << c.in.X << "," << c.in.Y;
  }
  TempDir data;
  AppLog log(data.path());
  ASSERT_TRUE(writePlacement(data.path(), {5000, 4000, 800, 600, false}));
  auto p = rememberedPlace(data.path(), two, log);
  ASSERT_TRUE(p);
  // Index 3 is the row for 5000,4000, the same place as written to the file above, so a new row
  // must not be put in front of it.
  EXPECT_EQ(std::tie(p->X, p->Y), std::tie(cases[3].want.X, cases[3].want.Y));
  EXPECT_NE(data.read("app.log").find("the remembered place 5000,4000 800x600 is on no monitor; the window opens at 560,240 800x600"),
            std::string::npos);
}

TEST(StartPage, SetupSectionOnlyWhenSetupIsBeside) {
  std::string without = startPageHtml(false), with = startPageHtml(true);
  for (const auto* page : {&without, &with}) {
    EXPECT_NE(page->find("Welcome to Halvoran"), std::string::npos);
    // default-src is the fallback for the other fetch directives, so whatever the page does not
    // list explicitly is blocked.
    EXPECT_NE(page->find("default-src 'none'"), std::string::npos) << "nothing loads from elsewhere";
    EXPECT_NE(page->find("placeholder=\"yourcompany." + kDomain + "\""), std::string::npos);
  }
  // Without the setup program the section is left out of the HTML altogether, not just hidden.
  EXPECT_EQ(without.find("Set up this computer"), std::string::npos);
  EXPECT_NE(with.find("Set up this computer"), std::string::npos);
  EXPECT_NE(with.find("Let others reach this computer"), std::string::npos);
}

TEST(Icon, TheIconFileHoldsFourImagesThatLineUp) {
  auto ico = iconICO();
  // Numbers in an icon file are little-endian, so they are put together byte by byte, whatever the
  // byte order of the machine.
  auto u16 = [&](size_t at) { return ico[at] | (ico[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // The file starts with a 6-byte header and four 16-byte entries, 70 bytes in all. This has to
  // stop the test if it fails, because the reads below would run past the end.
  ASSERT_GE(ico.size(), 6u + 4 * 16);
  EXPECT_EQ(u16(2), 1) << "an icon, not a cursor";
  ASSERT_EQ(u16(4), 4);
  size_t expect = 6 + 4 * 16;
  for (size_t i = 0; i < 4; ++i) {
    size_t e = 6 + i * 16;
    // The width is stored in one byte, which cannot hold 256; the format writes 0 for it.
    int size = ico[e] == 0 ? 256 : ico[e];
    EXPECT_EQ(u32(e + 12), expect) << "image " << i << " starts where the last ended";
    size_t at = u32(e + 12);
    EXPECT_EQ(u32(at + 4), static_cast<uint32_t>(size));
    // The height in the bitmap header counts the colour rows and the mask rows together, so a
    // 64-pixel image states 128.
    EXPECT_EQ(u32(at + 8), static_cast<uint32_t>(2 * size)) << "bitmap and mask";
    // The entry holds the image's length at byte 8 and its start at byte 12. Adding up the lengths
    // gives the next start, and after the last image the end of the file, so gaps and stray bytes
    // both show up.
    expect += u32(e + 8);
  }
  EXPECT_EQ(expect, ico.size());
  // The middle of the picture is the letter (white), a corner is transparent.
  auto px = iconRGBA(64);
  // Pixels are stored row by row with four bytes each: offset 3 is alpha, offset 0 is red.
  EXPECT_EQ(px[(0 * 64 + 0) * 4 + 3], 0);
  EXPECT_EQ(px[(32 * 64 + 32) * 4 + 0], 255);
}

}  // namespace
}  // namespace quor::app
