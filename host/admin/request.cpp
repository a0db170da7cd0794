#include "host/admin/request.h"

#include <openssl/evp.h>

#include <cwctype>
#include <memory>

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
constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SigBytes = 64;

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

Result<std::string> stringMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail(gofmt("%s: cannot take a %s", name, jsonTypeName(*v)));
  return v->get<std::string>();
}

Result<int64_t> intMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) return static_cast<int64_t>(v->get<uint64_t>());
  return fail(gofmt("%s: not a whole number that fits 64 bits", name));
}

// Wide enough for any sum of 64-bit second counts in nanoseconds.
__extension__ typedef __int128 Wide;

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ra = utf8Decode(a.substr(i), la), rb = utf8Decode(b.substr(j), lb);
    if (ra != rb) {
      auto wa = static_cast<wint_t>(ra), wb = static_cast<wint_t>(rb);
      if (std::towlower(wa) != std::towlower(wb) && std::towupper(wa) != std::towupper(wb)) return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
  if (const Json* args = member(*j, "args"); args && !args->is_null()) {
    if (!args->is_object()) return fail(gofmt("args: cannot take a %s", jsonTypeName(*args)));
    for (auto it = args->begin(); it != args->end(); ++it) {
      if (!it->is_string()) return fail(gofmt("args: %q: cannot take a %s", it.key(), jsonTypeName(*it)));
      r.Args[it.key()] = it->get<std::string>();
    }
  }
  return r;
}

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

std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = base64Value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

std::string base64Encode(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t acc = uint32_t(data[i]) << 16;
    if (i + 1 < n) acc |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) acc |= data[i + 2];
    out += kAlphabet[acc >> 18 & 63];
    out += kAlphabet[acc >> 12 & 63];
    out += i + 1 < n ? kAlphabet[acc >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[acc & 63] : '=';
  }
  return out;
}

std::vector<PublicKey> parseAdminKeys(const std::vector<std::string>& entries) {
  std::vector<PublicKey> keys;
  for (const auto& e : entries) {
    auto k = base64Decode(trimSpace(e));
    if (k && k->size() == kEd25519KeyBytes) keys.push_back(std::move(*k));
  }
  return keys;
}

#ifndef QUOR_ADMIN_KEYS
#define QUOR_ADMIN_KEYS ""
#endif

std::vector<PublicKey> adminKeys() {
  // The build setting is one text; entries are separated by commas or white space.
  std::vector<std::string> entries;
  for (auto piece : splitFields(QUOR_ADMIN_KEYS, ',')) {
    for (auto word : splitFields(piece, ' ')) entries.emplace_back(word);
  }
  return parseAdminKeys(entries);
}

namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Decoding a public key costs about as much as a verification, and the helper checks
// every request against the same few keys: each key's decoded form is kept.
PkeyPtr decodedKey(const PublicKey& key) {
  static std::mutex mu;
  static std::map<PublicKey, PkeyPtr> cache;
  // Keys come from the build, so the cache stays small; a bound keeps it so regardless.
  constexpr size_t kMaxCachedKeys = 64;
  std::lock_guard lk(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (p && cache.size() < kMaxCachedKeys) cache.emplace(key, p);
  return p;
}

}  // namespace

bool ed25519Verify(const PublicKey& key, std::string_view message, const uint8_t* sig, size_t sigLen) {
  if (key.size() != kEd25519KeyBytes || sigLen != kEd25519SigBytes) return false;
  PkeyPtr pkey = decodedKey(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool adminNonces::use(const std::string& nonce, Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(seen_, [&](const auto& e) { return now - e.second > kNonceMemory; });
  if (seen_.contains(nonce)) return false;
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
    if (k.size() != kEd25519KeyBytes) continue;
    if (ed25519Verify(k, msg, sig->data(), sig->size())) {
      verified = true;
      break;
    }
  }
  if (!verified) return badSig;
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
  if (r->IAT * kNs > nowNs + kClockToleranceSeconds * kNs) return Error("the request is dated in the future");
  if (nowNs > r->EXP * kNs + kClockToleranceSeconds * kNs) return Error("the request has expired");
  if (!nonces.use(r->Nonce, now)) return Error("this request has been seen before");
  return std::nullopt;
}

}  // namespace quor::admin
