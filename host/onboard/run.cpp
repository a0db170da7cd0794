// One onboarding run: the claim of the setup code, the signed release, the package with
// its checksum, the staged files and the install script.
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <zip.h>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "host/onboard/claim.h"
#include "host/onboard/onboard.h"
#include "host/signaling/http.h"
#include "host/update/component.h"
#include "platform/fs.h"

namespace quor::onboard {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Only these four statuses count as a passing condition that claim() waits out. Any other, 500
// included, is taken as the server's final word.
bool busyStatus(long s) { return s == 429 || s == 502 || s == 503 || s == 504; }

// A missing key, a null and a value of another type all come back as "", so callers need a single
// test for empty. The contains() test must come first, because reading an absent key of a const
// json object is undefined.
std::string stringField(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string bearer(const std::string& credential) { return "Authorization: Bearer " + credential; }

// zip_discard frees the archive without writing anything back, which suits an archive that is only
// read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The size is looked at before the read, so an oversized file is never loaded into memory.
// tooLarge lets the caller tell that case from a failed read and word its own message. A file of
// exactly limit bytes passes, and when the size cannot be had, readFile decides the outcome.
Result<std::string> readLimited(const fs::path& path, size_t limit, bool& tooLarge) {
  tooLarge = false;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > limit) {
    tooLarge = true;
    return fail("too large");
  }
  return readFile(path);
}

}  // namespace

void onboardRun::say(const std::string& line) const {
  if (Say) Say(line);
}

// Sends one unchanged request until a reply comes that is not busy, then leaves its meaning to
// claimAnswer. A request that gets no reply at all ends the claim at once, without another try.
Result<std::string> onboardRun::claim() {
  HttpRequest req;
  req.method = "POST";
  req.url = Origin + "/enroll/claim";
  req.headers = {"Content-Type: application/json"};
  req.body = json{{"code", Code}, {"name", Name}}.dump();
  req.timeout = kClaimTimeout;
  req.maxBody = kMaxClaimAnswer;
  constexpr size_t kAttempts = std::size(kBusyWaits) + 1;
  for (size_t attempt = 0;; ++attempt) {
    auto reply = httpDo(req);
    if (!reply) return failf("Could not reach %s. Check the address and this computer's internet connection.", Origin);
    if (busyStatus(reply->status)) {
      // This test guards the index into kBusyWaits as well as ending the loop. With three waits
      // kAttempts would be 4, and the fourth busy reply (attempt 3) returns here before
      // kBusyWaits[3] could be read past the end.
      if (attempt + 1 == kAttempts) {
        return failf(
            "Halvoran's server is busy right now (it answered %d). Wait a minute, then try again with the same code; "
            "if it is refused as used, ask for a new one.",
            reply->status);
      }
      auto wait = kBusyWaits[attempt];
      say(gofmt("Halvoran's server is busy; trying again in %d seconds...", wait.count()));
      // A caller that sets Wait takes over the pause, so the retries can run without really
      // sleeping.
      if (Wait) {
        Wait(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
      continue;
    }
    return claimAnswer(reply->status, reply->body, Origin);
  }
}

// The description comes from the Local folder or from the server, and both sources then pass
// through the same checks. execute() may rely on a returned description having non-empty version
// and sha256 strings and having been accepted by CheckRelease.
Result<json> onboardRun::release(const std::string& credential) {
  std::string body;
  if (!Local.empty()) {
    fs::path file = Local / "agent.json";
    bool tooLarge = false;
    auto bytes = readLimited(file, kMaxRelease, tooLarge);
    if (tooLarge) return failf("%s is larger than a Halvoran release can be", file.string());
    if (!bytes) return failf("could not read the release on this computer: %v", bytes.error());
    body = std::move(*bytes);
  } else {
    HttpRequest req;
    req.url = Origin + "/dl/agent.json";
    req.headers = {bearer(credential)};
    req.timeout = kReleaseTimeout;
    req.maxBody = kMaxRelease;
    auto reply = httpDo(req);
    if (!reply) return failf("could not fetch the release: %v", reply.error());
    if (reply->status != 200) return failf("could not fetch the release (status %d)", reply->status);
    body = std::move(reply->body);
  }
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test together with arrays and plain values.
  json d = json::parse(body, nullptr, false);
  if (!d.is_object()) return fail("the release description is damaged");
  // A field of the wrong type has to be refused here, since stringField would later turn it into
  // "" and make it look merely absent. Null is let through and counts as absent.
  for (const char* key : {"version", "sha256", "zip", "sig", "sig2", "build"}) {
    if (d.contains(key) && !d[key].is_string() && !d[key].is_null()) return fail("the release description is damaged");
  }
  if (stringField(d, "version").empty() || stringField(d, "sha256").empty()) {
    return fail("the release description is incomplete");
  }
  // With no check set the release is refused, so forgetting to set CheckRelease cannot let an
  // unchecked description through.
  if (!CheckRelease) return fail("refused: no release check in this build");
  if (auto ok = CheckRelease(d); !ok) return failf("refused: %v", ok.error());
  return d;
}

// The last entry of a non-empty "ffmpegs" list wins: [A, B] gives B. The single "ffmpeg" object is
// looked at only when that list is missing, empty or not an array, so an incomplete last entry
// fails instead of falling back to it.
Result<json> onboardFFmpeg(const json& d) {
  json entry;
  if (d.contains("ffmpegs") && d["ffmpegs"].is_array() && !d["ffmpegs"].empty()) {
    entry = d["ffmpegs"].back();
  } else if (d.contains("ffmpeg") && d["ffmpeg"].is_object()) {
    entry = d["ffmpeg"];
  }
  if (!entry.is_object() || stringField(entry, "url").empty() || stringField(entry, "sha256").empty() ||
      stringField(entry, "exe").empty()) {
    return fail("the release names no ffmpeg build");
  }
  if (!update::componentURLOK(stringField(entry, "url"))) {
    return fail("refused: the ffmpeg address is not https");
  }
  return entry;
}

// Returns the package only when its checksum matches the one in the description, whether it was
// read from Local or downloaded.
Result<std::string> onboardRun::packageBytes(const json& d, const std::string& credential) {
  std::string zipPath = stringField(d, "zip");
  // The path is appended to Origin and fetched with the credential, so it must begin with "/dl/"
  // to stay on that host, and ".." is refused so it cannot climb out of that folder. A missing
  // "zip" field arrives as "" and fails here too.
  if (!zipPath.starts_with("/dl/") || zipPath.find("..") != std::string::npos) {
    return failf("refused: the package address %q is not on this account", zipPath);
  }
  std::string bytes;
  if (!Local.empty()) {
    // The name is joined to Local, so it may hold no slash and must start with a letter or digit.
    // For "/dl/a.zip" the part tested is "a.zip", and 64 characters is the longest accepted.
    static const std::regex kPlain("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
    std::string name = zipPath.substr(4);
    if (!std::regex_match(name, kPlain)) return failf("refused: the package name %q is not a plain file name", name);
    bool tooLarge = false;
    auto read = readLimited(Local / name, kMaxPackage, tooLarge);
    if (tooLarge) return failf("could not read Halvoran on this computer: %v", Error("the file is larger than 200 MiB"));
    if (!read) return failf("could not read Halvoran on this computer: %v", read.error());
    bytes = std::move(*read);
  } else {
    HttpRequest req;
    req.url = Origin + zipPath;
    req.headers = {bearer(credential)};
    req.timeout = kPackageTimeout;
    // The extra byte leaves room for a body just over the limit, so the size test below can tell
    // it from a package of exactly kMaxPackage bytes, which is accepted.
    req.maxBody = kMaxPackage + 1;
    auto reply = httpDo(req);
    if (!reply) return failf("could not download Halvoran: %v", reply.error());
    if (reply->status != 200) return failf("could not download Halvoran (status %d)", reply->status);
    if (reply->body.size() > kMaxPackage) return failf("the download stopped: %v", Error("larger than 200 MiB"));
    bytes = std::move(reply->body);
  }
  // The expected value is lowered first, so a checksum written in capital hex digits still
  // matches.
  if (sha256Hex(bytes) != asciiLower(stringField(d, "sha256"))) {
    return fail("refused: the Halvoran download does not match its signed checksum");
  }
  return bytes;
}

Result<void> onboardRun::fetchPackage(const json& d, const std::string& credential) {
  auto bytes = packageBytes(d, credential);
  if (!bytes) return fail(bytes.error());
  return stagePackage(*bytes);
}

// Writes the package's known entries into the staging folder; every other name (one
// that climbs out of the folder included) is never written.
Result<void> onboardRun::stagePackage(std::string_view bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer, and it makes no copy either, so bytes must stay
  // valid until z is closed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) {
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return failf("the package is damaged: %v", Error(why));
  }
  // ZIP_CHECKCONS makes an archive whose headers disagree fail to open. On success z takes over
  // src; on failure src still belongs to this function, which is why only the error branch frees
  // it.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return failf("the package is damaged: %v", Error(why));
  }
  zip_error_fini(&zerr);
  const Names& names = systemNames();
  // The order matters: the loop at the end requires the first three names, while the uninstall
  // script and the notices may be missing. Put a new optional entry after those three.
  const std::array<std::string_view, 5> wanted = {names.program, names.consoleProgram, names.installScript,
                                                  names.uninstallScript, "THIRD-PARTY-NOTICES.txt"};
  std::vector<std::string> done;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    // Some packers store backslashes, so a name such as a\b is compared as a/b. The match is exact
    // and minds upper and lower case.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    // When a name occurs twice, the first entry is kept and later ones are skipped, so a written
    // file is not replaced.
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    fs::path target = Stage / fs::path(name).make_preferred();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failf("mkdir %s: %s", target.parent_path().string(), ec.message());
    fs::permissions(target.parent_path(), fs::perms(0755), ec);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!f) return failf("the package is damaged: %v", Error(zip_strerror(z.get())));
    std::string data;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
      if (n < 0) return failf("the package is damaged: %v", Error(zip_file_strerror(f.get())));
      if (n == 0) break;
      // The limit is applied to unpacked bytes before they are appended, because a small
      // compressed entry can expand to far more than its stored size.
      if (data.size() + static_cast<size_t>(n) > kMaxPackage) return failf("the package is damaged: %v", Error(name + " is larger than 200 MiB"));
      data.append(buf, static_cast<size_t>(n));
    }
    if (auto w = writeFile(target, data, 0644); !w) return fail(w.error());
    done.push_back(name);
  }
  // Set before the check for required files, so that staged names what was written even when the
  // package turns out to be incomplete.
  staged = done;
  for (size_t i = 0; i < 3; ++i) {
    if (std::find(done.begin(), done.end(), wanted[i]) == done.end()) return failf("the package has no %s", wanted[i]);
  }
  return {};
}

// Runs the steps in a fixed order, since each needs the one before: the credential from the claim
// opens the release, the release names the package and its checksum, and the staged script decides
// about ffmpeg. The first failure ends the run.
Result<void> onboardRun::execute() {
  // Every value the install command will carry is checked before the code is claimed: a
  // failure that can be seen now must not use the code up.
  InstallValues planned{Stage.string(), onboardSignal(Origin), Name, (Stage / "credential.txt").string(), Files, Power,
                        true};
  if (auto command = onboardInstallCommand(planned); !command) return fail(command.error());
  if (auto args = onboardInstallArgs(planned); !args) return fail(args.error());
  say("Checking your setup code...");
  auto credential = claim();
  if (!credential) return fail(credential.error());
  // Set as soon as the claim succeeds and left set through every later failure, so it tells
  // whether this run got past the claim.
  claimed = true;
  if (Stop == "claim") {
    say("STOPPED after the claim (test)");
    return {};
  }

  say("Checking the release signature...");
  auto d = release(*credential);
  if (!d) return fail(d.error());
  // Looked up before the package is fetched, so a release without a usable ffmpeg entry fails
  // before the large download.
  auto component = onboardFFmpeg(*d);
  if (!component) return fail(component.error());

  std::string version = stringField(*d, "version");
  say(Local.empty() ? gofmt("Downloading Halvoran %s...", version) : gofmt("Checking Halvoran %s on this computer...", version));
  if (auto ok = fetchPackage(*d, *credential); !ok) return fail(ok.error());
  if (Stop == "agent") {
    say("STOPPED after the package (test)");
    return {};
  }

  // The staged script itself tells whether ffmpeg can wait. If it cannot be read, FFmpegLater
  // becomes false and ffmpeg is fetched now.
  auto script = readFile(Stage / fs::path(std::string(systemNames().installScript)).make_preferred());
  FFmpegLater = script && onboardPackageWaits(*script);
  if (!FFmpegLater) {
    say(gofmt("Downloading the video component (ffmpeg %s, about 190 MB)...", stringField(*component, "version")));
    if (!FetchFFmpeg) return failf("could not get ffmpeg: %v", Error("this setup cannot fetch the video component"));
    if (auto ok = FetchFFmpeg(*component, Stage / "runtime" / "ffmpeg" / "bin"); !ok) {
      return failf("could not get ffmpeg: %v", ok.error());
    }
  }

  fs::path tokenFile = Stage / "credential.txt";
  // Written only after the downloads, readable by its owner alone. Every later return removes it
  // except the "stage" stop, which keeps it and lists it in staged; a new return below must remove
  // it too.
  if (auto w = writeFile(tokenFile, *credential, 0600); !w) return fail(w.error());
  if (Stop == "stage") {
    say("STOPPED with everything staged (test)");
    staged.push_back("credential.txt");
    return {};
  }

  // Built again because planned assumed true for the last value, while FFmpegLater is now known.
  InstallValues values{Stage.string(), onboardSignal(Origin), Name, tokenFile.string(), Files, Power, FFmpegLater};
  auto command = onboardInstallCommand(values);
  auto args = onboardInstallArgs(values);
  if (!command || !args) {
    removeFile(tokenFile);
    return fail(command ? args.error() : command.error());
  }
  say("Installing (this takes about a minute)...");
  if (!RunInstaller) {
    removeFile(tokenFile);
    return fail("no installer to run");
  }
  auto ran = RunInstaller(values, *command, *args);
  removeFile(tokenFile);  // the credential lives only while the install runs
  if (!ran) return failf("the install stopped: %s", ran.error().text());
  if (ran->exitCode != 0) return failf("the install stopped: %s", lastLines(ran->output, 3));
  return {};
}

}  // namespace quor::onboard
