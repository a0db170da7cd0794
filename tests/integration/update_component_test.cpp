// Fetching an ffmpeg build from the development server's /dl folder: ffmpeg.exe alone out
// of the published zip by range requests, byte for byte, or the whole archive; every
// mismatch with what the owner signed is refused and leaves no file behind.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "host/update/component.h"
#include "platform/fs.h"
#include "tests/fakes/headless_agent.h"
#include "tests/fakes/temp_dir.h"
#include "tools/release/package.h"
#include "tools/signal-dev/server.h"

namespace quor::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Bytes that deflate a little but not much, like a program.
std::string programBytes(size_t n) {
  // The fixed seed makes each call repeat the same sequence, so a shorter result is a prefix of a
  // longer one. The ffprobe.exe published below (90000 bytes) therefore equals the first 90000
  // bytes of the 300000-byte ffmpeg.exe, and only its length and checksum tell the two apart.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  // Every third byte stays within 0 to 15 and so carries 4 bits instead of 8, which leaves about
  // 20 of every 24 bits for deflate to keep.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 3 == 0 ? rng() % 16 : rng());
  return s;
}

// The temporary folder is shared with other programs, so callers compare the count before and
// after a fetch instead of expecting zero.
size_t tempFiles(std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // A missing folder counts as an empty one, so a refused fetch passes the "leaves nothing" check
  // whether or not it created the folder. The iterator would throw on a missing path.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own server over its own dl folder, while fetched files go to state. The
// server is declared after the folders, so it is destroyed before they are.
struct ComponentServer : ::testing::Test {
  void SetUp() override {
    signaldev::ServerOptions o;
    o.hostTokens = {std::string(64, 't')};
    o.dlDir = dl.path();
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }

  // Publishes ffmpeg-7.1.zip holding the program (and a few other files) and returns
  // its entry, signed sizes and checksums included.
  ffmpegRelease publish(bool stored = false) {
    fs::path zip = dl / "ffmpeg-7.1.zip";
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(release::writeZip(zip, {release::ZipEntry{"ffmpeg-7.1/LICENSE.txt", {}, std::string(5000, 'L')},
                                        release::ZipEntry{"ffmpeg-7.1/bin/ffmpeg.exe", {}, exe, true, stored},
                                        release::ZipEntry{"ffmpeg-7.1/bin/ffprobe.exe", {}, programBytes(90000), true}}));
    // The bytes are read back from the file so that the signed checksum, the range comparisons and
    // the stand-alone answers in the tests all refer to exactly what the server has on disk.
    archive = *readFile(zip);
    return ffmpegRelease{"7.1", server->httpBase() + "/dl/ffmpeg-7.1.zip", sha256Hex(archive),
                         "ffmpeg-7.1/bin/ffmpeg.exe", sha256Hex(exe), static_cast<int64_t>(exe.size())};
  }
  // Counts whole-file answers by their status in the server's log. A range answer has status 206
  // and so is not counted.
  size_t wholeFileGets() const {
    size_t n = 0;
    for (const auto& line : server->httpLog()) {
      if (line.starts_with("GET /dl/ffmpeg-7.1.zip 200")) ++n;
    }
    return n;
  }

  TempDir dl, state;
  std::unique_ptr<signaldev::Server> server;
  std::string exe = programBytes(300000);  // spans several 64 KiB blocks
  std::string archive;
};

TEST_F(ComponentServer, FFmpegAloneComesByRangeRequestsByteForByte) {
  for (bool stored : {false, true}) {
    ffmpegRelease e = publish(stored);
    // The folder name includes the start of the archive's checksum, so the deflated and the stored
    // archive, whose bytes differ, get different folders.
    fs::path dir = state / ("ffmpeg-" + buildID(e));
    auto got = fetchFFmpegExe(e, dir);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, dir / "ffmpeg.exe");
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary
    // data.
    EXPECT_TRUE(*readFile(*got) == exe) << "stored=" << stored;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"ffmpeg.exe"});
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, fs::perms(0755));
    // The log covers both passes of the loop, since the server lives as long as the test.
    EXPECT_EQ(wholeFileGets(), 0u) << ::testing::PrintToString(server->httpLog());
    fs::remove_all(dir);
  }
}

TEST_F(ComponentServer, WhatTheOwnerDidNotSignIsRefusedAndLeavesNothing) {
  // The archive on the server stays good; each case changes one field of the signed entry.
  // 629145601 is 600 MiB plus one byte, "other size" asks for 300001 bytes where the zip holds
  // 300000, and the checksum case picks a character that is sure to differ from the old one. "not
  // there" shows that the entry must match by its full path inside the zip.
  ffmpegRelease good = publish();
  struct Case {
    const char* what;
    void (*change)(ffmpegRelease&);
    std::string want;
  } cases[] = {
      {"no exe checksum", [](ffmpegRelease& e) { e.ExeSHA256.clear(); }, "no signed checksum for ffmpeg.exe alone"},
      {"no size", [](ffmpegRelease& e) { e.ExeSize = 0; }, "no signed checksum for ffmpeg.exe alone"},
      {"size over 600 MiB", [](ffmpegRelease& e) { e.ExeSize = 629145601; }, "no signed checksum for ffmpeg.exe alone"},
      {"other size", [](ffmpegRelease& e) { e.ExeSize += 1; }, "ffmpeg.exe in the download is not the one the owner signed"},
      {"other program", [](ffmpegRelease& e) { e.ExeSHA256[10] = e.ExeSHA256[10] == 'a' ? 'b' : 'a'; },
       "ffmpeg.exe does not match the checksum the owner signed"},
      {"not there", [](ffmpegRelease& e) { e.Exe = "bin/ffmpeg.exe"; }, "bin/ffmpeg.exe is not in the ffmpeg download"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    ffmpegRelease e = good;
    c.change(e);
    fs::path dir = state / "ffmpeg-test";
    auto got = fetchFFmpegExe(e, dir);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
    EXPECT_TRUE(filesIn(dir).empty()) << c.what << ": " << ::testing::PrintToString(filesIn(dir));
  }
}

TEST_F(ComponentServer, AServerThatIgnoresRangesGetsTheWholeArchiveFetched) {
  ffmpegRelease e = publish();
  // The same bytes, but always the whole file with status 200.
  server->overrideAnswer("/dl/ffmpeg-7.1.zip", 200, archive);
  // The stand-alone fetch fails outright here; falling back to the whole zip is left to
  // fetchFFmpegBest, tested next.
  auto alone = fetchFFmpegExe(e, state / "a");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "the server does not serve parts of the file");

  // The capture must exist before the fetch, or the line about the fallback would be missed.
  LogCapture log;
  auto best = fetchFFmpegBest(e, state / "b");
  ASSERT_TRUE(best) << best.error().text();
  EXPECT_TRUE(*readFile(*best) == exe);
  EXPECT_TRUE(log.contains(
      "ffmpeg: fetching ffmpeg.exe alone did not work (the server does not serve parts of the file); fetching the whole zip"));
}

TEST_F(ComponentServer, TheWholeArchiveIsCheckedAndTheTemporaryFileRemoved) {
  ffmpegRelease e = publish();
  size_t before = tempFiles("quor-ffmpeg-");
  auto got = fetchFFmpeg(e, state / "whole");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*readFile(*got) == exe);
  EXPECT_EQ(tempFiles("quor-ffmpeg-"), before);

  ffmpegRelease bad = e;
  // Well formed but wrong, so the refusal comes from comparing checksums, not from the checksum's
  // shape.
  bad.SHA256 = std::string(64, 'f');
  auto refused = fetchFFmpeg(bad, state / "bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the ffmpeg download does not match its signed checksum");
  EXPECT_FALSE(fs::exists(state / "bad" / "ffmpeg.exe"));
  EXPECT_EQ(tempFiles("quor-ffmpeg-"), before);

  ffmpegRelease missing = e;
  // The archive's checksum still matches here, so the fetch gets as far as looking for the entry.
  // A bare file name does not find "ffmpeg-7.1/bin/ffmpeg.exe".
  missing.Exe = "ffmpeg.exe";
  auto notThere = fetchFFmpeg(missing, state / "missing");
  ASSERT_FALSE(notThere);
  EXPECT_EQ(notThere.error().text(), "ffmpeg.exe is not in the ffmpeg download");

  ffmpegRelease gone = e;
  gone.URL = server->httpBase() + "/dl/nothing.zip";
  auto status = fetchFFmpeg(gone, state / "gone");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "ffmpeg download status 404");
  EXPECT_EQ(tempFiles("quor-ffmpeg-"), before);
}

// Serves one answer on 127.0.0.1 and notes, when the request arrives, what the agent has
// put in the temporary folder by then.
class PeekingServer {
 public:
  // The socket listens before the thread starts, so url() can be used at once and an early
  // connection waits in the queue. The thread holds this, so the object must stay where it is
  // until the thread is joined.
  PeekingServer(std::string body, fs::path peekAt) : body_(std::move(body)), peekAt_(std::move(peekAt)) {
    fd_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // Read before any of the answer is sent, while the client is still waiting, so it shows what
      // was in the folder at the time of the request.
      seen_ = filesIn(peekAt_);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // If no request ever came, the thread is still blocked in accept; shutting the socket down wakes
  // it, and without that the join would hang.
  ~PeekingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ffmpeg-7.1.zip"; }
  // Waits for the one request to be served, so call it only after a client has connected. The join
  // also makes seen_ safe to read from this thread, and later calls just return it again.
  std::vector<std::string> seen() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::string body_;
  fs::path peekAt_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// The whole archive is checked and unpacked from the same bytes: nothing is written to the
// temporary folder (the person's own during setup), where another program could swap the
// archive between the check and the unpacking.
TEST_F(ComponentServer, TheWholeArchiveIsUnpackedFromTheBytesThatWereChecked) {
  ffmpegRelease e = publish();
  TempDir tmp;
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards oldTmp only tells
  // whether the variable was set at all.
  std::string restore = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  PeekingServer peek(archive, tmp.path());
  e.URL = peek.url();
  auto got = fetchFFmpeg(e, state / "checked");
  // Restored before the first ASSERT, which could leave the test early with TMPDIR pointing at a
  // deleted folder.
  if (oldTmp) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*readFile(*got) == exe);
  EXPECT_EQ(peek.seen(), std::vector<std::string>{}) << "the archive went through the temporary folder";
}

// A directory size beyond what its entry count allows is refused before it is fetched.
TEST(ZipDirectory, AnOversizedDirectoryIsNotFetched) {
  // In a zip, one directory entry has 46 fixed bytes and three fields of at most 65535 bytes,
  // 196651 in all, so 1 MiB cannot be right for one entry. The second case claims about 65538
  // bytes per entry. Its values stay below 0xFFFF and 0xFFFFFFFF, which would point to a ZIP64
  // record instead.
  struct Case {
    const char* what;
    uint16_t count;
    uint32_t dirSize;
  } cases[] = {
      {"one entry, 1 MiB", 1, 1u << 20},
      {"65534 entries, 4 GiB less a little", 65534, 0xFFFFFF00u},
  };
  for (const auto& c : cases) {
    const int64_t size = int64_t{1} << 33;  // an 8 GiB file
    // The zip's end record without a comment is 22 bytes; fields not set below stay zero.
    std::string eocd(22, '\0');
    // Zip fields are little-endian: 0x100 written by put32 becomes the bytes 00 01 00 00.
    auto put16 = [&](size_t at, uint16_t v) {
      eocd[at] = static_cast<char>(v & 0xFF);
      eocd[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
      put16(at, static_cast<uint16_t>(v & 0xFFFF));
      put16(at + 2, static_cast<uint16_t>(v >> 16));
    };
    put32(0, 0x06054b50);
    // Offsets 8 and 10 hold the entry count for this disk and in total, 12 the directory's size
    // and 16 its position.
    put16(8, c.count);
    put16(10, c.count);
    put32(12, c.dirSize);
    put32(16, 0x100);
    std::vector<std::pair<int64_t, size_t>> asked;
    auto readAt = [&](int64_t off, size_t n) -> Result<std::string> {
      asked.emplace_back(off, n);
      // No 8 GiB file exists: a read that ends exactly at the file's end gets zeros followed by
      // the end record, and other reads get zeros only.
      if (off + static_cast<int64_t>(n) == size) return std::string(n - eocd.size(), '\0') + eocd;
      return std::string(n, '\0');
    };
    auto got = readZipDirectory(size, readAt);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().text().find("the archive's directory is larger than"), std::string::npos)
        << c.what << ": " << got.error().text();
    EXPECT_EQ(asked.size(), 1u) << c.what;  // the tail only
  }
}

TEST_F(ComponentServer, TheRangeReaderServesAnyStretchOfTheFile) {
  publish();
  auto r = rangeReaderAt::open(server->httpBase() + "/dl/ffmpeg-7.1.zip");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->size(), static_cast<int64_t>(archive.size()));
  // The stretches are a single byte, two bytes across the 64 KiB border, exactly the second block,
  // and 200000 bytes touching four blocks. Then come the edges: 10 bytes asked for 3 before the
  // end yield 3, and an offset at the end or below zero yields an empty string, not an error.
  struct Case {
    int64_t off;
    size_t n;
  } cases[] = {{0, 1}, {65535, 2}, {65536, 65536}, {100, 200000}, {static_cast<int64_t>(archive.size()) - 3, 10},
               {static_cast<int64_t>(archive.size()), 5}, {-1, 5}};
  for (const auto& c : cases) {
    auto got = (*r)->readAt(c.off, c.n);
    ASSERT_TRUE(got) << c.off;
    // The guard keeps a negative offset away from substr, which would take it as a huge position
    // and throw.
    std::string want = c.off < 0 || c.off >= static_cast<int64_t>(archive.size()) ? "" : archive.substr(c.off, c.n);
    EXPECT_TRUE(*got == want) << c.off << " " << c.n;
  }
  auto none = remoteSize(server->httpBase() + "/dl/nothing.zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "status 404");
}

TEST(Component, AddressesBuildIdsAndTheNightlyWindow) {
  struct UrlCase {
    const char* url;
    bool ok;
  } urls[] = {
      {"https://dl.example.test/ffmpeg.zip", true}, {"http://127.0.0.1:8787/dl/f.zip", true},
      {"http://localhost:9/f.zip", true},           {"http://dl.example.test/f.zip", false},
      {"https:///f.zip", false},                    {"ftp://127.0.0.1/f.zip", false},
      {"file:///etc/passwd", false},                {"not a url", false},
      {"http://127.0.0.2/f.zip", false},
  };
  for (const auto& c : urls) EXPECT_EQ(componentURLOK(c.url), c.ok) << c.url;

  // The id is the version, a dash and the first 12 characters of the checksum in lower case; a
  // shorter checksum is used whole.
  EXPECT_EQ(buildID(ffmpegRelease{"7.1", "", "0123456789ABCDEF0123", "", "", 0}), "7.1-0123456789ab");
  EXPECT_EQ(buildID(ffmpegRelease{"6.0", "", "abc", "", "", 0}), "6.0-abc");

  // Builds a local wall-clock time. tm_isdst of -1 lets mktime work out daylight saving itself, so
  // the hour stays the one given.
  auto at = [](int hour, int minute) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  };
  auto noEnv = [](const std::string&) { return std::string(); };
  struct WindowCase {
    // The window runs from 22:00 up to but not including 10:00 and so crosses midnight: 9:59 is
    // inside, 10:00 is not.
    int hour, minute;
    bool open;
  } window[] = {{21, 59, false}, {22, 0, true}, {23, 59, true}, {0, 0, true}, {9, 59, true}, {10, 0, false}, {15, 0, false}};
  for (const auto& c : window) EXPECT_EQ(inMaintenanceWindow(at(c.hour, c.minute), noEnv), c.open) << c.hour << ":" << c.minute;
  // 15:00 is closed by the clock, so only the variable, passed in through the lookup function, can
  // open the window here.
  EXPECT_TRUE(inMaintenanceWindow(at(15, 0), [](const std::string& k) { return k == "QUOR_TEST_MAINT_ALWAYS" ? "1" : ""; }));
}

}  // namespace
}  // namespace quor::update
