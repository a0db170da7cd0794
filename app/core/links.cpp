/*
 * Decides which addresses may leave the web view and in what form. The script from linkScript
 * posts link clicks as messages, openField unpacks them, and externalOK checks the address and
 * encodes it through commandSafe. navigationAllowed is separate: it judges by scheme alone the
 * navigations the view makes itself.
 */
#include "app/core/links.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "common/url.h"

namespace quor::app {

std::optional<std::string> externalOK(std::string_view address) {
  auto u = parseUrl(address);
  if (!u) return std::nullopt;
  bool web = (u->scheme == "http" || u->scheme == "https") && !u->hostname().empty();
  if (!web && u->scheme != "mailto") return std::nullopt;
  return commandSafe(u->str());
}

std::string commandSafe(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    auto c = static_cast<unsigned char>(address[i]);
    // A complete escape is kept, so "%2F" stays while "%zz" becomes "%25zz". Encoding the result
    // again therefore changes nothing.
    bool escapeStart = c == '%' && i + 2 < address.size() && hex(address[i + 1]) && hex(address[i + 2]);
    bool split = c <= 0x20 || c >= 0x7F || std::string_view("\"'<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos ||
                 (c == '%' && !escapeStart);
    if (!split) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    // High half first, then low: a blank, 0x20, gives "%20".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool navigationAllowed(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(address.substr(0, colon));
  // Schemes ignore case, so "HTTPS:" must match too.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

std::optional<std::string> openField(std::string_view message) {
  auto j = nlohmann::json::parse(message, nullptr, false);
  if (!j.is_object() || !j.contains("open") || !j["open"].is_string()) return std::nullopt;
  std::string open = j["open"].get<std::string>();
  if (open.empty()) return std::nullopt;
  return open;
}

std::optional<std::string> openRequest(std::string_view message) {
  auto open = openField(message);
  return open ? externalOK(*open) : std::nullopt;
}

std::string linkScript(std::string_view postText) {
  // The guard on the script's first line stops a second run in the same page from adding another
  // click listener, which would post each click twice. Relative links are resolved against
  // document.baseURI, so the app receives full addresses. window.open returns null, as the page
  // gets no window to control.
  return std::string(R"JS((function () {
  if (window.__halvoranPost) return;
  var send = )JS") + std::string(postText) + R"JS(;
  var post = function (o) { try { send(JSON.stringify(o)); } catch (e) {} };
  Object.defineProperty(window, "__halvoranPost", { value: post });
  window.open = function (u) {
    try { post({ open: new URL(String(u), document.baseURI).href }); } catch (e) {}
    return null;
  };
  document.addEventListener("click", function (ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a || a.hasAttribute("download")) return;
    var u;
    try { u = new URL(a.getAttribute("href"), document.baseURI); } catch (e) { return; }
    if (u.origin !== window.location.origin || String(a.target).toLowerCase() === "_blank") {
      ev.preventDefault();
      ev.stopPropagation();
      post({ open: u.href });
    }
  }, true);
})();)JS";
}

}  // namespace quor::app
