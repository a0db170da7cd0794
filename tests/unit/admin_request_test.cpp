// Signed admin requests: the signed bytes, verification with its texts in order, the
// replay store, and the relay's answers.
#include <gtest/gtest.h>

#include "host/admin/adminserve.h"
#include "host/admin/request.h"
#include "tests/fakes/admin_sign.h"

namespace quor::admin {
namespace {

using testing::AdminAsk;
using testing::signAdminRequest;

// Verification takes the time as an argument, so the tests pass offsets from this fixed second and
// give the same result whenever they run.
constexpr int64_t kNow = 1'800'000'000;
Clock::time_point at(int64_t sec) { return Clock::time_point(std::chrono::seconds(sec)); }

std::vector<PublicKey> testKeys() { return parseAdminKeys({testing::kAdminTestPublic}); }

// The window runs from 10 s before kNow to 50 s after it, which is why the expiry rows below count
// from kNow + 50. Fields not set here keep the defaults of AdminAsk, and those verify on a machine
// called "front-desk".
AdminAsk fresh() {
  AdminAsk a;
  a.iat = kNow - 10;
  a.exp = kNow + 50;
  return a;
}

TEST(AdminSignedMessage, LinesInOrderWithArgsSortedAndAbsentArgsSignLikeEmpty) {
  // The arguments go in as b, a and must come out as a, b, so the signer and the verifier need not
  // agree on an order. The last line also ends with a line feed, and the empty last field leaves
  // no trace in the bytes.
  adminReq r{"dev", "port-who", {{"b", "2"}, {"a", "1"}}, "n", -5, 7, ""};
  EXPECT_EQ(signedMessage(r),
            "halvoran-admin:v1\ndevice=dev\naction=port-who\narg.a=1\narg.b=2\nnonce=n\niat=-5\nexp=7\n");
  AdminAsk none = fresh(), empty = fresh();
  none.argsPresent = false;
  auto a = decodeAdminReq(signAdminRequest(none).dump());
  auto b = decodeAdminReq(signAdminRequest(empty).dump());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(signedMessage(*a), signedMessage(*b));
  // Ed25519 is deterministic: the same bytes under the same key give the same signature, so this
  // also shows that both requests were signed over equal bytes.
  EXPECT_EQ(a->Sig, b->Sig);
}

TEST(AdminKeys, OnlyTrimmedBase64Of32BytesKeptInOrder) {
  // The first entry counts once its blanks are trimmed, the second is not base64, and "AAAA"
  // decodes to just 3 bytes. Unusable entries are dropped without failing the whole list, which
  // leaves two keys.
  auto keys = parseAdminKeys({"  " + std::string(testing::kAdminTestPublic) + "\n", "not base64!", "AAAA",
                              "mVkzZjgi9ptv8D5qbDaa+L2sarTjH7AGPaNQRp1+IjM="});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], *base64Decode(testing::kAdminTestPublic));
  EXPECT_TRUE(adminKeys().empty()) << "the default build trusts no key";
}

// A row can alter the request at two moments. What change does is covered by the signature, so the
// row reaches the check it is aimed at; what tamper does comes after signing and can break the
// signature. Either may be null.
struct VerifyCase {
  const char* name;
  std::function<void(AdminAsk&)> change;      // before signing
  std::function<void(Json&)> tamper;          // after signing
  int64_t now;
  const char* want;                           // "" = acceptable
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class AdminVerifyTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(AdminVerifyTable, FirstFailingCheckGivesItsText) {
  const VerifyCase& c = GetParam();
  AdminAsk a = fresh();
  if (c.change) c.change(a);
  Json j = signAdminRequest(a);
  if (c.tamper) c.tamper(j);
  auto r = decodeAdminReq(j.dump());
  ASSERT_TRUE(r) << r.error().text();
  // A new store for each row matters: most rows share the default nonce, and a common store would
  // refuse the second accepted row as a replay.
  adminNonces nonces;
  // The machine's own name is passed with blanks and capitals on purpose. The "fresh" row passes
  // all the same, so the comparison ignores both.
  auto e = adminVerify(&*r, "  Front-Desk ", testKeys(), nonces, at(c.now));
  EXPECT_EQ(e ? e->text() : "", c.want);
}

const std::string kBadSig = "the signature does not verify";
// Limits are tested in pairs, the last accepted value and the first refused one: a lifetime of 120
// and 121 s, a start 60 and 61 s ahead, a use 60 and 61 s after exp. "nonce_15" is 17 characters
// long but 15 once trimmed, so length is counted after trimming. In "extreme_span", exp - iat does
// not fit in int64_t, so the lifetime check must not rest on a plain signed subtraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdminVerifyTable,
    ::testing::Values(
        VerifyCase{"fresh", nullptr, nullptr, kNow, ""},
        VerifyCase{"forged_arg", nullptr, [](Json& j) { j["action"] = "dns-flush"; }, kNow, "the signature does not verify"},
        VerifyCase{"other_key", nullptr,
                   [](Json& j) {
                     // The request is decoded again to rebuild exactly the bytes that were signed.
                     // The new signature is therefore a valid one, made with a key that testKeys()
                     // does not hold.
                     auto r = decodeAdminReq(j.dump());
                     j["sig"] = testing::ed25519SignB64(testing::kAdminOtherPrivate, signedMessage(*r));
                   },
                   kNow, "the signature does not verify"},
        VerifyCase{"sig_not_base64", nullptr, [](Json& j) { j["sig"] = "@@@@"; }, kNow, "the signature does not verify"},
        VerifyCase{"sig_short", nullptr, [](Json& j) { j["sig"] = "AAAA"; }, kNow, "the signature does not verify"},
        VerifyCase{"sig_spaces_trimmed", nullptr, [](Json& j) { j["sig"] = " " + j["sig"].get<std::string>() + "\n"; },
                   kNow, ""},
        VerifyCase{"wrong_device", [](AdminAsk& a) { a.device = "back-office"; }, nullptr, kNow,
                   "the request is for another machine"},
        VerifyCase{"empty_device", [](AdminAsk& a) { a.device = ""; }, nullptr, kNow,
                   "the request is for another machine"},
        VerifyCase{"nonce_15", [](AdminAsk& a) { a.nonce = " 123456789012345 "; }, nullptr, kNow,
                   "the request has no usable nonce"},
        VerifyCase{"nonce_16", [](AdminAsk& a) { a.nonce = "1234567890123456"; }, nullptr, kNow, ""},
        VerifyCase{"iat_eq_exp", [](AdminAsk& a) { a.exp = a.iat; }, nullptr, kNow,
                   "the request is valid for longer than allowed"},
        VerifyCase{"valid_120", [](AdminAsk& a) { a.exp = a.iat + 120; }, nullptr, kNow, ""},
        VerifyCase{"valid_121", [](AdminAsk& a) { a.exp = a.iat + 121; }, nullptr, kNow,
                   "the request is valid for longer than allowed"},
        VerifyCase{"extreme_span", [](AdminAsk& a) { a.iat = INT64_MIN; a.exp = INT64_MAX; }, nullptr, kNow,
                   "the request is valid for longer than allowed"},
        VerifyCase{"future_60", [](AdminAsk& a) { a.iat = kNow + 60; a.exp = kNow + 100; }, nullptr, kNow, ""},
        VerifyCase{"future_61", [](AdminAsk& a) { a.iat = kNow + 61; a.exp = kNow + 100; }, nullptr, kNow,
                   "the request is dated in the future"},
        VerifyCase{"expired_60", nullptr, nullptr, kNow + 50 + 60, ""},
        VerifyCase{"expired_61", nullptr, nullptr, kNow + 50 + 61, "the request has expired"},
        VerifyCase{"value_line_feed", [](AdminAsk& a) { a.args = {{"name", "Spooler\narg.x=y"}}; }, nullptr, kNow,
                   "an argument is not allowed: the value of \"name\" holds a line feed"},
        VerifyCase{"name_equals", [](AdminAsk& a) { a.args = {{"a=b", "c"}}; }, nullptr, kNow,
                   "an argument is not allowed: the name \"a=b\" holds a line feed or \"=\""},
        VerifyCase{"action_line_feed", [](AdminAsk& a) { a.action = "service-state\narg.name=x"; }, nullptr, kNow,
                   "an argument is not allowed: the action holds a line feed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdminVerify, AmbiguousSplitsCannotReuseASignature) {
  // Without the line-feed check these two requests would sign the same bytes.
  AdminAsk a = fresh();
  a.args = {{"name", "Spooler"}, {"x", "1"}};
  Json j = signAdminRequest(a);
  // Both forms give "arg.name=Spooler", a line feed and "arg.x=1", so the old signature still
  // matches the changed request. Refusing line feeds in values is what keeps the two apart.
  j["args"] = Json{{"name", "Spooler\narg.x=1"}};
  auto r = decodeAdminReq(j.dump());
  ASSERT_TRUE(r);
  adminNonces nonces;
  auto e = adminVerify(&*r, "front-desk", testKeys(), nonces, at(kNow));
  ASSERT_TRUE(e);
  EXPECT_NE(e->text().find("an argument is not allowed"), std::string::npos);
}

TEST(AdminVerify, NoRequestOrNoKeysDoesNotVerify) {
  adminNonces nonces;
  EXPECT_EQ(adminVerify(nullptr, "d", testKeys(), nonces, at(kNow))->text(), kBadSig);
  auto r = decodeAdminReq(signAdminRequest(fresh()).dump());
  // The same request and store are used again below and then succeed, so a refused request must
  // not use up its nonce.
  EXPECT_EQ(adminVerify(&*r, "front-desk", {}, nonces, at(kNow))->text(), kBadSig);
  // A key of the wrong length is skipped, the next one is tried.
  EXPECT_FALSE(adminVerify(&*r, "front-desk", {PublicKey(31), testKeys()[0]}, nonces, at(kNow)));
}

TEST(AdminVerify, ReplayWithinMemoryIsRefusedAndLaterForgotten) {
  adminNonces nonces;
  auto r = decodeAdminReq(signAdminRequest(fresh()).dump());
  EXPECT_FALSE(adminVerify(&*r, "front-desk", testKeys(), nonces, at(kNow)));
  EXPECT_EQ(adminVerify(&*r, "front-desk", testKeys(), nonces, at(kNow + 1))->text(), "this request has been seen before");
  EXPECT_TRUE(nonces.use("another-nonce-16b", at(kNow + 180)));
  // The nonce was stored at kNow, making it 181 s old here. Had the refused replay at kNow + 1
  // renewed the entry, it would be 180 s old and still remembered.
  EXPECT_TRUE(nonces.use(r->Nonce, at(kNow + 181))) << "forgotten after 180 s";
}

TEST(AdminNonces, FullStoreRefusesNewNoncesUntilOldOnesAge) {
  adminNonces nonces(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(nonces.use("n" + std::to_string(i), at(kNow + i)));
  // At kNow + 100 the three entries are still remembered, so the store refuses the newcomer;
  // evicting an old nonce early would let its request be replayed. At kNow + 181 "n0" has aged
  // out, while "n1", now 180 s old, stays, and the size is 3 again.
  EXPECT_FALSE(nonces.use("brand-new", at(kNow + 100)));
  EXPECT_TRUE(nonces.use("brand-new", at(kNow + 181))) << "the first entry aged out";
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(AdminDecode, TypesAndKeyCase) {
  EXPECT_TRUE(decodeAdminReq(R"({"DEVICE":"d","Args":null,"iat":1,"exp":2,"extra":[1]})"));
  EXPECT_EQ(decodeAdminReq(R"({"DEVICE":"d"})")->Device, "d");
  // Values are not converted: a fraction, a quoted number or a number as an argument's value fails
  // the whole request. The last entry is 2^64 - 1, which does not fit in int64_t.
  for (const char* bad : {"", "[]", "{", R"({"iat":1.5})", R"({"iat":"1"})", R"({"args":{"a":1}})", R"({"args":[]})",
                          R"({"device":7})", R"({"exp":18446744073709551615})"}) {
    EXPECT_FALSE(decodeAdminReq(bad)) << bad;
  }
}

TEST(AdminRelay, RepliesForEachWayARequestCanEnd) {
  // An empty request is reported before a missing helper, since both apply here and the first text
  // wins.
  EXPECT_EQ(relayAdmin(4, "", nullptr).dump(), R"({"error":"no request was sent","id":4,"type":"adminres"})");
  EXPECT_EQ(relayAdmin(4, "{}", nullptr)["error"], "this machine has no privileged helper installed");
  AskFn broken = [](std::string_view) -> Result<adminResult> { return fail("the helper hung up"); };
  EXPECT_EQ(relayAdmin(4, "{}", broken)["error"], "the helper hung up");
  AskFn ok = [](std::string_view) -> Result<adminResult> { return adminResult{"flush", "done", 0, 12, false, 0, ""}; };
  // An ordinary result leaves out timedOut, truncated and error; they appear when they have
  // something to tell, as in the late result below.
  EXPECT_EQ(relayAdmin(5, "{}", ok).dump(),
            R"({"exit":0,"id":5,"output":"done","tookMs":12,"type":"adminres","what":"flush"})");
  AskFn late = [](std::string_view) -> Result<adminResult> {
    return adminResult{"cmd", "x", 0, 60000, true, 10, "stopped after 1m0s"};
  };
  Json j = relayAdmin(6, "{}", late);
  EXPECT_EQ(j["timedOut"], true);
  EXPECT_EQ(j["truncated"], 10);
  EXPECT_EQ(j["error"], "stopped after 1m0s");
}

TEST(AdminRelay, OnAdminAnswersUnreadableMessagesAndRelaysOnItsOwnTask) {
  std::vector<Json> sent;
  std::vector<std::function<void()>> tasks;
  std::string asked;
  AdminRelay relay{[] { return true; },
                   [&](std::string_view b) -> Result<adminResult> {
                     // Assigning to a std::string copies the bytes, so the test can compare them
                     // after the buffer behind the view is gone.
                     asked = b;
                     return adminResult{"w", "", 0, 1, false, 0, ""};
                   },
                   [&](const Json& j) { sent.push_back(j); }, [&](std::function<void()> fn) { tasks.push_back(fn); }};
  // An id that is not a number cannot be echoed, so the answer carries id 0. Unreadable messages
  // are answered at once, without a task.
  onAdmin(R"({"t":"admin","id":"x"})", relay);
  onAdmin("not json", relay);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"id":0,"msg":"that admin request could not be read","type":"err"})");
  onAdmin(R"({"t":"admin","id":9,"req":{"device":"d","iat":1}})", relay);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(sent.size(), 2u) << "nothing is sent before the task runs";
  tasks[0]();
  EXPECT_EQ(sent.back()["id"], 9);
  EXPECT_EQ(asked, R"({"device":"d","iat":1})");
  // The request travels byte for byte as the phone wrote it, spacing and key order included.
  onAdmin(R"({ "req" : {"iat":1, "device" : "d\u0041", "x":[1,{"y":"}"}]} , "t":"admin","id":11})", relay);
  tasks.back()();
  EXPECT_EQ(asked, R"({"iat":1, "device" : "d\u0041", "x":[1,{"y":"}"}]})");
  // The helper is looked for again for a later request, so its removal while the relay is running
  // is noticed.
  relay.helperPresent = [] { return false; };
  onAdmin(R"({"t":"admin","id":10,"req":{}})", relay);
  tasks.back()();
  EXPECT_EQ(sent.back()["error"], "this machine has no privileged helper installed");
}

}  // namespace
}  // namespace quor::admin
