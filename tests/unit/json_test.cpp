/*
 * Pins the exact text that the JSON helpers write and checks what the parser accepts. Each writer
 * case builds a value in memory and compares the result with a whole literal, so one changed byte
 * in key order, indent, escape or number form shows up. The cases share no state and can run in
 * any order.
 */
#include "common/json.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(Json, IndentSortsKeysOneBlankPerLevel) {
  // Keys come out in byte order, so "B" (0x42) goes before "a" (0x61). A braced list made up of
  // pairs led by a string becomes an object, while {1, 2} becomes an array.
  Json v = {{"b", 1}, {"a", {1, 2}}, {"c", Json::object()}, {"d", Json::array()},
            {"e", {{"y", true}, {"x", nullptr}}}, {"f", "x"}, {"B", {Json::array({1}), Json::array()}}};
  EXPECT_EQ(jsonIndent(v),
            "{\n"
            " \"B\": [\n"
            "  [\n"
            "   1\n"
            "  ],\n"
            "  []\n"
            " ],\n"
            " \"a\": [\n"
            "  1,\n"
            "  2\n"
            " ],\n"
            " \"b\": 1,\n"
            " \"c\": {},\n"
            " \"d\": [],\n"
            " \"e\": {\n"
            "  \"x\": null,\n"
            "  \"y\": true\n"
            " },\n"
            " \"f\": \"x\"\n"
            "}");
  EXPECT_EQ(jsonIndent(Json::object()), "{}");
  EXPECT_EQ(jsonIndent(Json(5)), "5");
  EXPECT_EQ(jsonIndent(Json("x")), "\"x\"");
  EXPECT_EQ(jsonCompact(Json{{"b", {1, 2}}, {"a", "<"}}), R"({"a":"\u003c","b":[1,2]})");
}

TEST(Json, StringsAreEscapedAsTheSystemWritesThem) {
  struct Case {
    std::string in;
    // The expected text includes the outer quotes. The input with a NUL needs its explicit length
    // of 4, or the string would end before its first byte. 0x1f is escaped but 0x7f is not, and
    // the two bytes of a cut-off character give two replacements, not one.
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
      // Each byte that is not UTF-8 becomes an escaped replacement character.
      {"a\xff\xfe" "b", R"("a\ufffd\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonIndent(Json(c.in)), c.want);
    // A key must be escaped just as the same string is as a value.
    EXPECT_EQ(jsonIndent(Json{{c.in, 1}}), std::string("{\n ") + c.want + ": 1\n}");
  }
}

TEST(Json, NumbersAreWrittenAsTheSystemWritesThem) {
  struct Case {
    // Exponents begin at 1e21 and below 1e-6, without a padding zero. The largest uint64_t has no
    // exact double, so integers must not pass through one.
    Json in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {-5, "-5"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonIndent(c.in), c.want) << c.want;
}

TEST(Json, ParseAndBom) {
  auto ok = parseJson(R"({"a": [1, "x"]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], "x");
  auto bad = parseJson("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().text().empty());
  // The parser library starts its messages with a bracketed tag, which must not reach the caller.
  EXPECT_NE(bad.error().text()[0], '[');
  EXPECT_FALSE(parseJson("").has_value());

  EXPECT_EQ(skipBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skipBOM("{}"), "{}");
  // Two of the three bytes are not a mark, so they stay.
  EXPECT_EQ(skipBOM("\xEF\xBB"), "\xEF\xBB");
  // Just one mark is removed; a second one is data.
  EXPECT_EQ(skipBOM("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");

  EXPECT_EQ(jsonTypeName(Json("x")), "string");
  EXPECT_EQ(jsonTypeName(Json(1.5)), "number");
  EXPECT_EQ(jsonTypeName(Json::array()), "array");
  EXPECT_EQ(jsonTypeName(Json::object()), "object");
  EXPECT_EQ(jsonTypeName(Json(nullptr)), "null");
  EXPECT_EQ(jsonTypeName(Json(true)), "bool");
}

}  // namespace
}  // namespace quor
