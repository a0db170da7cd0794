/*
 * Turns the JSON of a signed admin request into a record and decides whether that request may be
 * acted on. The signature is checked against text rebuilt from the decoded fields, so the layout
 * and member order of the incoming JSON play no part in it. adminVerify runs its checks in a fixed
 * order, from the shape of the fields through signature, machine and dates to the replay store,
 * and stops at the first that fails. The replay store is the one piece of state that changes
 * between calls, and its own mutex guards it.
 */
#include "host/admin/request.h"

#include <cwctype>
#include <memory>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace quor::admin {
namespace {

// A request may be valid for this long at most.
constexpr int64_t kMaxValiditySeconds = 120;
// How far the signer's clock may be ahead of or behind ours.
constexpr int64_t kClockToleranceSeconds = 60;
// The least nonce, in bytes after trimming white space.
constexpr size_t kMinNonceBytes = 16;

// name must be given in lower case, because only the key is lowered before the comparison. The
// result points into obj and is valid only as long as obj is; null means no such key.
const Json* member(const Json& obj, std::string_view name) {
  // An exact match wins; otherwise the last key that matches without regard to case.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiLower(it.key()) == name) found = &it.value();
  }
  return found;
}

// An absent member and a null one both read as an empty string, so a missing field is no decoding
// error; adminVerify refuses an empty device, nonce or signature later.
Result<std::string> stringMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail(gofmt("%s: cannot take a %s", name, jsonTypeName(*v)));
  return v->get<std::string>();
}

Result<int64_t> intMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return int64_t{0};
  // The JSON library counts unsigned numbers as integers too, so they are kept out here and pass
  // the range test on the next line: 9223372036854775808 is refused instead of turning negative. A
  // number written as 1.0 is a float and is refused as well.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) return static_cast<int64_t>(v->get<uint64_t>());
  return fail(gofmt("%s: not a whole number that fits 64 bits", name));
}

// Wide enough for any sum of 64-bit second counts in nanoseconds.
__extension__ typedef __int128 Wide;

// Compares by code point, each side advancing by its own decoded length, because the two cases of
// a letter may take different numbers of bytes. Both strings must end together, so a mere prefix
// does not match.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ra = utf8Decode(a.substr(i), la), rb = utf8Decode(b.substr(j), lb);
    if (ra != rb) {
      auto wa = static_cast<wint_t>(ra), wb = static_cast<wint_t>(rb);
      // One shared mapping is enough: the two small Greek sigmas have the same capital, yet each
      // is its own lower case.
      if (std::towlower(wa) != std::towlower(wb) && std::towupper(wa) != std::towupper(wb)) return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

Result<adminReq> decodeAdminReq(std::string_view bytes) {
  auto j = parseJson(bytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(gofmt("cannot read a %s as a request", jsonTypeName(*j)));
  adminReq r;
  for (auto [name, field] : {std::pair{"device", &r.Device}, {"action", &r.Action}, {"nonce", &r.Nonce}, {"sig", &r.Sig}}) {
    auto v = stringMember(*j, name);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  for (auto [name, field] : {std::pair{"iat", &r.IAT}, {"exp", &r.EXP}}) {
    auto v = intMember(*j, name);
    if (!v) return fail(v.error());
    *field = *v;
  }
  // Argument names are kept exactly as sent, without the case folding of the outer keys, because
  // they become part of the signed text. A value that is not a string, null included, is refused,
  // not converted.
  if (const Json* args = member(*j, "args"); args && !args->is_null()) {
    if (!args->is_object()) return fail(gofmt("args: cannot take a %s", jsonTypeName(*args)));
    for (auto it = args->begin(); it != args->end(); ++it) {
      if (!it->is_string()) return fail(gofmt("args: %q: cannot take a %s", it.key(), jsonTypeName(*it)));
      r.Args[it.key()] = it->get<std::string>();
    }
  }
  return r;
}

// The signer must build the same text byte for byte, so any change to order, labels or line ends
// makes existing signers fail. Arguments sent as b, a are written as a, b because the map sorts
// them. Sig itself is left out, and the fields go in untrimmed.
std::string signedMessage(const adminReq& r) {
  std::string m = "halvoran-admin:v1\n";
  m += "device=" + r.Device + "\n";
  m += "action=" + r.Action + "\n";
  for (const auto& [k, v] : r.Args) m += "arg." + k + "=" + v + "\n";
  m += "nonce=" + r.Nonce + "\n";
  m += "iat=" + std::to_string(r.IAT) + "\n";
  m += "exp=" + std::to_string(r.EXP) + "\n";
  return m;
}

std::vector<PublicKey> parseAdminKeys(const std::vector<std::string>& entries) { return parseEd25519Keys(entries); }

#ifndef QUOR_ADMIN_KEYS
#define QUOR_ADMIN_KEYS ""
#endif

std::vector<PublicKey> adminKeys() { return parseKeySetting(QUOR_ADMIN_KEYS); }

// Lookup and insertion happen under one lock, so of two threads bringing the same nonce only one
// gets true. False means either a known nonce or a full store.
bool adminNonces::use(const std::string& nonce, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Purging before the tests lets a full store take new nonces again once old ones have aged out.
  std::erase_if(seen_, [&](const auto& e) { return now - e.second > kNonceMemory; });
  if (seen_.contains(nonce)) return false;
  // Dropping a remembered nonce to make room would let it be used again, so the new one is refused
  // instead.
  if (seen_.size() >= max_) return false;
  seen_.emplace(nonce, now);
  return true;
}

size_t adminNonces::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::optional<Error> checkSignableArgs(const adminReq& r) {
  const Error notAllowed("an argument is not allowed");
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"device", &r.Device}, {"action", &r.Action},
                             {"nonce", &r.Nonce}}) {
    if (value->find('\n') != std::string::npos) return errorf("%w: the %s holds a line feed", notAllowed, name);
  }
  for (const auto& [k, v] : r.Args) {
    // Name "a=b" with value "c" and name "a" with value "b=c" would both give the line
    // "arg.a=b=c". An "=" in a value does no harm, since the first one ends the name.
    if (k.find_first_of("=\n") != std::string::npos) {
      return errorf("%w: the name %q holds a line feed or \"=\"", notAllowed, k);
    }
    if (v.find('\n') != std::string::npos) return errorf("%w: the value of %q holds a line feed", notAllowed, k);
  }
  return std::nullopt;
}

std::optional<Error> adminVerify(const adminReq* r, std::string_view device, const std::vector<PublicKey>& keys,
                                 adminNonces& nonces, Clock::time_point now) {
  const Error badSig("the signature does not verify");
  if (!r) return badSig;
  if (auto e = checkSignableArgs(*r)) return e;
  auto sig = base64Decode(trimSpace(r->Sig));
  if (!sig || sig->size() != kEd25519SigBytes) return badSig;
  std::string msg = signedMessage(*r);
  bool verified = false;
  for (const auto& k : keys) {
    // An entry of the wrong length is passed over so that the remaining keys still get their turn.
    // With an empty list verified stays false and every request is refused.
    if (k.size() != kEd25519KeyBytes) continue;
    if (ed25519Verify(k, msg, sig->data(), sig->size())) {
      verified = true;
      break;
    }
  }
  if (!verified) return badSig;
  // The test for an empty name comes first, so a request without a device is refused even where
  // this machine's own name is empty.
  if (trimSpace(r->Device).empty() || !equalFold(trimSpace(r->Device), trimSpace(device))) {
    return Error("the request is for another machine");
  }
  if (trimSpace(r->Nonce).size() < kMinNonceBytes) return Error("the request has no usable nonce");
  // Compared as wide integers so that extreme values cannot wrap.
  if (r->IAT >= r->EXP || static_cast<Wide>(r->EXP) - r->IAT > kMaxValiditySeconds) {
    return Error("the request is valid for longer than allowed");
  }
  // Instants compared in nanoseconds, so a fraction of a second past the limit counts.
  constexpr Wide kNs = 1'000'000'000;
  Wide nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // With IAT 1000 the request is accepted from second 940 on.
  if (r->IAT * kNs > nowNs + kClockToleranceSeconds * kNs) return Error("the request is dated in the future");
  // With EXP 1120 it is accepted up to and including second 1180; one nanosecond more is too late.
  if (nowNs > r->EXP * kNs + kClockToleranceSeconds * kNs) return Error("the request has expired");
  // Kept last because it records the nonce: a request that fails an earlier check neither uses up
  // its nonce nor takes room in the store.
  if (!nonces.use(r->Nonce, now)) return Error("this request has been seen before");
  return std::nullopt;
}

}  // namespace quor::admin
