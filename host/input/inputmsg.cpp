/*
 * Turns one JSON message into a checked InputMsg, and an InputMsg into a line of text for the
 * dry-run log. parseInput streams the bytes through MemberReader, which stores the known top-level
 * members and notes wrong types without stopping; checkKind then applies the rules of the
 * message's kind to what was stored. Whatever the reason, a refusal gives the same "bad input"
 * error. MemberReader gathers values, flags and depth as it goes and does not reset them, so each
 * message needs a fresh one.
 */
#include "host/input/inputmsg.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/utf8.h"
#include "host/video/levels.h"

namespace quor::input {
namespace {

enum class Member { T, X, Y, B, D, DX, DY, VK, I, Ph, S, L, Count };
enum class Want { Text, Number, Integer };

struct MemberInfo {
  std::string_view name;
  Want want;
};
// In the order of Member, since memberFor turns an index here straight into the enum value.
constexpr std::array<MemberInfo, static_cast<size_t>(Member::Count)> kMembers{{
    {"t", Want::Text},
    {"x", Want::Number},
    {"y", Want::Number},
    {"b", Want::Integer},
    {"d", Want::Integer},
    {"dx", Want::Integer},
    {"dy", Want::Integer},
    {"vk", Want::Integer},
    {"i", Want::Integer},
    {"ph", Want::Integer},
    {"s", Want::Text},
    {"l", Want::Text},
}};

// A member name folded for comparison: ASCII letters lower-cased, and the two characters
// that fold onto ASCII letters (long s, Kelvin sign) replaced by them. Any other
// character cannot match a member and becomes a byte that no member name has.
std::string foldName(std::string_view key) {
  std::string out;
  while (!key.empty()) {
    size_t len = 1;
    char32_t c = utf8Decode(key, len);
    key.remove_prefix(len);
    if (c == 0x17F) {
      out += 's';
    } else if (c == 0x212A) {
      out += 'k';
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      out += '\xff';
    }
  }
  return out;
}

// Gives no member for an unknown name, which makes scalar and open ignore its value.
std::optional<Member> memberFor(std::string_view key) {
  std::string folded = foldName(key);
  for (size_t i = 0; i < kMembers.size(); i++) {
    if (kMembers[i].name == folded) return static_cast<Member>(i);
  }
  return std::nullopt;
}

// One decoded member value.
struct Value {
  bool present = false;
  double number = 0;
  int64_t integer = 0;
  std::string text;
};

// Reads the top-level members of one JSON object, in order, with the lenient rules.
class MemberReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::array<Value, static_cast<size_t>(Member::Count)> values;
  bool wrongType = false;
  bool isObject = false;

  bool null() override { return scalar([](Value& v) { v.present = false; }, std::nullopt); }
  bool boolean(bool) override { return scalar(nullptr, std::nullopt); }
  bool number_integer(number_integer_t n) override {
    // Both fields are set so that a coordinate written as 1 works like 1.0.
    return scalar([n](Value& v) { v.integer = n, v.number = static_cast<double>(n); }, Want::Integer);
  }
  bool number_unsigned(number_unsigned_t n) override {
    // A value over the int64 maximum, such as 9223372036854775808, is treated as a plain number:
    // fine for x, a wrong type for b.
    bool fits = n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return scalar([n](Value& v) { v.integer = static_cast<int64_t>(n), v.number = static_cast<double>(n); },
                  fits ? Want::Integer : Want::Number);
  }
  bool number_float(number_float_t f, const string_t&) override {
    // A number written with a point or exponent arrives here, so 1.0 is refused for an Integer
    // member such as b.
    return scalar([f](Value& v) { v.number = f; }, Want::Number);
  }
  bool string(string_t& s) override {
    return scalar([&s](Value& v) { v.text = s; }, Want::Text);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // Only the outermost value counts, so an object inside an array, as in [{"t":"bye"}], leaves
    // this false.
    if (depth_ == 0) isObject = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys inside nested objects are skipped, so {"z":{"t":"m"}} sets no kind. An unknown name
    // resets current_, which keeps its value from landing in the member before it.
    if (depth_ == 1) current_ = memberFor(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value of the type `kind` (none: null or a boolean) for the current member. set is
  // empty for a boolean, which fits no member.
  template <class Set>
  bool scalar(Set set, std::optional<Want> kind) {
    if (depth_ != 1 || !current_) return true;
    Value& v = values[static_cast<size_t>(*current_)];
    Want want = kMembers[static_cast<size_t>(*current_)].want;
    if constexpr (std::is_same_v<Set, std::nullptr_t>) {
      wrongType = true;
    } else if (!kind) {  // null leaves the member absent
      set(v);
    } else if (*kind == want || (want == Want::Number && *kind == Want::Integer)) {
      // Starts afresh, so of two fitting values for one member the later replaces the earlier
      // entirely.
      v = Value{};
      v.present = true;
      set(v);
    } else {
      // The flag stays set even if the same member comes again with a fitting value; parseInput
      // refuses the message at the end.
      wrongType = true;
    }
    return true;
  }
  bool open() {
    if (depth_ == 1 && current_) wrongType = true;  // an object or array where a member wants a scalar
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    return true;
  }

  int depth_ = 0;
  std::optional<Member> current_;
};

std::unexpected<Error> badInput() { return fail("bad input"); }

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t len = 1;
    if (utf8Decode(s, len) == kUtf8Invalid) return false;
    s.remove_prefix(len);
  }
  return true;
}

// Applies the rule of the message's kind to the decoded members.
Result<InputMsg> checkKind(const MemberReader& r) {
  auto has = [&r](Member m) { return r.values[static_cast<size_t>(m)].present; };
  auto num = [&r](Member m) { return r.values[static_cast<size_t>(m)].number; };
  auto integer = [&r](Member m) { return r.values[static_cast<size_t>(m)].integer; };
  auto text = [&r](Member m) { return r.values[static_cast<size_t>(m)].text; };
  InputMsg m;
  if (!has(Member::T)) return badInput();
  m.T = text(Member::T);
  if (m.T == "m") {
    if (!has(Member::X) || !has(Member::Y)) return badInput();
    m.X = num(Member::X), m.Y = num(Member::Y);
  } else if (m.T == "b" || m.T == "k") {
    bool button = m.T == "b";
    Member which = button ? Member::B : Member::VK;
    // The integer of a missing member is just the default 0, so has() must be asked too: a missing
    // b would otherwise pass as button 0.
    bool ok = has(which) && (button ? inRange(integer(which), 0, 2) : inRange(integer(which), 1, 254));
    if (!ok || !has(Member::D) || !inRange(integer(Member::D), 0, 1)) return badInput();
    (button ? m.B : m.VK) = integer(which);
    m.D = integer(Member::D);
  } else if (m.T == "w") {
    if (!has(Member::DX) && !has(Member::DY)) return badInput();
    // An over-large step is cut to the limit rather than refused, and an axis left out counts as
    // 0.
    m.DX = std::clamp(integer(Member::DX), -kMaxWheel, kMaxWheel);
    m.DY = std::clamp(integer(Member::DY), -kMaxWheel, kMaxWheel);
  } else if (m.T == "tp") {
    if (!has(Member::X) || !has(Member::Y) || !has(Member::Ph) || !inRange(integer(Member::Ph), 0, 2)) {
      return badInput();
    }
    // The contact may be left out, and then stays 0; if given it must be 0 to 9.
    if (has(Member::I) && !inRange(integer(Member::I), 0, 9)) return badInput();
    m.X = num(Member::X), m.Y = num(Member::Y), m.Ph = integer(Member::Ph), m.I = integer(Member::I);
  } else if (m.T == "txt") {
    m.S = text(Member::S);
    // The length limit counts UTF-8 bytes, not characters.
    if (!has(Member::S) || m.S.empty() || m.S.size() > kMaxInputText || !validUtf8(m.S)) return badInput();
  } else if (m.T == "q") {
    m.L = text(Member::L);
    if (!has(Member::L) || !video::findLevel(m.L)) return badInput();
  } else if (m.T != "bye") {
    return badInput();
  }
  return m;
}

}  // namespace

Result<InputMsg> parseInput(std::string_view bytes) {
  // Checked before parsing, so an oversized message costs no parse.
  if (bytes.empty() || bytes.size() > kMaxInputMessage) return badInput();
  MemberReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
  } catch (const nlohmann::json::exception&) {
    parsed = false;
  }
  // A syntax error, another top-level value and a wrong type are found separately: [1] parses well
  // but is no object.
  if (!parsed || !reader.isObject || reader.wrongType) return badInput();
  return checkKind(reader);
}

// Kinds without a format of their own, such as q and bye, give just their name, so a q line does
// not show its level.
std::string describe(const InputMsg& m) {
  if (m.T == "m") return gofmt("m %.4f %.4f", m.X, m.Y);
  if (m.T == "w") return gofmt("w %d %d", m.DX, m.DY);
  if (m.T == "b") return gofmt("b %d %d", m.B, m.D);
  if (m.T == "k") return gofmt("k %d %d", m.VK, m.D);
  if (m.T == "tp") return gofmt("tp %d %.4f %.4f %d", m.I, m.X, m.Y, m.Ph);
  if (m.T == "txt") return gofmt("txt %q", m.S);
  return m.T;
}

}  // namespace quor::input
