/*
 * Turns text from people, files and pages into a company address of one fixed form, and keeps and
 * recalls that address. accountURL is the gate: the file reader, the file writer and the
 * start-page field all pass their text through it. At start, chooseAccount tries the user's file,
 * then the opener file. On the start page, startRequest unpacks the message and
 * takeStartPageAddress checks, saves and logs the text. The remaining functions derive an origin
 * from an address and build the script that gives pages of that origin the computer's name.
 */
#include "app/core/account.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/core/applog.h"
#include "app/core/brand.h"
#include "common/strings.h"
#include "common/url.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::app {
namespace {

using json = nlohmann::json;

// A settings file larger than this is not one the app or setup wrote.
constexpr size_t kMaxAccountFile = 64 * 1024;

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes beyond
// ASCII fail.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A company's label: a lower-case letter, then 1 to 30 of letters, digits and "-", then a
// letter or digit; never "--".
bool validLabel(std::string_view label) {
  // The size test must come first, since front() and back() are undefined on an empty view. "a-1"
  // passes; "ab", "1ab" and "ab-" do not.
  if (label.size() < 3 || label.size() > 32 || !(label.front() >= 'a' && label.front() <= 'z') || !lowerAlnum(label.back())) {
    return false;
  }
  for (char c : label) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return label.find("--") == std::string_view::npos;
}

// The fragment of a link Halvoran sends: one to four "k=v" joined by "&", k one of p, t,
// k, d and v 1 to 64 of lower-case letters, digits, ".", "_" and "-".
bool validLinkFragment(std::string_view f) {
  int params = 0;
  for (;;) {
    size_t amp = f.find('&');
    std::string_view p = f.substr(0, amp);
    // The size test guards the reads of p[0] and p[1]; 66 is "k=" plus 64 characters of value. An
    // empty piece, as in "p=a&&t=b", fails the minimum of 3. The same key may occur twice.
    if (++params > 4 || p.size() < 3 || p.size() > 66 || std::string_view("ptkd").find(p[0]) == std::string_view::npos || p[1] != '=') {
      return false;
    }
    for (char c : p.substr(2)) {
      if (!lowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    if (amp == std::string_view::npos) return true;
    // A trailing "&" leaves f empty here, and the next round refuses it.
    f = f.substr(amp + 1);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool loopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

Error notAccount() { return Error("not a Halvoran account address"); }

}  // namespace

Result<std::string> accountURL(std::string_view text) {
  auto u = parseUrl(trimSpace(text));
  // The result is rebuilt from scheme and host alone, so parts that would be lost are refused
  // instead of silently dropped.
  if (!u || u->host.empty() || u->userinfo || u->rawQuery || u->fragment) return fail(notAccount());
  if (!u->path.empty() && u->path != "/") return fail(notAccount());
  std::string host = lower(u->hostname());
  bool web = u->scheme == "http" || u->scheme == "https";
  // A loopback host may use http and a port, and skips the domain rules; any other host needs
  // https and no port.
  if (!(web && loopbackHost(host))) {
    if (u->scheme != "https" || !u->port().empty()) return fail(notAccount());
    std::string suffix = "." + std::string(kAccountDomain);
    // The size comparison demands a non-empty label and keeps the subtraction below from wrapping.
    // With the default domain, "acme.halvoran.app" leaves "acme", while "a.b.halvoran.app" leaves
    // "a.b", which validLabel refuses for its dot.
    bool company = host.size() > suffix.size() && host.ends_with(suffix) &&
                   validLabel(std::string_view(host).substr(0, host.size() - suffix.size()));
    // The extra host needs its own comparison: the default one would leave the label "go", too
    // short for validLabel.
    if (host != kExtraHost && !company) return fail(notAccount());
  }
  return u->scheme + "://" + lower(u->host) + "/";
}

Result<std::string> readAccountFile(const std::filesystem::path& folder, std::string_view name) {
  auto bytes = readFile(folder / name);
  if (!bytes) return fail(bytes.error());
  // An oversized file becomes a null value without being parsed, and broken JSON a discarded value
  // instead of an exception; neither is an object, so both end in the same error below.
  json j = bytes->size() <= kMaxAccountFile ? json::parse(*bytes, nullptr, false) : json();
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) return fail("its settings file cannot be read");
  return accountURL(j["url"].get<std::string>());
}

Result<void> saveUserAccount(const std::filesystem::path& appData, std::string_view address) {
  // Checking comes before writing, so a refused address leaves the existing file as it was. The
  // normalised form is what gets stored.
  auto checked = accountURL(address);
  if (!checked) return fail(checked.error());
  return writeFileReplace(appData / kAccountFile, json{{"url", *checked}}.dump(), 0600);
}

std::string chooseAccount(const std::optional<std::filesystem::path>& appData, const std::filesystem::path& programFolder,
                          const AppLog& log) {
  // A missing file is passed over silently. Missing and unusable both come back as none, which
  // lets the search go on to the next file.
  auto take = [&](const std::filesystem::path& folder, std::string_view name) -> std::optional<std::string> {
    if (!fileExists(folder / name)) return std::nullopt;
    auto a = readAccountFile(folder, name);
    if (!a) {
      log.logf("%s cannot be used (%v)", std::string(name), a.error());
      return std::nullopt;
    }
    return *a;
  };
  if (appData) {
    if (auto a = take(*appData, kAccountFile)) return *a;
  }
  return take(programFolder, kOpenerFile).value_or("");
}

Result<AccountChoice> takeStartPageAddress(const std::optional<std::filesystem::path>& appData, std::string_view typed,
                                           const AppLog& log) {
  auto choice = accountInput(typed);
  if (!choice) {
    log.logf("start page: refused an address (%v)", choice.error());
    return choice;
  }
  if (appData) {
    // Only the keep form is saved and logged, so a link's fragment reaches neither the file nor
    // the log. A failed save does not undo the choice; it still holds for this run.
    if (auto saved = saveUserAccount(*appData, choice->keep); !saved) log.logf("could not keep the address: %v", saved.error());
  }
  log.logf("account chosen on the start page: %s", choice->keep);
  return choice;
}

Result<AccountChoice> accountInput(std::string_view typed) {
  std::string domain(kAccountDomain);
  std::string_view text = trimSpace(typed);
  if (text.empty()) return fail("Type your company's Halvoran address, like yourcompany." + domain + ".");
  std::optional<std::string> fragment;
  // The fragment is cut off first because accountURL refuses an address that has one.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  std::string address(text);
  if (address.find("://") == std::string::npos) {
    std::string label = lower(address);
    if (validLabel(label)) address = label + "." + domain;
    address = "https://" + address;
  }
  auto checked = accountURL(address);
  if (!checked) return fail("That is not a Halvoran address. It looks like yourcompany." + domain + ".");
  if (!fragment) return AccountChoice{*checked, *checked};
  // A bare "#" at the end gives an empty fragment, not an absent one, and is refused here.
  if (!validLinkFragment(*fragment)) {
    return fail("That link is not one Halvoran sends. Ask for a new link, or type your company's address.");
  }
  return AccountChoice{*checked, *checked + "#" + *fragment};
}

std::optional<StartRequest> startRequest(std::string_view message) {
  json j = json::parse(message, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (j.contains("account")) {
    // A value that is not a string becomes empty text, which accountInput answers with its prompt.
    // "account" wins when "setup" is present too.
    return StartRequest{StartRequest::Kind::Account, j["account"].is_string() ? j["account"].get<std::string>() : ""};
  }
  if (j.contains("setup") && j["setup"].is_boolean() && j["setup"].get<bool>()) return StartRequest{StartRequest::Kind::Setup, ""};
  return std::nullopt;
}

std::string pageOrigin(std::string_view address) {
  auto u = parseUrl(address);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

std::string jsString(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD rather than an error; the escapes keep it one literal.
  std::string s = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script parsers; escape them too.
  for (auto [raw, esc] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    // Each sequence is three bytes long and its replacement is plain ASCII, so a replaced spot is
    // not found again and the loop ends.
    for (size_t at; (at = s.find(raw)) != std::string::npos;) s.replace(at, 3, esc);
  }
  return s;
}

std::string computerScript(std::string_view origin, std::string_view name) {
  if (origin.empty() || name.empty()) return "";
  return "(function(){try{if(window.location.origin===" + jsString(origin) +
         "){Object.defineProperty(window,\"__halvoranComputer\",{value:" + jsString(name) +
         ",writable:false,configurable:false,enumerable:true});}}catch(e){}})();";
}

std::string computerNameFrom(std::string_view hostname) {
  size_t dot = hostname.find('.');
  // "desk.example.lan" gives "desk"; ".local" is kept whole, since cutting at its first dot would
  // leave nothing.
  if (dot != std::string_view::npos && dot > 0) hostname = hostname.substr(0, dot);
  return std::string(trimSpace(hostname));
}

std::string computerName() {
  auto h = platform::hostName();
  return h ? computerNameFrom(*h) : "";
}

}  // namespace quor::app
