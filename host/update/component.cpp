/*
 * Gets ffmpeg.exe out of a release's zip archive and into a folder, checked against the checksums
 * in the release entry. fetchFFmpegBest first tries fetchFFmpegExe, which reads only the archive's
 * directory and the one entry through HTTP range requests, and falls back to fetchFFmpeg, which
 * downloads the whole archive into memory. On the short way, rangeReaderAt supplies cached blocks
 * to readZipDirectory and zipDataOffset, and ExeSink then unpacks and hashes the entry as it
 * arrives. The archive's directory is used to find the bytes, but the size and SHA-256 in the
 * release entry decide whether they are accepted.
 */
#include "host/update/component.h"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/url.h"
#include "common/utf8.h"
#include "host/update/fetch.h"
#include "platform/fs.h"

namespace quor::update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kExeName = "ffmpeg.exe";
constexpr auto kExeMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr size_t kCopyChunk = 64 * 1024;
// Zip signatures as little-endian numbers, followed by the sizes of the fixed part of each record.
// Variable-length fields come after the fixed part.
constexpr uint32_t kEndOfDirSig = 0x06054b50;
constexpr uint32_t kDirEntrySig = 0x02014b50;
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr size_t kEndOfDirBytes = 22;
constexpr size_t kMaxCommentBytes = 65535;
constexpr size_t kDirEntryBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
// One directory entry: the fixed part, then a name, an extra field and a comment of at most
// 65535 bytes each.
constexpr uint64_t kMaxDirEntryBytes = kDirEntryBytes + 3 * 65535;

// The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would otherwise spread
// ones into the high bits. The bytes 50 4b give 0x4b50. The caller must make sure both bytes
// exist.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }

const Error kNotInDownload(const ffmpegRelease& e) { return Error(gofmt("%s is not in the ffmpeg download", e.Exe)); }

// A fresh file name from a pattern with one "*" (as the system's temporary files are named).
fs::path freshName(const fs::path& dir, std::string_view pattern) {
  // The generator is shared by all callers, hence the lock. The pattern must contain a "*",
  // because replace throws without one.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  for (;;) {
    std::string name(pattern);
    name.replace(name.find('*'), 1, std::to_string(rng() % 1000000000));
    fs::path p = dir / name;
    if (!fs::exists(p)) return p;
  }
}

// Removes a file when it goes, unless kept.
struct RemoveOnExit {
  fs::path path;
  // Set once the file is complete, or has been renamed away; until then every early return removes
  // it.
  bool keep = false;
  ~RemoveOnExit() {
    if (!keep && !path.empty()) (void)removeFile(path);
  }
};

}  // namespace

// For version 7.1 and a checksum starting ABCDEF0123456789 the id is "7.1-abcdef012345". Lowering
// the case keeps one build from getting two ids.
std::string buildID(const ffmpegRelease& e) { return e.Version + "-" + asciiLower(e.SHA256).substr(0, 12); }

// Plain http is accepted only for this machine itself, by either of the two names listed; https
// needs just a host.
bool componentURLOK(std::string_view url) {
  auto u = parseUrl(url);
  if (!u) return false;
  if (u->scheme == "https") return !u->host.empty();
  if (u->scheme == "http") return u->hostname() == "127.0.0.1" || u->hostname() == "localhost";
  return false;
}

bool inMaintenanceWindow(std::chrono::system_clock::time_point t,
                         const std::function<std::string(const std::string&)>& getEnv) {
  if (getEnv("QUOR_TEST_MAINT_ALWAYS") == "1") return true;
  std::tm local = localTime(std::chrono::system_clock::to_time_t(t));
  // The window spans midnight, so the two halves are joined with "or": 22:00 and 09:59 local time
  // are inside, 10:00 is not.
  return local.tm_hour >= 22 || local.tm_hour < 10;
}

// Asks for the first byte only and reads the full size from the Content-Range answer: "bytes
// 0-0/12345" gives 12345.
Result<int64_t> remoteSize(const std::string& url, Duration timeout) {
  StreamRequest req;
  req.url = url;
  req.headers = {"Range: bytes=0-0"};
  req.timeout = timeout;
  std::string body;
  auto r = httpStream(req, [&](const char* d, size_t n) {
    body.append(d, std::min<size_t>(n, 16));
    // Stops the transfer when a server ignores the range and starts to send the whole file.
    return body.size() <= 16;
  });
  if (!r) return fail(r.error());
  if (r->status == 200) return fail("the server does not serve parts of the file");
  if (r->status != 206) return failf("status %d", r->status);
  auto slash = r->contentRange.rfind('/');
  if (slash == std::string::npos) return fail("the answer gives no size");
  std::string total = r->contentRange.substr(slash + 1);
  int64_t n = 0;
  // At most 18 digits, so that the sum below cannot overflow an int64_t. An unknown size, sent as
  // "*", fails the digit test.
  bool digits = !total.empty() && total.size() <= 18;
  for (char c : total) {
    if (c < '0' || c > '9') digits = false;
    else n = n * 10 + (c - '0');
  }
  if (!digits || n <= 0) return failf("the answer gives a size that is not one: %q", total);
  return n;
}

Result<std::unique_ptr<rangeReaderAt>> rangeReaderAt::open(std::string url, Duration timeout) {
  auto size = remoteSize(url, timeout);
  if (!size) return fail(size.error());
  return std::unique_ptr<rangeReaderAt>(new rangeReaderAt(std::move(url), *size, timeout));
}

// Returns block k, from the cache if it is there. k must lie within the file, which readAt
// ensures. The lock is not held during the request, so two threads may fetch the same block at
// once; each stores its own copy.
Result<std::string> rangeReaderAt::block(int64_t k) {
  {
    std::lock_guard lk(mu_);
    if (auto it = blocks_.find(k); it != blocks_.end()) return it->second;
  }
  int64_t first = k * kRangeBlockBytes;
  // The last block may be short. With blocks of 100 bytes and a file of 250, block 2 covers bytes
  // 200 to 249, so 50 are wanted.
  int64_t last = std::min(first + kRangeBlockBytes, size_) - 1;
  int64_t want = last - first + 1;
  StreamRequest req;
  req.url = url_;
  req.headers = {gofmt("Range: bytes=%d-%d", first, last)};
  req.timeout = timeout_;
  std::string got;
  auto r = httpStream(req, [&](const char* d, size_t n) {
    // One byte more than a block is let in, so an answer that is too long shows up in the size
    // check below without being collected whole.
    size_t room = static_cast<size_t>(kRangeBlockBytes + 1) - got.size();
    got.append(d, std::min(n, room));
    return n <= room;
  });
  if (!r) return fail(r.error());
  if (r->status == 200) return fail("the server does not serve parts of the file");
  if (r->status != 206) return failf("status %d", r->status);
  if (static_cast<int64_t>(got.size()) != want) {
    return failf("a part came back the wrong size (%d of %d bytes)", got.size(), want);
  }
  // Only a complete block reaches the cache; after a failure the next call asks the server again.
  std::lock_guard lk(mu_);
  blocks_[k] = got;
  return got;
}

// Works like a file read: it returns fewer bytes at the end of the file and an empty string, not
// an error, beyond it. Callers that need an exact length must check for it.
Result<std::string> rangeReaderAt::readAt(int64_t off, size_t n) {
  std::string out;
  if (off < 0 || off >= size_) return out;
  int64_t end = std::min<int64_t>(off + static_cast<int64_t>(n), size_);
  for (int64_t at = off; at < end;) {
    int64_t k = at / kRangeBlockBytes;
    auto b = block(k);
    if (!b) return fail(b.error());
    int64_t inBlock = at - k * kRangeBlockBytes;
    // A read across a block border is put together piece by piece. With blocks of 100 bytes, 20
    // bytes from offset 90 are 10 from block 0 and 10 from block 1.
    int64_t take = std::min<int64_t>(end - at, static_cast<int64_t>(b->size()) - inBlock);
    out.append(*b, static_cast<size_t>(inBlock), static_cast<size_t>(take));
    at += take;
  }
  return out;
}

// Finds the end record, reads the directory it points to and walks its entries. readAt may return
// less than asked for, so each result's size is checked before it is parsed.
Result<std::vector<zipEntryInfo>> readZipDirectory(
    int64_t size, const std::function<Result<std::string>(int64_t off, size_t n)>& readAt) {
  const Error bad("the archive's directory cannot be read");
  if (size < static_cast<int64_t>(kEndOfDirBytes)) return fail(bad);
  // The end record is followed by a comment of up to 65535 bytes, so it must begin within the last
  // 65557 bytes.
  int64_t tailStart = std::max<int64_t>(0, size - static_cast<int64_t>(kEndOfDirBytes + kMaxCommentBytes));
  auto tail = readAt(tailStart, static_cast<size_t>(size - tailStart));
  if (!tail) return fail(tail.error());
  if (tail->size() < kEndOfDirBytes) return fail(bad);
  size_t eocd = std::string::npos;
  // Searches backwards, starting at the last place where a whole record still fits. For a tail of
  // exactly 22 bytes only position 0 is tried.
  for (size_t i = tail->size() - kEndOfDirBytes + 1; i-- > 0;) {
    if (le32(*tail, i) == kEndOfDirSig) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return fail(bad);
  uint16_t count = le16(*tail, eocd + 10);
  uint32_t dirSize = le32(*tail, eocd + 12);
  uint32_t dirOffset = le32(*tail, eocd + 16);
  // These values mark a field whose real content is in the 64-bit records, which are not read
  // here.
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) return fail(bad);
  if (static_cast<int64_t>(dirOffset) + dirSize > size) return fail(bad);
  // A directory larger than any the entry count allows is not fetched at all.
  if (dirSize > kMaxZipDirectoryBytes || dirSize > static_cast<uint64_t>(count) * kMaxDirEntryBytes) {
    return failf("the archive's directory is larger than an archive of %d entries has (%d bytes)", count, dirSize);
  }
  auto dir = readAt(dirOffset, dirSize);
  if (!dir) return fail(dir.error());
  if (dir->size() != dirSize) return fail(bad);
  std::vector<zipEntryInfo> entries;
  size_t at = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // The fixed part must fit before its fields are read; the variable part is checked through
    // next, before the name is copied.
    if (at + kDirEntryBytes > dir->size() || le32(*dir, at) != kDirEntrySig) return fail(bad);
    zipEntryInfo e;
    e.method = le16(*dir, at + 10);
    e.crc32 = le32(*dir, at + 16);
    e.compressedSize = le32(*dir, at + 20);
    e.size = le32(*dir, at + 24);
    size_t nameLen = le16(*dir, at + 28), extraLen = le16(*dir, at + 30), commentLen = le16(*dir, at + 32);
    e.localHeaderOffset = le32(*dir, at + 42);
    size_t next = at + kDirEntryBytes + nameLen + extraLen + commentLen;
    if (next > dir->size()) return fail(bad);
    e.name = dir->substr(at + kDirEntryBytes, nameLen);
    // Sizes and offsets that need the 64-bit extension are beyond what is fetched here.
    if (e.compressedSize == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.localHeaderOffset == 0xFFFFFFFF) {
      // The negative size makes fetchFFmpegExe refuse this entry, while the other entries stay
      // usable.
      e.compressedSize = e.size = -1;
    }
    entries.push_back(std::move(e));
    at = next;
  }
  return entries;
}

// The name and extra lengths are taken from the local header, because its extra field may differ
// in length from the directory's. A header at 1000 with a name of 10 and an extra field of 28 puts
// the data at 1000 + 30 + 10 + 28 = 1068.
Result<int64_t> zipDataOffset(const zipEntryInfo& e,
                              const std::function<Result<std::string>(int64_t off, size_t n)>& readAt) {
  auto h = readAt(e.localHeaderOffset, kLocalHeaderBytes);
  if (!h) return fail(h.error());
  if (h->size() != kLocalHeaderBytes || le32(*h, 0) != kLocalHeaderSig) {
    return fail("the archive's entry header cannot be read");
  }
  return e.localHeaderOffset + static_cast<int64_t>(kLocalHeaderBytes) + le16(*h, 26) + le16(*h, 28);
}

Result<fs::path> fetchFFmpeg(const ffmpegRelease& e, const fs::path& dir) {
  StreamRequest req;
  req.url = e.URL;
  req.timeout = kFFmpegFetchTimeout;
  // The archive stays in memory: what is taken out of it is the very bytes that were hashed,
  // never a file that another account could change between the check and the use.
  std::string archive;
  Sha256Stream hash;
  bool overCap = false;
  auto r = httpStream(req, [&](const char* d, size_t n) {
    if (static_cast<int64_t>(archive.size() + n) > kMaxFFmpegArchiveBytes) {
      overCap = true;
      return false;
    }
    hash.update(d, n);
    archive.append(d, n);
    return true;
  });
  // Going over the cap also ends the transfer early, so that case is left to the checksum branch.
  // The status is checked before the hash, so an error page is reported by its status and not as a
  // wrong checksum.
  if (!r && !overCap) return fail(r.error());
  if (r && r->status != 200) return failf("ffmpeg download status %d", r->status);
  if (overCap || hash.hexDigest() != asciiLower(e.SHA256)) {
    return fail("the ffmpeg download does not match its signed checksum");
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 means libzip does not take ownership of the buffer: archive must stay alive and
  // unchanged as long as z is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  zip_t* opened = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  if (!opened) {
    int err = zip_error_code_zip(&zerr);
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    if (src) zip_source_free(src);
    zip_error_fini(&zerr);
    return failf("the ffmpeg download is not a zip archive (libzip error %d)", err);
  }
  zip_error_fini(&zerr);
  // Discarding closes the archive without trying to write anything back. The entry opened below is
  // declared later and is therefore closed first.
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(opened, zip_discard);
  zip_int64_t idx = zip_name_locate(z.get(), e.Exe.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return fail(kNotInDownload(e));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("create %s: %s", dir.string(), ec.message());
  fs::path dest = dir / kExeName;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(idx), 0),
                                                        zip_fclose);
  if (!in) return failf("open %s in the ffmpeg download: %s", e.Exe, zip_strerror(z.get()));
  // Declared before the stream, so on an early return the stream is closed first and the file
  // removed afterwards.
  RemoveOnExit partial{dest};
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::fromErrno(errno, "open", dest.string()));
  std::vector<char> buf(kCopyChunk);
  int64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return failf("read %s in the ffmpeg download: %s", e.Exe, zip_file_strerror(in.get()));
    if (n == 0) break;
    written += n;
    // The cap on the download does not limit what it unpacks to, so the output is counted
    // separately.
    if (written > kMaxFFmpegArchiveBytes) return failf("%s in the ffmpeg download is larger than %d bytes", e.Exe, kMaxFFmpegArchiveBytes);
    if (!out.write(buf.data(), n)) return fail(Error::fromErrno(errno ? errno : EIO, "write", dest.string()));
  }
  // Closing flushes the last buffered bytes, so a full disk may show only now. The stream is
  // tested again before the file is kept.
  out.close();
  if (!out) return fail(Error::fromErrno(errno ? errno : EIO, "write", dest.string()));
  fs::permissions(dest, kExeMode, ec);
  partial.keep = true;
  return dest;
}

namespace {

// Inflates (or passes through) the entry's bytes into the part file, with SHA-256 and
// CRC-32 over what comes out, at most `limit` bytes.
class ExeSink {
 public:
  ExeSink(std::ofstream& out, bool deflated, int64_t limit) : out_(out), deflated_(deflated), limit_(limit) {
    // Negative window bits select raw deflate data: a zip entry carries no zlib header or trailer.
    if (deflated_) ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  }
  ~ExeSink() {
    if (deflated_) inflateEnd(&zs_);
  }
  // Returning false makes the caller stop the transfer. Input after the end of the deflate stream
  // is ignored.
  bool take(const char* d, size_t n) {
    if (!ok_) return false;
    if (!deflated_) return emit(d, n);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[kCopyChunk];
    while (zs_.avail_in > 0 && !ended_) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return ok_ = false;
      if (!emit(buf, sizeof buf - zs_.avail_out)) return false;
      if (rc == Z_STREAM_END) ended_ = true;
    }
    return true;
  }
  int64_t count() const { return count_; }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }
  std::string sha() { return hash_.hexDigest(); }
  // Deflated data must have reached its end marker. A stored entry has none, so there the caller's
  // count and checksum decide.
  bool ok() const { return ok_ && (!deflated_ || ended_); }

 private:
  bool emit(const char* d, size_t n) {
    // What exceeds the limit is neither hashed nor written, and the false result reports it. With
    // a limit of 101 and 90 bytes out, a piece of 20 is cut to 11.
    size_t room = static_cast<size_t>(limit_ - count_);
    size_t take = std::min(n, room);
    hash_.update(d, take);
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(d), static_cast<uInt>(take));
    count_ += static_cast<int64_t>(take);
    if (!out_.write(d, static_cast<std::streamsize>(take))) return ok_ = false;
    return take == n;
  }

  std::ofstream& out_;
  bool deflated_;
  int64_t limit_;
  z_stream zs_{};
  bool ok_ = true, ended_ = false;
  int64_t count_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
  Sha256Stream hash_;
};

}  // namespace

// Needs the checksum and size of the executable itself in the release entry. Every failure is
// returned as an error, upon which fetchFFmpegBest takes the whole archive instead.
Result<fs::path> fetchFFmpegExe(const ffmpegRelease& e, const fs::path& dir) {
  if (e.ExeSHA256.size() != 64 || e.ExeSize < 1 || e.ExeSize > kMaxFFmpegExeBytes) {
    return fail("no signed checksum for ffmpeg.exe alone");
  }
  auto reader = rangeReaderAt::open(e.URL);
  if (!reader) return fail(reader.error());
  auto readAt = [&r = **reader](int64_t off, size_t n) { return r.readAt(off, n); };
  auto entries = readZipDirectory((*reader)->size(), readAt);
  if (!entries) return fail(entries.error());
  const zipEntryInfo* entry = nullptr;
  // The loop does not stop at a match, so the last of several entries with the same name is used.
  for (const auto& z : *entries) {
    if (z.name == e.Exe) entry = &z;
  }
  if (!entry) return fail(kNotInDownload(e));
  const Error notSigned("ffmpeg.exe in the download is not the one the owner signed");
  // Only stored (0) and deflated (8) entries can be unpacked by ExeSink. The size test also
  // refuses entries marked -1, since ExeSize is at least 1.
  if (entry->size != e.ExeSize || (entry->method != 0 && entry->method != 8) || entry->compressedSize < 0 ||
      entry->compressedSize > kMaxFFmpegExeBytes) {
    return fail(notSigned);
  }
  auto dataOff = zipDataOffset(*entry, readAt);
  if (!dataOff) return fail(dataOff.error());

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("create %s: %s", dir.string(), ec.message());
  // The bytes go into a file of their own name until they are verified, so a failed fetch leaves
  // an ffmpeg.exe already in the folder as it was.
  RemoveOnExit part{freshName(dir, "ffmpeg-*.part")};
  std::ofstream out(part.path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::fromErrno(errno, "open", part.path.string()));
  // One byte above the expected size lets an entry that is too long be noticed: it gives a count
  // of ExeSize + 1, which the check at the end refuses.
  ExeSink sink(out, entry->method == 8, e.ExeSize + 1);
  // An empty entry would ask for a range that ends before it begins. It is skipped here and then
  // fails the count check.
  if (entry->compressedSize > 0) {
    StreamRequest req;
    req.url = e.URL;
    req.timeout = kFFmpegFetchTimeout;
    req.headers = {gofmt("Range: bytes=%d-%d", *dataOff, *dataOff + entry->compressedSize - 1)};
    int64_t got = 0;
    auto r = httpStream(req, [&](const char* d, size_t n) {
      got += static_cast<int64_t>(n);
      return got <= entry->compressedSize && sink.take(d, n);
    });
    if (!r) return fail(r.error());
    if (r->status == 200) return fail("the server does not serve parts of the file");
    if (r->status != 206) return failf("status %d", r->status);
  }
  // Closed before the checks and the rename, so that write errors are seen and the complete file
  // is what gets moved.
  out.close();
  if (!out) return fail(Error::fromErrno(errno ? errno : EIO, "write", part.path.string()));
  if (!sink.ok() || sink.count() != e.ExeSize || sink.crc() != entry->crc32 ||
      sink.sha() != asciiLower(e.ExeSHA256)) {
    return fail("ffmpeg.exe does not match the checksum the owner signed");
  }
  fs::path dest = dir / kExeName;
  // The part file takes its final name only after all checks have passed. If the rename fails,
  // keep is still false and the part file is removed.
  if (auto r = renameFile(part.path, dest); !r) return fail(r.error());
  part.keep = true;
  fs::permissions(dest, kExeMode, ec);
  return dest;
}

Result<fs::path> fetchFFmpegBest(const ffmpegRelease& e, const fs::path& dir) {
  if (!e.ExeSHA256.empty()) {
    auto exe = fetchFFmpegExe(e, dir);
    if (exe) return exe;
    logPrintf("ffmpeg: fetching ffmpeg.exe alone did not work (%v); fetching the whole zip", exe.error());
  }
  return fetchFFmpeg(e, dir);
}

}  // namespace quor::update
