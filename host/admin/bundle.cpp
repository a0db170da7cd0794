#include "host/admin/bundle.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "host/config/version.h"
#include "platform/fs.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace quor::admin {
namespace {

// Runs of hexadecimal characters this long or longer are taken for tokens or keys.
constexpr size_t kMinSecretRun = 32;
// Each file is cut to its last part when larger.
constexpr uint64_t kMaxEntryBytes = 2097152;
constexpr mode_t kBundleMode = 0666;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string zipError(zip_t* z) { return zip_strerror(z); }

// Adds one entry, deflated, from bytes the archive takes a copy of.
Result<void> addEntry(zip_t* z, const std::string& name, const std::string& bytes) {
  void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!copy) return fail("out of memory");
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);  // the source frees the copy
  if (!src) {
    std::free(copy);
    return fail(gofmt("add %s: %s", name, zipError(z)));
  }
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return fail(gofmt("add %s: %s", name, zipError(z)));
  }
  if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
    return fail(gofmt("add %s: %s", name, zipError(z)));
  }
  return {};
}

std::string stamp(std::time_t t) {
  std::tm tm = localTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

std::string rfc3339(std::time_t t) {
  std::tm tm = localTime(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;  // "+0100" becomes "+01:00", and a zero offset "Z"
  std::string off = s.substr(s.size() - 5);
  s.resize(s.size() - 5);
  return off == "+0000" ? s + "Z" : s + off.substr(0, 3) + ":" + off.substr(3);
}

// The configured device token, when the file names one, so that it can be taken out of
// every entry whatever its form.
std::string configuredToken(const std::string& cfgText) {
  auto j = parseJson(skipBOM(cfgText));
  if (!j || !j->is_object()) return {};
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (asciiLower(it.key()) == "token" && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Secrets out: the configured token wherever it appears, then every long hexadecimal run.
std::string scrub(std::string text, const std::string& token) {
  if (!token.empty()) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + token.size())) {
      text.replace(at, token.size(), std::string(token.size(), 'x'));
    }
  }
  return redactToken(text);
}

}  // namespace

std::string redactToken(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    if (!isHex(out[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.size() && isHex(out[j])) ++j;
    if (j - i >= kMinSecretRun) std::fill(out.begin() + static_cast<ptrdiff_t>(i), out.begin() + static_cast<ptrdiff_t>(j), 'x');
    i = j;
  }
  return out;
}

std::string aboutThisMachine(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::string out = gofmt("halvoran agent %s\n", agentVersion);
  out += gofmt("collected %s\n", rfc3339(t));
  out += gofmt("machine %s\n", platform::hostName().value_or(""));
  auto facts = platform::machineFacts();
  out += gofmt("%s %d.%d build %d\n", asciiLower(facts.osName), facts.osMajor, facts.osMinor, facts.osBuild & 0xFFFF);
  auto screen = platform::primaryScreenSize();
  out += gofmt("screen %dx%d\n", screen ? screen->width : 0, screen ? screen->height : 0);
  return out;
}

Result<std::string> supportBundle(const std::filesystem::path& cfgPath) {
  std::filesystem::path dir = cfgPath.parent_path();
  auto now = std::chrono::system_clock::now();
  std::filesystem::path file = dir / gofmt("support-%s.zip", stamp(std::chrono::system_clock::to_time_t(now)));
  // Made with its mode first, so the archive is written into a file of the right mode.
  if (auto w = writeFile(file, "", kBundleMode); !w) return fail(w.error());
  int err = 0;
  // libzip takes names as UTF-8 on every system.
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(utf8Path(file).c_str(), ZIP_TRUNCATE, &err),
                                                   zip_discard);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e(gofmt("create %s: %s", file, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return fail(e);
  }
  auto cfg = readFile(cfgPath);
  std::string token = cfg ? configuredToken(*cfg) : std::string();
  std::string held;
  auto note = [&held](std::string_view name) { held += (held.empty() ? "" : ", ") + std::string(name); };
  for (const char* name : {"quor-host.log", "quor-service.log", "capacity.json", "quor-host.up"}) {
    auto tail = readFileTail(dir / name, kMaxEntryBytes);
    if (!tail) continue;
    // The logs never hold the token on purpose; this keeps one that slipped in out too.
    if (auto a = addEntry(z.get(), name, scrub(std::move(tail->bytes), token)); !a) return fail(a.error());
    note(name);
  }
  if (cfg) {
    if (auto a = addEntry(z.get(), "quor-host.json", scrub(*cfg, token)); !a) return fail(a.error());
    note("quor-host.json (token removed)");
  }
  note("about.txt");
  if (auto a = addEntry(z.get(), "about.txt", aboutThisMachine(now)); !a) return fail(a.error());
  if (zip_close(z.get()) != 0) return fail(gofmt("write %s: %s", file, zipError(z.get())));
  z.release();  // closed
  return gofmt("%s\nholds: %s\n", std::filesystem::absolute(file), held);
}

}  // namespace quor::admin
