// Checking the phone's input messages: each kind's required members and ranges, the
// lenient decoding (case, duplicates, unknown members, wrong types), the size limits,
// and the short form of the dry-run log.
#include <gtest/gtest.h>

#include <string>

#include "host/input/inputmsg.h"

namespace quor::input {
namespace {

struct ParseCase {
  const char* name;
  std::string json;
  bool ok;
  InputMsg want;  // compared when ok
};

InputMsg msg(std::string t) {
  InputMsg m;
  m.T = std::move(t);
  return m;
}
InputMsg move(double x, double y) {
  InputMsg m = msg("m");
  m.X = x, m.Y = y;
  return m;
}
InputMsg button(int64_t b, int64_t d) {
  InputMsg m = msg("b");
  m.B = b, m.D = d;
  return m;
}
InputMsg key(int64_t vk, int64_t d) {
  InputMsg m = msg("k");
  m.VK = vk, m.D = d;
  return m;
}
InputMsg wheel(int64_t dx, int64_t dy) {
  InputMsg m = msg("w");
  m.DX = dx, m.DY = dy;
  return m;
}
InputMsg touch(int64_t i, double x, double y, int64_t ph) {
  InputMsg m = msg("tp");
  m.I = i, m.X = x, m.Y = y, m.Ph = ph;
  return m;
}
InputMsg text(std::string s) {
  InputMsg m = msg("txt");
  m.S = std::move(s);
  return m;
}
InputMsg level(std::string l) {
  InputMsg m = msg("q");
  m.L = std::move(l);
  return m;
}

std::string textOf(size_t bytes) { return R"({"t":"txt","s":")" + std::string(bytes, 'a') + R"("})"; }
// A move padded with blanks to exactly n bytes.
std::string paddedTo(size_t n) {
  std::string s = R"({"t":"m","x":0.5,"y":0.5})";
  return s.substr(0, s.size() - 1) + std::string(n - s.size(), ' ') + "}";
}

class ParseInputTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseInputTest, ChecksTheMessage) {
  const ParseCase& c = GetParam();
  auto got = parseInput(c.json);
  if (!c.ok) {
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().text(), "bad input");
    return;
  }
  ASSERT_TRUE(got.has_value()) << c.json;
  EXPECT_EQ(*got, c.want);
}

const ParseCase kParseCases[] = {
    // sizes
    {"empty", "", false, {}},
    {"over_limit", paddedTo(8193), false, {}},
    {"at_limit", paddedTo(8192), true, move(0.5, 0.5)},
    // decoding
    {"not_json", "{\"t\":", false, {}},
    {"trailing_garbage", R"({"t":"bye"} x)", false, {}},
    {"array", R"(["t","bye"])", false, {}},
    {"null_top", "null", false, {}},
    {"no_kind", R"({"x":1,"y":2})", false, {}},
    {"unknown_kind", R"({"t":"zz"})", false, {}},
    {"kind_not_text", R"({"t":1})", false, {}},
    {"names_any_case", R"({"T":"m","X":0.1,"Y":0.2})", true, move(0.1, 0.2)},
    {"long_s_and_kelvin_fold", "{\"t\":\"txt\",\"\xC5\xBF\":\"hi\"}", true, text("hi")},
    {"kelvin_in_vk", "{\"t\":\"k\",\"v\xE2\x84\xAA\":65,\"d\":1}", true, key(65, 1)},
    {"later_duplicate_wins", R"({"t":"m","x":0.1,"X":0.3,"y":0})", true, move(0.3, 0)},
    {"unknown_members_ignored", R"({"t":"bye","zz":[1,{"a":2}],"q":true})", true, msg("bye")},
    {"null_is_absent", R"({"t":"m","x":null,"y":1})", false, {}},
    {"x_as_string", R"({"t":"m","x":"1","y":1})", false, {}},
    {"x_as_object", R"({"t":"m","x":{},"y":1})", false, {}},
    {"b_as_fraction", R"({"t":"b","b":1.5,"d":1})", false, {}},
    {"b_as_exponent", R"({"t":"b","b":1e0,"d":1})", false, {}},
    {"d_as_bool", R"({"t":"b","b":1,"d":true})", false, {}},
    {"wrong_type_even_when_overwritten", R"({"t":"b","b":"1","b":1,"d":1})", false, {}},
    {"wrong_type_in_unused_member", R"({"t":"bye","x":"far"})", false, {}},
    {"integer_beyond_64_bits", R"({"t":"k","vk":9223372036854775808,"d":1})", false, {}},
    {"number_overflow", R"({"t":"m","x":1e400,"y":0})", false, {}},
    // moves
    {"move", R"({"t":"m","x":0.25,"y":0.75})", true, move(0.25, 0.75)},
    {"move_not_range_checked", R"({"t":"m","x":-2,"y":7})", true, move(-2, 7)},
    {"move_without_y", R"({"t":"m","x":0.5})", false, {}},
    // buttons
    {"button_press", R"({"t":"b","b":2,"d":1})", true, button(2, 1)},
    {"button_release", R"({"t":"b","b":0,"d":0})", true, button(0, 0)},
    {"button_d_2", R"({"t":"b","b":0,"d":2})", false, {}},
    {"button_minus_1", R"({"t":"b","b":-1,"d":1})", false, {}},
    {"button_3", R"({"t":"b","b":3,"d":1})", false, {}},
    {"button_without_d", R"({"t":"b","b":0})", false, {}},
    // keys
    {"key_1", R"({"t":"k","vk":1,"d":1})", true, key(1, 1)},
    {"key_254", R"({"t":"k","vk":254,"d":0})", true, key(254, 0)},
    {"key_0", R"({"t":"k","vk":0,"d":1})", false, {}},
    {"key_255", R"({"t":"k","vk":255,"d":1})", false, {}},
    {"key_without_vk", R"({"t":"k","d":1})", false, {}},
    // wheel
    {"wheel_dx_clamped", R"({"t":"w","dx":5000})", true, wheel(1200, 0)},
    {"wheel_dy_clamped_down", R"({"t":"w","dy":-99999})", true, wheel(0, -1200)},
    {"wheel_both", R"({"t":"w","dx":-120,"dy":240})", true, wheel(-120, 240)},
    {"wheel_neither", R"({"t":"w"})", false, {}},
    // touch
    {"touch_without_i", R"({"t":"tp","x":0.1,"y":0.2,"ph":0})", true, touch(0, 0.1, 0.2, 0)},
    {"touch_i_9", R"({"t":"tp","x":0.1,"y":0.2,"ph":2,"i":9})", true, touch(9, 0.1, 0.2, 2)},
    {"touch_i_10", R"({"t":"tp","x":0.1,"y":0.2,"ph":0,"i":10})", false, {}},
    {"touch_ph_3", R"({"t":"tp","x":0.1,"y":0.2,"ph":3})", false, {}},
    {"touch_without_ph", R"({"t":"tp","x":0.1,"y":0.2})", false, {}},
    // text
    {"text_4096", textOf(4096), true, text(std::string(4096, 'a'))},
    {"text_4097", textOf(4097), false, {}},
    {"text_empty", R"({"t":"txt","s":""})", false, {}},
    {"text_unicode", "{\"t\":\"txt\",\"s\":\"\\u00e9\xD0\xB6\\ud83d\\ude00\"}", true,
     text("\xC3\xA9\xD0\xB6\xF0\x9F\x98\x80")},
    {"text_invalid_utf8", "{\"t\":\"txt\",\"s\":\"a\xC3\"}", false, {}},
    {"text_lone_surrogate", R"({"t":"txt","s":"\ud800"})", false, {}},
    {"text_missing", R"({"t":"txt"})", false, {}},
    // quality and bye
    {"quality_lo", R"({"t":"q","l":"lo"})", true, level("lo")},
    {"quality_unknown", R"({"t":"q","l":"ultra"})", false, {}},
    {"bye", R"({"t":"bye"})", true, msg("bye")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseInputTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeTest, ShortFormsOfEachKind) {
  struct Case {
    InputMsg m;
    std::string want;
  } cases[] = {
      {move(0.5, 0.25), "m 0.5000 0.2500"},
      {wheel(-120, 240), "w -120 240"},
      {button(1, 0), "b 1 0"},
      {key(46, 1), "k 46 1"},
      {touch(3, 0.125, 1, 2), "tp 3 0.1250 1.0000 2"},
      {text("say \"hi\"\n"), R"(txt "say \"hi\"\n")"},
      {msg("bye"), "bye"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.m), c.want);
}

}  // namespace
}  // namespace quor::input
