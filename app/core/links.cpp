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
  return u->str();
}

bool navigationAllowed(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

std::optional<std::string> openRequest(std::string_view message) {
  auto j = nlohmann::json::parse(message, nullptr, false);
  if (!j.is_object() || !j.contains("open") || !j["open"].is_string()) return std::nullopt;
  std::string open = j["open"].get<std::string>();
  if (open.empty()) return std::nullopt;
  return externalOK(open);
}

std::string linkScript(std::string_view postText) {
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
