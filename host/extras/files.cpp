#include "host/extras/files.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace quor::extras {
namespace {

constexpr char kOutside[] = "path is outside the shared folders";
constexpr char kNotAFile[] = "that is not a regular file";

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (utf8Decode(s.substr(i), len) == kUtf8Invalid) return false;
    i += len;
  }
  return true;
}

// A usable shared folder: an existing folder, as its final path.
std::optional<std::string> resolveDir(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string abs = platform::absoluteClean(path);
  auto info = platform::fileInfo(abs);
  if (!info || !info->dir) return std::nullopt;
  auto real = platform::finalPath(abs);
  if (!real) return std::nullopt;
  return platform::absoluteClean(*real);
}

}  // namespace

Json toJson(const fileEntry& e) { return Json{{"d", e.d}, {"m", e.m}, {"n", e.n}, {"s", e.s}}; }

// One upload in progress. `mu` is held around every use of the file, so the file is
// never written after it was closed and deleted.
struct FileService::putJob {
  std::mutex mu;
  platform::OpenFile f;
  std::string path;
  int64_t size = 0;
  int64_t written = 0;
  uint32_t nextSeq = 0;
  bool ended = false;  // closed: finished or aborted

  // Closes and deletes the partial file (once).
  void discard() {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    (void)f.close();
    (void)platform::deleteFile(path);
  }
};

template <class F>
auto FileService::run(F&& f) -> decltype(f()) {
  if (!as_) return f();
  std::optional<decltype(f())> out;
  as_([&] { out.emplace(f()); });
  return std::move(*out);
}

Result<std::shared_ptr<FileService>> FileService::NewFileServiceAs(const std::vector<std::string>& roots,
                                                                   const std::string& incoming, int64_t maxPut,
                                                                   fileRunner as) {
  std::shared_ptr<FileService> s(new FileService());
  s->incoming_ = incoming;
  s->maxPut_ = maxPut <= 0 ? kDefaultMaxPut : maxPut;
  s->as_ = std::move(as);
  auto made = s->run([&] { return s->init(roots); });
  if (!made) return fail(made.error());
  return s;
}

FileService::~FileService() { abortAll(); }

Result<void> FileService::init(const std::vector<std::string>& roots) {
  if (auto made = platform::makeFolders(incoming_); !made) return fail(gofmt("incoming dir: %w", made.error()));
  std::vector<std::string> candidates{incoming_};
  candidates.insert(candidates.end(), roots.begin(), roots.end());
  for (const auto& c : candidates) {
    auto dir = resolveDir(c);
    if (!dir) continue;
    bool seen = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) { return pathWithin(r, *dir) && pathWithin(*dir, r); });
    if (!seen) roots_.push_back(*dir);
  }
  if (roots_.empty()) return fail("no usable shared folders");
  return {};
}

bool FileService::contains(std::string_view finalPath) const {
  return std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) { return pathWithin(r, finalPath); });
}

Result<std::string> FileService::resolve(const std::string& path) const {
  // A NUL would cut the path short where the system reads it: such a path names nothing.
  if (path.empty() || path.find('\0') != std::string::npos) return fail(kOutside);
  // Nothing outside the shares is opened, not even to learn where it leads: opening a
  // network path makes the PC connect to that host and offer its user's credentials.
  std::string named = platform::absoluteClean(path);
  if (!contains(named)) return fail(kOutside);
  auto real = platform::finalPath(named);
  if (!real) return fail(kOutside);
  std::string clean = platform::absoluteClean(*real);
  if (!contains(clean)) return fail(kOutside);
  return clean;
}

size_t FileService::uploadsInProgress() const {
  std::lock_guard lk(mu_);
  return puts_.size();
}

// ---- Listing ----

Result<Listing> FileService::Ls(const std::string& path) { return run([&] { return ls(path); }); }

Result<Listing> FileService::lsRoots() {
  Listing out;
  for (const auto& r : roots_) {
    auto info = platform::fileInfo(r);
    out.entries.push_back(fileEntry{r, true, 0, info ? info->modified : 0});
  }
  return out;
}

Result<Listing> FileService::ls(const std::string& path) {
  if (path.empty()) return lsRoots();
  auto real = resolve(path);
  if (!real) return fail(real.error());
  // The folder is opened without following a last-moment link, and checked where it is.
  auto dir = platform::OpenFolder::open(*real);
  if (!dir) return fail(dir.error());
  auto where = dir->finalPath();
  if (!where || !contains(platform::absoluteClean(*where))) return fail(kOutside);
  auto names = dir->names();
  if (!names) return fail(names.error());
  Listing out;
  out.path = *real;
  for (const auto& name : *names) {
    if (out.entries.size() >= kMaxListEntries) break;
    if (!validUtf8(name)) continue;  // no phone could name it back
    auto info = dir->entryInfo(name);
    if (!info || info->link) continue;
    out.entries.push_back(fileEntry{name, info->dir, info->dir ? 0 : info->size, info->modified});
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.d != b.d) return a.d;
    return asciiLower(a.n) < asciiLower(b.n);
  });
  std::string parent = parentOf(*real);
  out.parent = parent == *real || !contains(parent) ? "" : parent;
  return out;
}

// ---- Downloads ----

Result<Download> FileService::Open(const std::string& path) { return run([&] { return open(path); }); }

Result<Download> FileService::open(const std::string& path) {
  auto real = resolve(path);
  if (!real) return fail(real.error());
  auto info = platform::fileInfo(*real);
  if (!info) return fail(info.error());
  if (info->dir) return fail("that is a folder");
  // A named pipe would hold the download for ever, a device would never end.
  if (!info->regular) return fail(kNotAFile);
  auto f = platform::OpenFile::openRead(*real);
  if (!f) return fail(f.error());
  // Where the handle really points: a path changed between the check and the open is
  // caught here.
  auto where = f->finalPath();
  if (!where || !contains(platform::absoluteClean(*where))) return fail(kOutside);
  auto now = f->info();
  if (!now) return fail(now.error());
  if (now->dir) return fail("that is a folder");
  if (!now->regular) return fail(kNotAFile);
  return Download{std::move(*f), now->size, baseName(*real)};
}

// ---- Uploads ----

Result<std::string> FileService::StartPut(int64_t id, const std::string& name, int64_t size) {
  return run([&] { return startPut(id, name, size); });
}
Result<void> FileService::WritePut(int64_t id, uint32_t n, std::span<const uint8_t> data) {
  return run([&] { return writePut(id, n, data); });
}
Result<Saved> FileService::FinishPut(int64_t id) { return run([&] { return finishPut(id); }); }
void FileService::AbortPut(int64_t id) {
  run([&] {
    abortPut(id);
    return 0;
  });
}
void FileService::AbortAll() {
  run([&] {
    abortAll();
    return 0;
  });
}

Result<std::string> FileService::startPut(int64_t id, const std::string& name, int64_t size) {
  if (size < 0 || size > maxPut_) return fail(gofmt("file too large (limit %d MB)", maxPut_ / kMiB));
  auto safe = safeName(name);
  if (!safe) return fail(safe.error());
  std::lock_guard lk(mu_);
  if (puts_.size() >= kMaxUploadsAtOnce) return fail("too many uploads at once");
  if (puts_.contains(id)) return fail("upload id already in use");
  std::string path = uniquePath(roots_.front(), *safe);
  auto f = platform::OpenFile::createNew(path);
  if (!f) return fail(f.error());
  // The incoming folder was resolved when the session began; a link put in its place (or
  // above it) since then would have taken the new file outside every share.
  auto where = f->finalPath();
  if (!where || !contains(platform::absoluteClean(*where))) {
    (void)f->close();
    (void)platform::deleteFile(where ? *where : path);
    return fail(kOutside);
  }
  auto job = std::make_shared<putJob>();
  job->f = std::move(*f);
  job->path = path;
  job->size = size;
  puts_[id] = job;
  return path;
}

void FileService::forget(int64_t id, const std::shared_ptr<putJob>& job) {
  std::lock_guard lk(mu_);
  auto it = puts_.find(id);
  if (it != puts_.end() && it->second == job) puts_.erase(it);
}

Result<void> FileService::writePut(int64_t id, uint32_t n, std::span<const uint8_t> data) {
  std::shared_ptr<putJob> job;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(id);
    if (it != puts_.end()) job = it->second;
  }
  if (!job) return fail("no such upload");
  std::unique_lock jl(job->mu);
  if (job->ended) return fail("no such upload");  // cancelled meanwhile
  auto abort = [&](Error e) -> Result<void> {
    jl.unlock();
    forget(id, job);
    job->discard();
    return fail(std::move(e));
  };
  if (n != job->nextSeq) return abort(Error(gofmt("chunk out of order (want %d, got %d)", job->nextSeq, n)));
  if (static_cast<int64_t>(data.size()) > job->size - job->written) return abort(Error("more data than declared"));
  if (auto w = job->f.writeAll(data); !w) return abort(w.error());
  ++job->nextSeq;
  job->written += static_cast<int64_t>(data.size());
  return {};
}

Result<Saved> FileService::finishPut(int64_t id) {
  std::shared_ptr<putJob> job;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(id);
    if (it == puts_.end()) return fail("no such upload");
    job = it->second;
    puts_.erase(it);
  }
  std::unique_lock jl(job->mu);
  if (job->ended) return fail("no such upload");
  job->ended = true;
  auto closed = job->f.close();
  if (job->written != job->size) {
    (void)platform::deleteFile(job->path);
    return fail(gofmt("incomplete: %d of %d bytes", job->written, job->size));
  }
  if (!closed) {
    // The system could not keep what was written: no half-saved file stays behind.
    (void)platform::deleteFile(job->path);
    return fail(closed.error());
  }
  return Saved{job->path, job->written};
}

void FileService::abortPut(int64_t id) {
  std::shared_ptr<putJob> job;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(id);
    if (it == puts_.end()) return;
    job = it->second;
    puts_.erase(it);
  }
  job->discard();
}

void FileService::abortAll() {
  std::map<int64_t, std::shared_ptr<putJob>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(puts_);
  }
  for (auto& [id, job] : all) job->discard();
}

// ---- Start ----

std::shared_ptr<FileService> startFiles(const std::vector<std::string>& shareRoots, const std::string& incoming,
                                        int64_t maxUploadMB, bool systemMode) {
  auto runner = filesAsUser(systemMode);
  if (!runner) {
    logPrintf("files: %v (file transfer disabled)", runner.error());
    return nullptr;
  }
  // A limit too large to count in bytes is no limit short of the largest.
  int64_t maxPut = maxUploadMB > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max()
                                                                             : maxUploadMB * kMiB;
  auto svc = FileService::NewFileServiceAs(shareRoots, incoming, maxPut, runner->value_or(fileRunner()));
  if (!svc) {
    logPrintf("files: %v (file transfer disabled)", svc.error());
    return nullptr;
  }
  logPrintf("files: sharing %v, uploads land in %s", (*svc)->roots(), incoming);
  return *svc;
}

}  // namespace quor::extras
