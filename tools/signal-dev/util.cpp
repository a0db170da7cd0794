// Query parsing, target redaction and token checks.
#include <openssl/crypto.h>

#include "common/crypto.h"
#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace {

// Turns percent-encoded request text into plain values, hides credentials before a target is
// logged, and decides what a presented token is worth. A target is split at its first '?', and the
// query part is decoded into a map; redaction walks the same pairs but keeps the rest of the text
// as received. The token checks all end in one digest comparison in which an empty token matches
// nothing. The accepted tokens and the HTTP log are read or changed under the shared mutex.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query keys whose values are credentials.
struct Redaction {
  std::string_view key;
  std::string_view mask;
};
constexpr Redaction kRedactions[] = {{"token", "<token>"}, {"secret", "<secret>"}};

}  // namespace

namespace {

// Fails as a whole on a bad escape: "%4" is too short and "%4g" has a bad digit, so both give
// nullopt. "%41" gives 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// Pairs that are empty or do not decode are skipped and the rest still count. A key without '='
// gets an empty value.
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // emplace does not overwrite, so the first of two equal keys wins: "a=1&a=2" gives a = 1.
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// Both views point into the target's text, so that text must outlive them.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string redactTarget(std::string_view target) {
  if (target.find('?') == std::string_view::npos) return std::string(target);
  auto [path, query] = splitTarget(target);
  std::string out(path);
  out += '?';
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    const Redaction* hit = nullptr;
    for (const auto& r : kRedactions) {
      // The key is decoded before the comparison, so "tok%65n=x" is masked too. A key that does
      // not decode matches no entry.
      if (queryUnescape(key) == std::string(r.key)) hit = &r;
    }
    // "a=1&token=abc" becomes "a=1&token=<token>". A bare "token" carries no value and stays as it
    // is.
    if (hit && eq != std::string_view::npos) {
      out += key;
      out += '=';
      out += hit->mask;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

bool tokenIn(std::string_view given, const std::vector<std::string>& tokens) {
  // Comparing digests keeps the time independent of where (and whether) the texts
  // differ, their lengths included.
  auto g = sha256(given);
  bool found = false;
  for (const auto& t : tokens) {
    auto d = sha256(t);
    bool same = CRYPTO_memcmp(g.data(), d.data(), g.size()) == 0;
    // The loop runs on after a match, and an empty configured token is never a match, so an unset
    // secret admits nobody.
    found = found || (same && !t.empty());
  }
  return found && !given.empty();
}

std::string bearerToken(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  constexpr std::string_view kScheme = "Bearer ";
  if (v.size() <= kScheme.size() || v.substr(0, kScheme.size()) != kScheme) return {};
  return std::string(v.substr(kScheme.size()));
}

Shared::TokenKind Shared::tokenKind(std::string_view token) const {
  std::lock_guard lk(m);
  // Host is tested first, so a token in both lists counts as Host.
  if (tokenIn(token, acceptedTokens) || tokenIn(token, {currentToken})) return TokenKind::Host;
  if (tokenIn(token, otherTokens)) return TokenKind::Other;
  return TokenKind::None;
}

bool Shared::phoneSecretMatches(std::string_view secret) const {
  return tokenIn(secret, {opts.phoneSecret});
}

void Shared::logHttp(std::string_view method, std::string_view target, unsigned status) {
  std::string line = std::string(method) + " " + redactTarget(target) + " " + std::to_string(status);
  // Logged before the lock, because the line is moved into httpLog below.
  logPrintf("http %s", line);
  std::lock_guard lk(m);
  httpLog.push_back(std::move(line));
  cv.notify_all();
}

}  // namespace quor::signaldev::detail
