// What a person types at setup: the company address, the setup code and the computer's
// name; and the values that go into the install and shortcut commands.
#include <algorithm>
#include <array>

#include "app/core/brand.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "common/url.h"
#include "common/utf8.h"
#include "host/onboard/onboard.h"

namespace quor::onboard {
namespace {

std::string domain() { return std::string(app::kAccountDomain); }

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z][a-z0-9-]{1,30}[a-z0-9]$" with no "--".
bool companyLabel(std::string_view label) {
  // The length test comes first so that front() and back() have a character to read. The limits
  // are the pattern's 1 + 1 + 1 and 1 + 30 + 1.
  if (label.size() < 3 || label.size() > 32) return false;
  if (!(label.front() >= 'a' && label.front() <= 'z') || !lowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  // "a-b" passes and "a--b" does not, which also keeps out the "xn--" form of internationalised
  // names.
  return label.find("--") == std::string_view::npos;
}

// 127.0.0.0/8, ::1 and "localhost".
bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (auto p : splitFields(host, '.')) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255) {
      return false;
    }
    ++parts;
  }
  // Short forms such as "127.1" are refused, because exactly four parts are required.
  return parts == 4;
}

// A control character, a double quote, an apostrophe, a backtick or a typographic quote
// (U+2018 to U+201E): what may never stand inside a single-quoted command value.
bool forbiddenChar(char32_t r) {
  // Bytes that do not decode as UTF-8 count as forbidden too, so text that passes is well formed.
  return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == '"' || r == '\'' || r == '`' ||
         (r >= 0x2018 && r <= 0x201e) || r == kUtf8Invalid;
}

bool hasForbidden(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (forbiddenChar(utf8Decode(s.substr(i), len))) return true;
    // Steps by the decoded length, so each test sees a whole character and not a byte from the
    // middle of one.
    i += len;
  }
  return false;
}

// I, O, 0 and 1 are left out, so a code containing one of them is refused, not corrected.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kShortCode = 10;
// Counts the "HV" prefix, which leaves 30 characters after it.
constexpr size_t kLongCode = 32;
constexpr std::string_view kLongPrefix = "HV";

}  // namespace

// The Windows names, and on a system whose programs have no ".exe" the same names
// without it ("HalvoranSetup", "Halvoran").
bool onboardName(const std::filesystem::path& program) {
  std::string base = asciiLower(program.filename().string());
  if (!base.starts_with("halvoransetup")) return false;
  // The start of the name is enough, so "HalvoranSetup (1).exe" still counts. Without ".exe" the
  // name may hold no dot at all, which rules out "HalvoranSetup.txt".
  return base.ends_with(".exe") || (!systemNames().program.ends_with(".exe") && base.find('.') == std::string::npos);
}

bool openerName(const std::filesystem::path& program) {
  std::string base = asciiLower(program.filename().string());
  // The Windows name is accepted on every system, beside the system's own.
  return base == "halvoran.exe" || base == asciiLower(systemNames().opener);
}

// Brings typed text to scheme and host with no path. Loopback hosts may use http and a port; any
// other host must be https without a port, and either the one extra host or a single label under
// the account domain.
Result<std::string> onboardAddress(std::string_view typed) {
  std::string text(trimSpace(typed));
  if (text.empty()) return fail("Type your company's Halvoran address, like yourcompany." + domain() + ".");
  if (text.find("://") == std::string::npos) {
    // Only a bare word gets the account domain added. "acme" becomes a company address, and so
    // does "localhost"; "localhost:8080" contains a colon, stays as typed and is taken as
    // loopback.
    if (text.find_first_of(".:/") == std::string::npos) text += "." + domain();
    text = "https://" + text;
  }
  const std::string looks = "That does not look like a Halvoran address. It looks like yourcompany." + domain() + ".";
  auto u = parseUrl(text);
  // A user part is refused because it would put other text in front of the real host.
  if (!u || u->host.empty() || u->userinfo) return fail(looks);
  std::string host = asciiLower(u->hostname());
  if (loopbackHost(host)) {
    if (u->scheme != "http" && u->scheme != "https") return fail("That does not look like a Halvoran address.");
    // u->host still carries the port, which a local server needs; the lower-cased host without it
    // served only for the test.
    return u->scheme + "://" + u->host;
  }
  if (u->scheme != "https") return fail("Halvoran addresses start with https://.");
  // The last character is tested as well because "host:" has a colon but an empty port.
  if (!u->port().empty() || u->host.back() == ':') return fail(looks);
  if (host == app::kExtraHost) return "https://" + host;
  std::string suffix = "." + domain();
  // The size test keeps the subtraction from wrapping. The suffix begins with a dot, so a longer
  // word that merely ends in the domain does not match, and companyLabel allows no dot, so "a.b"
  // in front of the domain is refused.
  if (host.size() > suffix.size() && host.ends_with(suffix) &&
      companyLabel(std::string_view(host).substr(0, host.size() - suffix.size()))) {
    return "https://" + host;
  }
  return fail("Halvoran installs only into a Halvoran account: an address like yourcompany." + domain() +
              ". If someone asked you to type a different address, do not continue -- it may not be Halvoran.");
}

// Returns the code in upper case without blanks, tabs and hyphens: "abcde-fghjk" gives
// "ABCDEFGHJK". Empty text stands for any invalid code.
std::string onboardCode(std::string_view typed) {
  std::string code;
  for (char c : asciiUpper(typed)) {
    if (c != ' ' && c != '\t' && c != '-') code += c;
  }
  std::string_view body = code;
  if (code.size() == kLongCode && code.starts_with(kLongPrefix)) {
    // Only the view loses the prefix, so the alphabet check skips it while the returned code keeps
    // it. A ten-character code that starts with "HV" is an ordinary short code.
    body.remove_prefix(kLongPrefix.size());
  } else if (code.size() != kShortCode) {
    return "";
  }
  for (char c : body) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) return "";
  }
  return code;
}

Result<std::string> onboardMachineName(std::string_view typed, std::string_view fallback) {
  std::string name(trimSpace(typed));
  if (name.empty()) name = std::string(trimSpace(fallback));
  if (name.empty()) return fail("Give this computer a name.");
  // Runs before the cut, so a forbidden character beyond the limit still refuses the name, and
  // counting and cutting see only valid UTF-8.
  if (hasForbidden(name)) return fail("The name cannot contain quote marks.");
  // A long name is shortened by whole characters, not refused.
  if (utf8Count(name) > kMaxNameChars) name = utf8Prefix(name, kMaxNameChars);
  return name;
}

std::string onboardSignal(std::string_view origin) {
  if (origin.starts_with("https://")) return "wss://" + std::string(origin.substr(8));
  if (origin.starts_with("http://")) return "ws://" + std::string(origin.substr(7));
  return "ws://" + std::string(origin);
}

Result<std::string> onboardOpenURL(std::string_view text) {
  auto a = onboardAddress(text);
  // Accepts only text already in the form onboardAddress returns, with or without the final slash.
  // A bare company name passes onboardAddress but differs from its result, and so does an address
  // with a path, so both fail here.
  if (!a || !(text == *a || text == *a + "/")) return failf("%q is not a Halvoran account address", text);
  return *a + "/";
}

namespace {

// Both install forms call this first, so the command text and the argument list refuse the same
// values.
Result<void> checkInstallValues(const InstallValues& v) {
  for (const std::string* s : {&v.stage, &v.signal, &v.name, &v.tokenFile}) {
    if (hasForbidden(*s)) return fail("an install value contains a quote character");
  }
  return {};
}

// Does no escaping: a value must have passed hasForbidden. PowerShell also ends a single-quoted
// string at a typographic apostrophe, which is why that check covers those characters.
std::string inQuotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

Result<std::string> onboardInstallCommand(const InstallValues& v) {
  if (auto ok = checkInstallValues(v); !ok) return fail(ok.error());
  std::string script = v.stage;
  // Adds the separator only when it is missing; an empty stage leaves a relative script path.
  if (!script.empty() && script.back() != '\\') script += '\\';
  script += "scripts\\install-quor.ps1";
  // With 'Stop', a cmdlet error in the script becomes an exception and reaches the catch, which
  // prints the reason and exits with 1; otherwise a failed step could run on to exit 0.
  std::string cmd = "$ErrorActionPreference = 'Stop'; try { & " + inQuotes(script) + " -Signal " + inQuotes(v.signal) +
                    " -DeviceName " + inQuotes(v.name) + " -TokenFile " + inQuotes(v.tokenFile);
  if (!v.files) cmd += " -Files $false -Audio $false";
  if (!v.power) cmd += " -SkipPower";
  if (v.ffmpegLater) cmd += " -FFmpegLater";
  cmd += "; exit 0 } catch { Write-Output ('INSTALL FAILED: ' + $_.Exception.Message); exit 1 }";
  return cmd;
}

Result<std::vector<std::string>> onboardInstallArgs(const InstallValues& v) {
  if (auto ok = checkInstallValues(v); !ok) return fail(ok.error());
  std::vector<std::string> args = {"-Signal", v.signal, "-DeviceName", v.name, "-TokenFile", v.tokenFile};
  // Here "$false" is passed as literal text, not as a PowerShell value, so the receiving script
  // has to compare it as a string.
  if (!v.files) args.insert(args.end(), {"-Files", "$false", "-Audio", "$false"});
  if (!v.power) args.push_back("-SkipPower");
  if (v.ffmpegLater) args.push_back("-FFmpegLater");
  return args;
}

std::string psEncoded(std::string_view text) {
  std::string utf16;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = utf8Decode(text.substr(i), len);
    // An undecodable byte sequence becomes the replacement character, so encoding cannot fail.
    if (r == kUtf8Invalid) r = 0xFFFD;
    i += len;
    auto unit = [&utf16](uint32_t u) {
      // Low byte first, as UTF-16LE requires.
      utf16 += static_cast<char>(u & 0xff);
      utf16 += static_cast<char>((u >> 8) & 0xff);
    };
    // Characters above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600: the upper bits give
    // 0xD800 + 0x3D = 0xD83D and the lower ten give 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      uint32_t v = r - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(r);
    }
  }
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < utf16.size(); i += 3) {
    // Packs up to three bytes into 24 bits and emits four 6-bit digits, with "=" for bytes that
    // are not there. "A" is 41 00 in UTF-16LE and gives "QQA=".
    uint32_t n = static_cast<uint8_t>(utf16[i]) << 16;
    if (i + 1 < utf16.size()) n |= static_cast<uint8_t>(utf16[i + 1]) << 8;
    if (i + 2 < utf16.size()) n |= static_cast<uint8_t>(utf16[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < utf16.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < utf16.size() ? kB64[n & 63] : '=';
  }
  return out;
}

Result<std::string> onboardShortcutCommand(const std::string& program, const std::string& icon, bool startMenu) {
  if (hasForbidden(program) || hasForbidden(icon)) return fail("a shortcut value contains a quote character");
  std::string folder = std::filesystem::path(program).parent_path().string();
  // Cuts at either separator by hand, because parent_path does not split at a backslash on Linux.
  // "C:\Apps\Halvoran.exe" gives "C:\Apps".
  if (size_t cut = program.find_last_of("\\/"); cut != std::string::npos) folder = program.substr(0, cut);
  // This fragment relies on $s and $d being set before it, which lets the same text serve both
  // folders. The folder is taken from the checked program path, so it needs no check of its own.
  std::string one = "$l = $s.CreateShortcut((Join-Path $d 'Halvoran.lnk')); $l.TargetPath = " + inQuotes(program) +
                    "; $l.WorkingDirectory = " + inQuotes(folder) + "; $l.IconLocation = " + inQuotes(icon + ",0") +
                    "; $l.Description = 'Open Halvoran'; $l.Save(); ";
  std::string cmd = "$ErrorActionPreference = 'Stop'; try { $s = New-Object -ComObject WScript.Shell; ";
  if (startMenu) cmd += "$d = $s.SpecialFolders.Item('AllUsersPrograms'); " + one;
  cmd += "$d = $s.SpecialFolders.Item('AllUsersDesktop'); " + one;
  cmd += "exit 0 } catch { Write-Output ('SHORTCUT FAILED: ' + $_.Exception.Message); exit 1 }";
  return cmd;
}

std::string lastLines(std::string_view output, size_t n) {
  std::string text;
  for (char c : output) {
    if (c != '\r') text += c;
  }
  // Trimmed before splitting so that closing line breaks do not use up the n lines:
  // "a\r\nb\r\nc\r\n" with n = 2 gives "b c". Blank lines in between still count.
  std::string_view t = trimSpace(text);
  std::vector<std::string_view> lines = splitFields(t, '\n');
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  std::string joined;
  for (auto l : lines) {
    if (!joined.empty()) joined += ' ';
    joined += l;
  }
  std::string out(trimSpace(joined));
  return out.empty() ? "no detail" : out;
}

bool dpkgInstalled(std::string_view status, std::string_view package) {
  // Paragraphs of "Field: value" lines, separated by blank lines; continuation lines
  // start with a blank and are never a field of their own.
  std::string_view name, state;
  // The status must match in full, so a removed package whose configuration remains is not
  // installed. An empty package name never matches.
  auto paragraphEnds = [&] { return !package.empty() && name == package && state == "install ok installed"; };
  while (!status.empty()) {
    size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (paragraphEnds()) return true;
      // Clears both fields so that a status cannot carry over to the next package's paragraph.
      name = state = {};
    } else if (line.starts_with("Package: ")) {
      name = line.substr(9);
    } else if (line.starts_with("Status: ")) {
      state = line.substr(8);
    }
  }
  // The last paragraph may end with the text and no blank line, so it is tested once more.
  return paragraphEnds();
}

bool appModeBrowser(std::string_view path) {
  std::string p = asciiLower(path);
  // Accepts both separators on every system. The file name must then match in full, so
  // "mychrome.exe" is not taken for a browser.
  size_t cut = p.find_last_of("\\/");
  std::string base = cut == std::string::npos ? p : p.substr(cut + 1);
  // Windows' program names, then the Linux ones
  for (std::string_view b : {"chrome.exe", "msedge.exe", "brave.exe", "vivaldi.exe", "chromium.exe", "chromium",
                             "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                             "microsoft-edge-stable", "brave-browser", "vivaldi", "vivaldi-stable"}) {
    if (base == b) return true;
  }
  return false;
}

std::string browserFromCommand(std::string_view command) {
  if (command.starts_with('"')) {
    size_t end = command.find('"', 1);
    // A quoted program ends at its closing quote, so blanks inside the path are kept; without a
    // closing quote there is no answer.
    return end == std::string_view::npos ? "" : std::string(command.substr(1, end - 1));
  }
  // Unquoted, the path runs through the first ".exe" in any case, blanks included: "C:\My
  // Apps\b.EXE --x" gives "C:\My Apps\b.EXE". The search uses a lower-cased copy, but the result
  // keeps the original letters.
  size_t at = asciiLower(command).find(".exe");
  return at == std::string::npos ? "" : std::string(command.substr(0, at + 4));
}

}  // namespace quor::onboard
