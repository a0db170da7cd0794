/*
 * Builds the start page as one string and tests whether the setup program lies beside this one.
 * startPageHtml joins three fixed pieces of HTML with the parts that vary, the account domain and
 * the public site, which pass through html() on their way in. The pieces are cut in the middle of
 * elements, so the document is well formed only in the order used there: head, end of the form,
 * optional setup section, trial link, script. Nothing is kept between calls. startPageHtml does
 * not look at the disk itself but takes the answer about setup as a flag.
 */
#include "app/core/startpage.h"

#include "app/core/brand.h"
#include "common/url.h"

namespace quor::app {
namespace {

// Text for the page: & < > " escaped.
std::string html(std::string_view s) {
  // One pass over the input, so the & of an entity just written is not escaped again: a&b becomes
  // a&amp;b. The apostrophe stays as it is, so the result suits text and double-quoted attributes,
  // not single-quoted ones.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Ends inside the open placeholder attribute of the address field, which startPageHtml has to
// close. The content policy allows inline style and script alone, so an image or script file added
// here would not load.
constexpr std::string_view kHead = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Halvoran</title>
<style>
:root { color-scheme: light dark; --bg: #f6f5f2; --fg: #1d1d1f; --muted: #5b5b60; --card: #fff; --line: #d4d2cc; --accent: #c26a00; --bad: #b3261e; }
@media (prefers-color-scheme: dark) { :root { --bg: #1b1b1d; --fg: #f1f1f3; --muted: #a9a9b0; --card: #262628; --line: #3c3c40; --accent: #f0a030; --bad: #ff8a80; } }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg); font: 16px/1.45 system-ui, sans-serif; }
main { width: min(560px, 92vw); padding: 32px 0; }
h1 { font-size: 28px; margin: 0 0 4px; }
p { margin: 0 0 20px; color: var(--muted); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 20px; margin-bottom: 16px; }
label { display: block; font-weight: 600; margin-bottom: 8px; }
.row { display: flex; gap: 8px; }
input { flex: 1; min-width: 0; font: inherit; padding: 9px 11px; border: 1px solid var(--line); border-radius: 6px; background: var(--bg); color: var(--fg); }
button { font: inherit; font-weight: 600; padding: 9px 16px; border-radius: 6px; border: 1px solid var(--accent); background: var(--accent); color: #fff; cursor: pointer; }
button.plain { background: transparent; color: var(--accent); }
#alert { min-height: 1.45em; margin: 10px 0 0; color: var(--bad); }
h2 { font-size: 18px; margin: 0 0 6px; }
a { color: var(--accent); }
</style></head><body><main>
<h1>Welcome to Halvoran</h1>
<p>Reach your company's computers from here.</p>
<section>
<form id="f" autocomplete="off">
<label for="addr">Your company's Halvoran address, or the link you were sent</label>
<div class="row"><input id="addr" maxlength="300" spellcheck="false" autocomplete="off" autocapitalize="off" autofocus placeholder=")HTML";

constexpr std::string_view kSetup = R"HTML(<section>
<h2>Let others reach this computer</h2>
<p>Your Halvoran admin gives you a setup code. Windows will ask for permission.</p>
<button id="setup" class="plain" type="button">Set up this computer</button>
</section>
)HTML";

// Has to come after the form and the setup section, since it looks up their elements while the
// page is still being parsed. The setup button may be absent, hence the test before its listener
// is added.
constexpr std::string_view kScript = R"HTML(<script>
(function () {
  var field = document.getElementById("addr"), alertLine = document.getElementById("alert");
  var post = function (o) { if (window.__halvoranPost) window.__halvoranPost(o); };
  document.getElementById("f").addEventListener("submit", function (ev) {
    ev.preventDefault();
    alertLine.textContent = "";
    post({ account: field.value });
  });
  var setup = document.getElementById("setup");
  if (setup) setup.addEventListener("click", function () { post({ setup: true }); });
  window.__halvoranSay = function (text) { alertLine.textContent = String(text); field.focus(); };
  field.focus();
})();
</script>
</main></body></html>
)HTML";

}  // namespace

std::string startPageHtml(bool setupBeside) {
  std::string site(kPublicSite);
  std::string siteName = site;
  // A site address that does not parse is shown whole in place of its host name.
  if (auto u = parseUrl(site)) siteName = u->hostname();
  std::string page(kHead);
  page += "yourcompany." + html(kAccountDomain) + "\">";
  page += "<button type=\"submit\">Continue</button></div>\n<div id=\"alert\" role=\"alert\"></div>\n</form>\n</section>\n";
  if (setupBeside) page += kSetup;
  page += "<p>No Halvoran account yet? <a href=\"" + html(site) + "\">Start a free trial at " + html(siteName) + "</a></p>\n";
  page += kScript;
  return page;
}

bool setupBeside(const std::filesystem::path& folder, const std::filesystem::path& setupProgram) {
  std::error_code ec;
  // The error_code overloads make a missing or unreadable path count as false, where the others
  // could throw.
  return std::filesystem::is_regular_file(folder / setupProgram, ec) &&
         std::filesystem::is_regular_file(folder / "package" / "agent.json", ec);
}

}  // namespace quor::app
