// The small files setup leaves: the opener file, the result file between the two setup
// processes, the uninstall marker; placing the desktop app and telling when it must be
// put back.
#include <regex>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/url.h"
#include "host/onboard/onboard.h"
#include "platform/fs.h"

namespace quor::onboard {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kOpenerJson = "halvoran-open.json";
// Small JSON files setup reads; anything larger is not one it wrote.
constexpr size_t kMaxSmallFile = 64 * 1024;

// The size is tested before parsing, so an oversized file costs no parse. Oversized bytes, bad
// JSON and valid JSON that is not an object come back as null, so one is_object test covers them
// all.
json parseObject(std::string_view bytes) {
  if (bytes.size() > kMaxSmallFile) return json();
  json j = json::parse(bytes, nullptr, false);
  return j.is_object() ? j : json();
}

}  // namespace

const Names& windowsNames() {
  static const Names n{"host/quor-host.exe", "host/quor-host-console.exe", "scripts/install-quor.ps1",
                       "scripts/uninstall-quor.ps1", "Halvoran.exe", "Halvoran.ico"};
  return n;
}

// The Linux package carries the same programs without the ".exe" and shell scripts.
const Names& linuxNames() {
  static const Names n{"host/quor-host", "host/quor-host-console", "scripts/install-quor.sh",
                       "scripts/uninstall-quor.sh", "Halvoran", "Halvoran.ico"};
  return n;
}

std::string openerFile(std::string_view address) { return json{{"url", std::string(address)}}.dump(); }

// The stored address goes through onboardOpenURL again, so an edited file cannot name anything but
// an account address.
Result<std::string> openerURL(std::string_view bytes) {
  json j = parseObject(bytes);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) return fail("its settings file cannot be read");
  return onboardOpenURL(j["url"].get<std::string>());
}

std::optional<fs::path> onboardResultArg(const std::vector<std::string>& args) {
  static const std::regex kResultName("^halvoran-setup-result-[0-9]+[.]json$");
  // Writing i + 1 on the left keeps the bound right for an empty list, where size() - 1 would
  // wrap, and passes over a flag that comes last with no value.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-onboard-result") continue;
    fs::path p(args[i + 1]);
    if (p.is_absolute() && std::regex_match(p.filename().string(), kResultName)) return p;
    // The first flag decides: a relative path or a file name off the pattern ends the search, even
    // if a later pair would fit.
    return std::nullopt;
  }
  return std::nullopt;
}

Result<void> onboardWriteResult(const fs::path& path, std::string_view address) {
  return writeFile(path, json{{"open", std::string(address)}}.dump(), 0600);
}

// A missing, malformed or refused result gives the same empty text, so the reader needs one test.
// The address is checked again here because onboardWriteResult stores it unchecked.
std::string onboardReadResult(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return "";
  json j = parseObject(*bytes);
  if (!j.is_object() || !j.contains("open") || !j["open"].is_string()) return "";
  auto a = onboardOpenURL(j["open"].get<std::string>());
  return a ? *a : "";
}

std::optional<Installed> onboardInstalled(std::string_view configBytes, std::string_view fallbackName) {
  json j = parseObject(configBytes);
  if (!j.is_object() || !j.contains("signal") || !j["signal"].is_string()) return std::nullopt;
  auto u = parseUrl(j["signal"].get<std::string>());
  if (!u || u->host.empty()) return std::nullopt;
  std::string scheme;
  if (u->scheme == "wss") {
    scheme = "https";
  } else if (u->scheme == "ws") {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  auto address = onboardAddress(scheme + "://" + u->host);
  if (!address) return std::nullopt;
  std::string name;
  if (j.contains("deviceName") && j["deviceName"].is_string()) name = std::string(trimSpace(j["deviceName"].get<std::string>()));
  // A blank deviceName counts as missing. The name can still be empty when the fallback is blank
  // too.
  if (name.empty()) name = std::string(trimSpace(fallbackName));
  return Installed{*address, name};
}

std::optional<fs::path> onboardLocalPackage(const fs::path& program) {
  fs::path dir = program.parent_path() / "package";
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link called agent.json does not count as a
  // package.
  if (fs::is_regular_file(fs::symlink_status(dir / "agent.json", ec))) return dir;
  return std::nullopt;
}

Result<void> onboardMarkAdded(const fs::path& programFolder, std::chrono::system_clock::time_point now) {
  fs::path dir = programFolder / "state";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(gofmt("mkdir %s: %s", dir.string(), ec.message()));
  // Setting the mode is best effort: ec is not looked at again, and a real problem shows when the
  // file is written.
  fs::permissions(dir, fs::perms(0755), ec);
  using namespace std::chrono;
  // Splits the time into whole days and the rest of the day. 90061.5 seconds after the epoch is
  // day 1 plus 3661 seconds, written as 1970-01-02T01:01:01Z.
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(now - day)};
  std::string stamp = gofmt("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                            hms.seconds().count());
  return writeFile(dir / "agent-added.txt", stamp, 0644);
}

bool onboardPackageWaits(std::string_view script) { return script.find(kFFmpegLaterMarker) != std::string_view::npos; }

Result<Placed> onboardPlaceOpener(const fs::path& folder, const fs::path& ownProgram, std::string_view programBytes,
                                  std::string_view address, std::string_view iconBytes, bool keepExisting) {
  // The address is checked before the folder is created, so a refused one leaves the disk
  // untouched.
  auto url = onboardOpenURL(address);
  if (!url) return fail(url.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(gofmt("mkdir %s: %s", folder.string(), ec.message()));
  fs::permissions(folder, fs::perms(0755), ec);
  const Names& names = systemNames();
  Placed placed{folder / names.opener, folder / names.icon};
  // Existing files are kept only as a pair: if either the program or the icon is missing, both are
  // written again.
  bool keep = keepExisting && fileExists(placed.program) && fileExists(placed.icon);
  if (!keep) {
    if (!programBytes.empty()) {
      if (auto w = writeFileReplace(placed.program, programBytes, 0755); !w) return fail(w.error());
    } else {
      // With no embedded desktop app, setup's own program is copied under the opener's name;
      // openerName recognises that role by the file name.
      auto own = readFile(ownProgram);
      if (!own) return fail(own.error());
      if (auto w = writeFileReplace(placed.program, *own, 0755); !w) return fail(w.error());
    }
    if (auto w = writeFileReplace(placed.icon, iconBytes, 0644); !w) return fail(w.error());
  }
  // Written even when the program was kept, because the address may have changed.
  if (auto w = writeFileReplace(folder / kOpenerJson, openerFile(*url), 0644); !w) return fail(w.error());
  return placed;
}

std::optional<std::string> openerRepair(const fs::path& folder, bool skip) {
  // A program that is still there ends the check before the opener file is read.
  if (skip || fileExists(folder / systemNames().opener)) return std::nullopt;
  auto bytes = readFile(folder / kOpenerJson);
  if (!bytes) return std::nullopt;
  auto url = openerURL(*bytes);
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace quor::onboard
