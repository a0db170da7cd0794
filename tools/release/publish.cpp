#include "tools/release/publish.h"

#include <algorithm>

#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "host/config/version.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "tools/release/package.h"
#include "tools/release/sign.h"

namespace quor::release {
namespace fs = std::filesystem;
namespace {

Result<std::string> fileSha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(Error::fromErrno(errno, "open", p.string()));
  Sha256Stream h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return fail(Error::fromErrno(errno, "read", p.string()));
  return h.hexDigest();
}

Result<std::vector<update::ffmpegRelease>> readFFmpegList(const fs::path& p) {
  auto text = readFile(p);
  if (!text) return fail(text.error());
  // The list is read through the agent's own decoder, so the tool publishes nothing the
  // agent would read differently.
  auto u = update::decodeUpdateInfo(R"({"ffmpegs":)" + *text + "}");
  if (!u) return failf("%s: %v", p.string(), u.error());
  return u->FFmpegs;
}

// A version text is short and plain; anything else after the prefix is not a stamp.
constexpr size_t kMaxVersionText = 64;

bool versionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+' || c == '_';
}

}  // namespace

Result<std::string> programVersion(const fs::path& program) {
  auto bytes = readFile(program);
  if (!bytes) return fail(bytes.error());
  constexpr std::string_view prefix = QUOR_VERSION_STAMP_PREFIX;
  std::string found;
  for (size_t at = bytes->find(prefix); at != std::string::npos; at = bytes->find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    size_t end = start;
    while (end < bytes->size() && end - start <= kMaxVersionText && versionChar((*bytes)[end])) ++end;
    if (end == start || end >= bytes->size() || (*bytes)[end] != '\0' || end - start > kMaxVersionText) continue;
    std::string v = bytes->substr(start, end - start);
    if (!found.empty() && v != found) {
      return failf("%s carries two versions, %s and %s", program.filename().string(), found, v);
    }
    found = v;
  }
  if (found.empty()) return failf("%s carries no version; is it a build of the agent?", program.filename().string());
  return found;
}

Result<update::updateInfo> publish(const PublishOptions& o) {
  if (o.version.empty()) return fail("no version given");
  if (o.programs.empty()) return fail("no program names given");
  auto seed = readKeyFile(o.keyFile.string());
  if (!seed) return fail(seed.error());
  std::vector<ZipEntry> entries;
  for (const auto& name : o.programs) {
    fs::path p = o.buildDir / name;
    if (!fs::is_regular_file(p)) return failf("%s is not in %s", name, o.buildDir.string());
    // Agents take no larger program out of a package: a release with one would be refused
    // by every agent (a build with its debugging symbols can be that large).
    std::error_code sizeErr;
    auto size = static_cast<int64_t>(fs::file_size(p, sizeErr));
    if (!sizeErr && size > update::kMaxPackageBytes) {
      return failf("%s is %d bytes, more than the %d an agent takes out of a package; publish a build without "
                   "debugging symbols",
                   name, size, update::kMaxPackageBytes);
    }
    // Agents install every published version that differs from their own: a description
    // that names another version than the program's would be installed again at every check.
    auto built = programVersion(p);
    if (!built) return fail(built.error());
    if (*built != o.version) {
      return failf("%s was built as version %s, not %s; publish it as %s or build it again", name, *built, o.version,
                   *built);
    }
    // The programs live in the package's "host" folder, where setup looks for them; the
    // updater takes them by their base name wherever they are.
    entries.push_back(ZipEntry{"host/" + name, p, "", true});
  }
  for (const auto& extra : o.extras) {
    if (!fs::is_regular_file(extra.file)) return failf("%s: not a file", extra.file.string());
    std::string entry = extra.entry.empty() ? extra.file.filename().string() : extra.entry;
    fs::path e(entry);
    bool climbs = std::any_of(e.begin(), e.end(), [](const fs::path& part) { return part == ".."; });
    if (e.is_absolute() || e.has_root_name() || climbs || entry.ends_with('/')) {
      return failf("%s: not a name inside the package", entry);
    }
    std::error_code ec;
    auto perms = fs::status(extra.file, ec).permissions();
    bool exec = (perms & fs::perms::owner_exec) != fs::perms::none;
    entries.push_back(ZipEntry{entry, extra.file, "", exec});
  }
  std::error_code ec;
  fs::create_directories(o.outDir, ec);
  if (ec) return failf("create %s: %s", o.outDir.string(), ec.message());
  fs::path zip = o.outDir / o.packageName;
  if (auto r = writeZip(zip, entries); !r) return fail(r.error());
  auto sha = fileSha256(zip);
  if (!sha) return fail(sha.error());

  update::updateInfo u;
  u.Version = o.version;
  u.Build = o.buildLabel;
  u.Zip = o.zipURL;
  u.SHA256 = *sha;
  if (o.ffmpegList) {
    auto list = readFFmpegList(*o.ffmpegList);
    if (!list) return fail(list.error());
    u.FFmpegs = std::move(*list);
  }
  if (auto e = signDescription(u, *seed)) return fail(*e);
  if (auto r = writeFileReplace(o.outDir / "agent.json", jsonIndent(update::encodeUpdateInfo(u)) + "\n", 0644); !r) {
    return fail(r.error());
  }
  return u;
}

}  // namespace quor::release
