/*
 * Replaces the agent's own program file with a newer signed build and undoes that when the build
 * never connects. runUpdater waits on two timers and a shared one-place slot, then calls
 * checkOnce, which fetches the description, verifies it and passes a different version to install.
 * There the package is downloaded, hashed and unpacked, the current build is copied to ".prev",
 * the ".pending" mark is written, and only then is the file swapped and the process ended. On the
 * next start confirmOrRollback reads the mark and either begins a trial or puts ".prev" back,
 * while confirmUpdate ends the trial. Those two files carry the state across the restart, so the
 * order in which they are made and removed matters.
 */
#include "host/update/update.h"

#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/url.h"
#include "common/utf8.h"
#include "host/signaling/http.h"
#include "host/update/fetch.h"
#include "platform/filesync.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::update {
namespace {

constexpr const char* kDefaultPackagePath = "/dl/quor-agent.zip";
constexpr const char* kPackageFile = "agent.zip";
constexpr size_t kCopyChunk = 64 * 1024;
constexpr auto kExeMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr auto kMarkMode = fs::perms::owner_read | fs::perms::owner_write;  // 0600

std::string bearer(const Config& cfg) { return "Authorization: Bearer " + cfg.Token; }

fs::path withSuffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// The last element of an entry name, whichever slash the archive's maker used.
std::string_view entryBase(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// An entry name that is absolute, names a drive, or has a ".." element.
bool unsafeEntryName(std::string_view name) {
  // An empty name passes here because it names no file: extractPackage skips an entry whose base
  // name is empty.
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  // Each pass takes one element between slashes of either kind. For "a/../b" the elements are "a"
  // (0 to 1) and ".." (2 to 4), so the name is refused; "a..b" is a single element and passes. The
  // <= lets a name that ends in a slash yield one last empty element, for which substr at size()
  // is still valid.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits one that is only
  // read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Writes one entry to dest, at most `cap` bytes; a larger entry is refused, not cut.
Result<void> extractEntry(zip_t* z, zip_uint64_t index, const fs::path& dest, int64_t cap) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  if (!in) return failf("open %s in the package: %s", dest.filename().string(), zip_strerror(z));
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::fromErrno(errno, "open", dest.string()));
  std::vector<char> buf(kCopyChunk);
  int64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return failf("read %s in the package: %s", dest.filename().string(), zip_file_strerror(in.get()));
    if (n == 0) break;
    // The bytes that really come out are counted, before they are written, so dest never grows
    // past the cap even when the size stated in the archive is too low.
    total += n;
    if (total > cap) return failf("%s in the package is larger than %d bytes", dest.filename().string(), cap);
    if (!out.write(buf.data(), n)) return fail(Error::fromErrno(errno, "write", dest.string()));
  }
  // The stream still holds buffered bytes, and a full disk may show only when they are flushed.
  // Closing first and testing afterwards catches that; the destructor would swallow it.
  out.close();
  if (!out) return fail(Error::fromErrno(errno, "write", dest.string()));
  std::error_code ec;
  fs::permissions(dest, kExeMode, ec);
  if (ec) return failf("chmod %s: %s", dest.string(), ec.message());
  return {};
}

// Streams a GET into a file while hashing it; stops after `cap` bytes.
struct FileDownload {
  std::string digest;
  long status = 0;
  bool overCap = false;
};

Result<FileDownload> downloadToFile(const StreamRequest& req, const fs::path& dest, int64_t cap) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::fromErrno(errno, "open", dest.string()));
  Sha256Stream hash;
  FileDownload d;
  int writeErrno = 0;  // set when a write failed (a full disk): the cause when the transfer stopped
  int64_t total = 0;
  auto r = httpStream(req, [&](const char* data, size_t n) {
    // Returning false stops the transfer. The test comes before the write and the hash, so with a
    // cap of 100 and 90 bytes stored, a chunk of 20 is dropped whole and overCap tells the caller
    // that the digest covers only a part.
    if (total + static_cast<int64_t>(n) > cap) {
      d.overCap = true;
      return false;
    }
    total += static_cast<int64_t>(n);
    hash.update(data, n);
    if (!out.write(data, static_cast<std::streamsize>(n))) {
      // A stream may fail without setting errno. EIO stands in then, since zero would read as "no
      // write failed" after the transfer.
      writeErrno = errno ? errno : EIO;
      return false;
    }
    return true;
  });
  // Tested before the transfer's own result, because a callback that stopped the transfer may also
  // surface as a transfer error, and that would hide the disk error behind it.
  if (writeErrno != 0) return fail(Error::fromErrno(writeErrno, "write", dest.string()));
  if (!r) return fail(r.error());
  d.status = r->status;
  out.close();
  if (!out) return fail(Error::fromErrno(errno ? errno : EIO, "write", dest.string()));
  d.digest = hash.hexDigest();
  return d;
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : scheme == "http" ? "80" : ""; }

// localhost, ::1 or a dotted IPv4 address in 127.0.0.0/8.
bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

bool tokenMayGoTo(std::string_view url, std::string_view base) {
  auto to = parseUrl(url);
  auto server = parseUrl(base);
  // Anything that does not parse, or has no host part, gets no token. A url with user information
  // is refused too, as the text before the "@" can make it look like another host.
  if (!to || !server || !to->hasAuthority || !server->hasAuthority || to->userinfo) return false;
  if (to->scheme != "https" && to->scheme != "http") return false;
  auto port = [](const Url& x) { return x.port().empty() ? defaultPort(x.scheme) : x.port(); };
  if (to->scheme != server->scheme || asciiLower(to->hostname()) != asciiLower(server->hostname()) ||
      port(*to) != port(*server)) {
    return false;
  }
  // At this point the origins match. Plain http is left only for loopback, where the token does
  // not cross a network.
  return to->scheme == "https" || loopbackHost(asciiLower(to->hostname()));
}

std::string updateBase(const Config& cfg) {
  std::string env = platform::getEnv("QUOR_TEST_UPDATE_BASE");
  if (!env.empty()) {
    while (!env.empty() && env.back() == '/') env.pop_back();
    return env;
  }
  return httpBase(cfg.Signal);
}

Result<updateInfo> fetchUpdateInfo(const Config& cfg) {
  HttpRequest req;
  req.url = updateBase(cfg) + "/dl/agent.json";
  req.headers = {bearer(cfg)};
  req.timeout = kInfoTimeout;
  req.maxBody = kMaxDescriptionBytes + 1;  // one more, to tell a description that is too long
  auto r = httpDo(req);
  if (!r) return fail(r.error());
  if (r->status != 200) return failf("status %d", r->status);
  auto u = decodeUpdateInfo(r->body);
  if (!u) return fail(u.error());
  // Both fields are needed later: the version decides whether to install and the hash is what the
  // download is compared with. An empty one ends the check here, before any package is requested.
  if (u->Version.empty() || u->SHA256.empty()) return fail("incomplete update description");
  return u;
}

Result<fs::path> extractPackage(const fs::path& zipPath, const fs::path& dir, const PackageNames& names) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(utf8Path(zipPath).c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // The text belongs to the zip_error_t, so it is copied into a string before zip_error_fini
    // releases it.
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return failf("the package is not a zip archive: %s", why);
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // A full pass over the names comes before anything is extracted, so one bad entry at the end of
  // the archive still leaves dir without a single program from it.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && unsafeEntryName(name)) return failf("the package holds an entry with an unsafe name: %q", name);
  }
  fs::path program;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    // Only the base name is kept, so "build/quor-host" lands directly in dir. Two entries with the
    // same base name share one dest, and the later one overwrites the earlier.
    std::string base(entryBase(name));
    if (base.empty() || (base != names.program && (names.console.empty() || base != names.console))) continue;
    zip_stat_t st;
    // The stated size allows an early refusal before any unpacking. It may be absent or wrong,
    // which is why extractEntry applies the same cap to the bytes it reads.
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > static_cast<zip_uint64_t>(kMaxPackageBytes)) {
      return failf("%s in the package is larger than %d bytes", base, kMaxPackageBytes);
    }
    fs::path dest = dir / base;
    if (auto r = extractEntry(z.get(), static_cast<zip_uint64_t>(i), dest, kMaxPackageBytes); !r) {
      return fail(r.error());
    }
    if (base == names.program) program = dest;
  }
  // A missing console build is no error, since install looks for that file itself, but without the
  // program there is nothing to swap in.
  if (program.empty()) return failf("%s was not in the package", names.program);
  return program;
}

Result<fs::path> downloadAgent(const Config& cfg, const updateInfo& u, const fs::path& dir,
                               const PackageNames& names, Duration stallLimit) {
  StreamRequest req;
  std::string base = updateBase(cfg);
  req.url = u.Zip.starts_with("http") ? u.Zip : base + kDefaultPackagePath;
  // The signature covers the package's bytes, not where it lives: an address elsewhere
  // is fetched without the device token.
  if (tokenMayGoTo(req.url, base)) req.headers = {bearer(cfg)};
  req.timeout = kDownloadTimeout;
  req.stallLimit = stallLimit;
  fs::path zipPath = dir / kPackageFile;
  auto d = downloadToFile(req, zipPath, kMaxPackageBytes);
  if (!d) return fail(d.error());
  // Judged before the checksum, so an error page sent with a 404 is reported by its status and not
  // as a damaged package. The archive is opened only after the digest has matched.
  if (d->status != 200) return failf("download status %d", d->status);
  // A package larger than the cap cannot be the one published: it fails the checksum.
  if (d->overCap || d->digest != asciiLower(u.SHA256)) return fail("download does not match its published checksum");
  return extractPackage(zipPath, dir, names);
}

Result<void> copyFile(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail(Error::fromErrno(errno, "open", source.string()));
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::fromErrno(errno, "open", destination.string()));
  std::vector<char> buf(kCopyChunk);
  // The last read usually comes up short and puts the stream in a failed state, yet gcount still
  // gives the bytes it delivered. They are written before the loop condition is tested again, so
  // the tail is not lost. For 100 KiB the passes write 64 and 36 KiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buf.data(), n)) return fail(Error::fromErrno(errno ? errno : EIO, "write", destination.string()));
  }
  if (in.bad()) return fail(Error::fromErrno(errno ? errno : EIO, "read", source.string()));
  out.close();
  if (!out) return fail(Error::fromErrno(errno ? errno : EIO, "write", destination.string()));
  std::error_code ec;
  fs::permissions(destination, kExeMode, ec);
  if (ec) return failf("chmod %s: %s", destination.string(), ec.message());
  // Flushed before returning because callers rename or rely on this copy next: a rename that
  // reached the disk ahead of the data could leave an incomplete program after a power cut.
  return syncFile(destination);
}

SwapHook swapHookFromEnv() {
  std::string stopAt = platform::getEnv("QUOR_TEST_SWAP_STOP");
  if (stopAt.empty()) return {};
  // The step name is captured by value, as the hook outlives this function. _Exit runs no
  // destructors or exit handlers, so the files stay exactly as they were after that step.
  return [stopAt](std::string_view step) {
    if (step != stopAt) return;
    logPrintf("update: stopping after the swap step %q (test)", step);
    std::_Exit(kSwapStopStatus);
  };
}

Result<void> replaceExe(const fs::path& program, const fs::path& newFile, const SwapHook& after) {
  auto step = [&after](std::string_view name) {
    if (after) after(name);
  };
  // Without this test the rename further down would succeed on a missing path and create a program
  // where none was.
  if (!fileExists(program)) return failf("move the running build aside: %s is not there", program.string());
  // The new build is complete on disk before any name changes.
  fs::path staged = withSuffix(program, ".new");
  (void)removeFile(staged);
  if (auto r = copyFile(newFile, staged); !r) {
    (void)removeFile(staged);
    return failf("install the new build: %w", r.error());
  }
  step(kStepStaged);
  // One rename puts it in place where the system lets a running program's name be replaced.
  if (renameFile(staged, program)) {
    step(kStepSwapped);
    return {};
  }
  // Windows keeps the name of a running program: it is moved aside first.
  fs::path old = withSuffix(program, ".old");
  (void)removeFile(old);
  // The program's path is empty from this rename until the next one. If this one fails, the
  // running build still has its name and only the staged copy has to go.
  if (auto r = renameFile(program, old); !r) {
    (void)removeFile(staged);
    return failf("move the running build aside: %w", r.error());
  }
  step(kStepMovedAside);
  // If the second rename fails, the old build gets its name back first, then the staged copy is
  // deleted. On success ".old" is left behind, and the next swap that takes this path removes it
  // before reusing the name.
  if (auto r = renameFile(staged, program); !r) {
    (void)renameFile(old, program);
    (void)removeFile(staged);
    return failf("install the new build: %w", r.error());
  }
  step(kStepSwapped);
  return {};
}

fs::path pendingPath(const fs::path& program) { return withSuffix(program, ".pending"); }

PendingMark readPending(const fs::path& program) {
  PendingMark m;
  auto bytes = readFile(pendingPath(program));
  if (!bytes) return m;
  // Set as soon as the file can be read, before it is parsed. A damaged mark therefore counts as
  // present with an empty version, which confirmOrRollback treats as a fresh install.
  m.present = true;
  auto j = parseJson(*bytes);
  if (!j || !j->is_object()) return m;
  if (auto it = j->find("stage"); it != j->end() && it->is_string()) m.stage = it->get<std::string>();
  if (auto it = j->find("version"); it != j->end() && it->is_string()) m.version = it->get<std::string>();
  if (auto it = j->find("at"); it != j->end() && it->is_number_integer()) m.at = it->get<int64_t>();
  return m;
}

Result<void> writePending(const fs::path& program, std::string_view stage, std::string_view version) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json j = {{"stage", stage}, {"version", version}, {"at", now}};
  return writeFileReplace(pendingPath(program), jsonCompact(j), 0600);
}

// Takes two starts to reach a roll-back. The first finds stage "installed" and rewrites the mark
// as "trial"; if the build connects, confirmUpdate deletes the mark. A second start that still
// finds "trial" for the same version means the first never connected, so ".prev" goes back.
bool confirmOrRollback(const fs::path& program, std::string_view running, const SwapHook& after) {
  PendingMark m = readPending(program);
  if (!m.present) return false;
  if (m.version.empty()) m.stage = "installed";
  // A mark for some other version says nothing about the build now running, so that build gets a
  // trial of its own instead of being rolled back.
  if (m.version != running || m.stage == "installed") {
    if (auto r = writePending(program, "trial", running); !r) logPrintf("update: %v", r.error());
    logPrintf("update: first start of %s; it has until it connects to prove itself", running);
    return false;
  }
  fs::path prev = withSuffix(program, ".prev");
  // With no copy to return to, the mark is dropped and the build carries on; otherwise every later
  // start would end up here again.
  if (!fileExists(prev)) {
    logPrintf("update: %s did not connect last time, but there is nothing to roll back to", running);
    (void)removeFile(pendingPath(program));
    return false;
  }
  logPrintf("update: %s started before and never reached the signal server; rolling back", running);
  // The mark goes whether or not the swap worked. Left in place, it would make a failed roll-back
  // repeat at every start.
  auto r = replaceExe(program, prev, after);
  (void)removeFile(pendingPath(program));
  if (!r) {
    logPrintf("update: rollback failed: %v", r.error());
    return false;
  }
  return true;
}

// The mark is deleted before ".prev". A stop between the two leaves just a spare copy, which the
// next install removes, whereas the reverse order could leave a trial with nothing to go back to.
void confirmUpdate(const fs::path& program) {
  PendingMark m = readPending(program);
  if (!m.present) return;
  logPrintf("update: %s connected; keeping it", m.version);
  (void)removeFile(pendingPath(program));
  (void)removeFile(withSuffix(program, ".prev"));
}

Duration retryDelay(int failures) {
  Duration d = kRetryFirst;
  // Gives 45, 90, 180, 360 and 720 s for 0 to 4 earlier failures; a fifth makes 1440 s, cut to
  // 1200. The loop ends once the maximum is reached, so a large count cannot overflow the
  // duration.
  for (int i = 0; i < failures && d < kRetryMax; ++i) d *= 2;
  return std::min(d, kRetryMax);
}

namespace {

// One slot for the whole process, shared by requestUpdateCheck on any thread and the update task.
// As a function-local static it is built on first use, whichever side comes first.
Slot<bool>& checkNow() {
  static Slot<bool> slot;
  return slot;
}

// A temporary directory with the prefix, removed when it goes.
class TempDir {
 public:
  static Result<TempDir> make(std::string_view prefix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = fs::temp_directory_path() / gofmt("%s%08x", prefix, rd());
      std::error_code ec;
      // create_directory returns false without an error when the name already exists, and then
      // another random name is tried. A real error ends the search at once.
      if (fs::create_directory(p, ec)) {
        fs::permissions(p, fs::perms::owner_all, ec);
        TempDir t;
        t.path_ = p;
        return t;
      }
      if (ec) return failf("make a temporary directory: %s", ec.message());
    }
    return fail("make a temporary directory: every name is taken");
  }
  TempDir() = default;
  // The source is left with an empty path, so its destructor deletes nothing and the directory has
  // a single owner.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() { remove(); }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

void requestUpdateCheck() { (void)checkNow().offer(true); }

bool Updater::refusedBefore(const updateInfo& u) {
  // Remembers just the latest refusal, so a bad release that stays on the server is logged and
  // reported once and not at every check. A change in version, hash or signature makes it a new
  // case.
  std::string key = u.Version + "|" + u.SHA256 + "|" + u.Sig;
  if (key == lastRefused_) return true;
  lastRefused_ = key;
  return false;
}

std::optional<Duration> Updater::checkOnce() {
  if (deps_.busy()) return std::nullopt;
  auto fetched = deps_.fetchInfo(cfg_);
  if (!fetched) return std::nullopt;
  updateInfo u = std::move(*fetched);
  // Versions are compared for equality, not order: any version other than the running one goes on
  // to install once it is verified.
  bool sameVersion = u.Version == deps_.running;
  if (u.Version.empty() || (sameVersion && !u.FFmpeg && u.FFmpegs.empty())) return std::nullopt;
  const std::vector<PublicKey>& keys = deps_.keys ? *deps_.keys : releaseKeys();
  // Nothing from the description is acted on until both the release and its list have passed;
  // trustReleaseExes and the download come after this point.
  std::optional<Error> bad = verifyRelease(u, keys);
  if (!bad) bad = verifyReleaseList(u, keys);
  if (bad) {
    if (!refusedBefore(u)) {
      logPrintf("update: REFUSED %s: %v", u.Version, *bad);
      std::string text = gofmt("refused release %s: %v\n", u.Version, *bad);
      // The report runs on its own thread so that a slow one does not hold up the update task. It
      // owns copies of the callback, config and text, because it may outlive this Updater.
      detachedThread("update report", [report = deps_.report, cfg = cfg_, text] { report(cfg, "update", text); });
    }
    return std::nullopt;
  }
  trustReleaseExes(u, keys);
  if (sameVersion) {
    std::vector<ffmpegRelease> list = u.FFmpegs;
    // The list takes precedence, and the single entry is used only when the list is empty. A true
    // result means the agent has to restart to use the adopted build.
    if (list.empty() && u.FFmpeg) list.push_back(*u.FFmpeg);
    if (deps_.adoptFFmpeg(cfg_, deps_.configPath, list, deps_.busy)) deps_.exitProcess(0);
    return std::nullopt;
  }
  return install(u);
}

std::optional<Duration> Updater::install(const updateInfo& u) {
  logPrintf("update: %s is available (running %s), signed by the owner", u.Version, deps_.running);
  auto dir = TempDir::make("quor-upd-");
  if (!dir) {
    logPrintf("update: %v", dir.error());
    return std::nullopt;
  }
  PackageNames names = platformPackageNames();
  auto exe = downloadAgent(cfg_, u, dir->path(), names, deps_.stallLimit);
  if (!exe) {
    // The count is read before it is raised, so the first failure waits 45 s and the second 90 s.
    // Only a download failure returns a delay; the other failures wait for the regular tick.
    Duration delay = retryDelay(failures_++);
    logPrintf("update: %v; looking again in %s", exe.error(), formatDuration(delay));
    return delay;
  }
  failures_ = 0;
  // Asked again because the download can take minutes and the agent may have become busy
  // meanwhile. The package is dropped and a later check fetches it anew.
  if (deps_.busy()) return std::nullopt;
  const fs::path& p = deps_.program;
  fs::path prev = withSuffix(p, ".prev");
  (void)removeFile(prev);
  if (auto r = copyFile(p, prev); !r) {
    logPrintf("update: cannot keep a copy of the current build, not updating: %v", r.error());
    return std::nullopt;
  }
  // Without the mark the new build would get no trial: no mark, no swap.
  if (auto r = writePending(p, "installed", u.Version); !r) {
    logPrintf("update: cannot write the pending mark, not updating: %v", r.error());
    (void)removeFile(prev);
    return std::nullopt;
  }
  // If the swap fails, the mark must go as well, or the next start would put the unchanged build
  // on trial.
  if (auto r = replaceExe(p, *exe, deps_.afterSwapStep); !r) {
    logPrintf("update: %v", r.error());
    (void)removeFile(pendingPath(p));
    return std::nullopt;
  }
  // The console build is an extra: a failure is logged, but the main program is already in place
  // and the restart goes ahead.
  if (!names.console.empty() && fileExists(dir->path() / names.console)) {
    if (auto r = copyFile(dir->path() / names.console, p.parent_path() / names.console); !r) {
      logPrintf("update: could not refresh the console build: %v", r.error());
    }
  }
  // Removed by hand because ending the process does not unwind this frame, so the destructor would
  // not run.
  dir->remove();
  logPrintf("update: installed %s, restarting", u.Version);
  deps_.exitProcess(0);
  return std::nullopt;
}

void runUpdater(const Config& cfg, UpdaterDeps deps, const Signal& quit) {
  // An unset option counts as on; only an explicit false switches updates off.
  if (cfg.AutoUpdate && !*cfg.AutoUpdate) {
    logLine("update: switched off in the config");
    return;
  }
  if (deps.program.empty()) {
    auto self = platform::ownExecutable();
    if (!self) {
      logPrintf("update: cannot find my own path: %v", self.error());
      return;
    }
    deps.program = *self;
  }
  // Kept in a local because deps is moved into the Updater below, while the loop still needs the
  // interval.
  Duration every = deps.every;
  Deadline oneShot = deadlineIn(deps.firstCheck);
  Deadline nextTick = deadlineIn(every);
  Updater updater(cfg, std::move(deps));
  for (;;) {
    std::optional<bool> asked;
    // Sleeps until the nearer timer, the quit signal or a request. Quit is listed first and gives
    // 0, a request gives 1, and anything else is taken as a timeout and sorted out by the clock.
    int got = select(std::min(oneShot, nextTick), {onClosed(quit), onRecv(checkNow(), asked)});
    if (got == 0) return;
    auto now = SteadyClock::now();
    if (got == 1) {
      logLine("update: asked to check now");
    } else if (now >= nextTick) {
      // Counted from now and not from the missed deadline, so ticks that passed during a long
      // check are not made up in a burst. If the one-shot timer is due as well, the next pass
      // handles it.
      nextTick = deadlineIn(every);
    } else if (now >= oneShot) {
      oneShot = kNoDeadline;
    } else {
      continue;
    }
    // Only a failed download arms the one-shot timer again, for example 45 s from now. The regular
    // tick keeps running beside it, and whichever is due first makes the next attempt.
    if (auto delay = updater.checkOnce()) oneShot = deadlineIn(*delay);
  }
}

}  // namespace quor::update
