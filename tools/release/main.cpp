// quor-release: the owner's release step. From a build folder it makes the agent package
// and the signed release description the agents fetch from /dl/agent.json:
//
//   quor-release -key owner.key -version 1.0.50 -build build/bin -out dist
//                [-add host/onboard/linux/install.sh=scripts/install-quor.sh] [-ffmpegs ffmpegs.json]
//                [-zip-url URL]
//
// and makes a new key file (printing the public key the agent build must be given as
// QUOR_RELEASE_KEYS) with: quor-release -keygen owner.key
#include <cstdio>
#include <iostream>

#include "common/flags.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "tools/release/publish.h"
#include "tools/release/sign.h"

namespace {

using quor::gofmt;

// Makes a random seed and stores it as one line of Base64, a form readKeyFile accepts. The public
// key is printed only after the write succeeded, so a failed run returns 1 without showing a key
// that has no file behind it.
int keygen(const std::string& path) {
  // Replacing the file would lose the private key that matches the public key already built into
  // agents.
  if (quor::fileExists(path)) {
    std::cerr << gofmt("quor-release: %s already exists; not replacing a key\n", path);
    return 1;
  }
  auto seed = quor::release::newSeed();
  if (!seed) {
    std::cerr << "quor-release: " << seed.error().text() << "\n";
    return 1;
  }
  std::string text = quor::base64Encode(seed->data(), seed->size()) + "\n";
  // The file holds the private key itself, so the mode gives group and others no access.
  if (auto r = quor::writeFile(path, text, 0600); !r) {
    std::cerr << "quor-release: " << r.error().text() << "\n";
    return 1;
  }
  std::cout << "public key (QUOR_RELEASE_KEYS): " << *quor::release::publicKeyB64(*seed) << "\n";
  return 0;
}

}  // namespace

// Turns the flags into PublishOptions and leaves the work to publish. Returns 2 for a wrong
// -platform or a missing -key or -version, and 1 when making a key or publishing fails.
int main(int argc, char** argv) {
  quor::FlagSet fs("quor-release");
  auto* keygenPath = fs.text("keygen", "", "write a new release key to this file, print its public key, and exit");
  auto* key = fs.text("key", "", "release key file (Base64 Ed25519 private key, or PEM)");
  auto* version = fs.text("version", "", "the version the agent in the build was built with");
  auto* label = fs.text("build-label", "", "build label for the description (not used by agents)");
  auto* buildDir = fs.text("build", "build/bin", "folder of the built programs");
  auto* platform = fs.text("platform", "linux", "whose program names to package: linux or windows");
  auto* extras = fs.list("add", "a further file for the package: FILE (under its own name) or FILE=ENTRY (may repeat)");
  auto* ffmpegs = fs.text("ffmpegs", "", "JSON list of ffmpeg builds to publish, best first");
  auto* zipURL = fs.text("zip-url", "", "absolute address of the package (default: the server's /dl/quor-agent.zip)");
  auto* out = fs.text("out", "dist", "folder that gets quor-agent.zip and agent.json");
  quor::parseFlagsOrExit(fs, std::vector<std::string>(argv + 1, argv + argc));
  // Comes before the required-flag check, since making a key needs neither -key nor -version.
  if (!keygenPath->empty()) return keygen(*keygenPath);

  quor::release::PublishOptions o;
  o.buildDir = *buildDir;
  if (*platform == "windows") {
    // publish wants every listed name in the build folder, each carrying the version given, so a
    // Windows build with one of the two missing is refused.
    o.programs = {"quor-host.exe", "quor-host-console.exe"};
  } else if (*platform == "linux") {
    o.programs = {"quor-host"};
  } else {
    std::cerr << "quor-release: -platform is linux or windows\n";
    return 2;
  }
  if (key->empty() || version->empty()) {
    std::cerr << "quor-release: -key and -version are required\n" << fs.usage();
    return 2;
  }
  o.keyFile = *key;
  o.version = *version;
  o.buildLabel = *label;
  o.zipURL = *zipURL;
  for (const auto& e : *extras) {
    // The first '=' splits the argument: "a.sh=bin/b.sh" gives file "a.sh" and entry "bin/b.sh",
    // and "a=b=c" gives "a" and "b=c". "a.sh=" leaves the entry empty, which publish treats like
    // no entry at all.
    auto eq = e.find('=');
    if (eq == std::string::npos) {
      o.extras.push_back({e, ""});
    } else {
      o.extras.push_back({e.substr(0, eq), e.substr(eq + 1)});
    }
  }
  // Left unset without the flag, because publish reads a list whenever the option holds a path,
  // even an empty one.
  if (!ffmpegs->empty()) o.ffmpegList = std::filesystem::path(*ffmpegs);
  o.outDir = *out;
  auto u = quor::release::publish(o);
  if (!u) {
    std::cerr << "quor-release: " << u.error().text() << "\n";
    return 1;
  }
  std::cout << gofmt("released %s: %s (sha256 %s) and %s, signed\n", u->Version, (o.outDir / o.packageName).string(),
                     u->SHA256, (o.outDir / "agent.json").string());
  return 0;
}
