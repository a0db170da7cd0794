// The file service on real folders: shares made of temp folders, links that lead out of
// them, listings, downloads and uploads with their name rules and clean-up.
#include "host/extras/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "tests/fakes/temp_dir.h"

namespace quor::extras {
namespace {

namespace fs = std::filesystem;
using quor::testing::TempDir;

// The tests compare this text in full for a path outside, a link that leads out and a missing file
// alike, so the answer never tells which of them it was.
constexpr char kOutside[] = "path is outside the shared folders";

// The span borrows the characters without copying them. A temporary such as content.substr(0, 3)
// lives until the end of the full expression, which is long enough for the call it is passed to,
// but the span must not be kept.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails here instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// Directory order is not defined, so the names go into a set that can be compared with an expected
// one. Links count under their own names, whether or not their targets exist.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// tmp/share (a.txt, Sub/, b.bin, links), tmp/outside (secret.txt), uploads into tmp/in.
class FilesTest : public ::testing::Test {
 protected:
  // The tree must be complete before the service is made in the last step. The incoming folder is
  // deliberately not created here: neither "deep" nor "in" exists until the service makes them.
  void SetUp() override {
    // The service answers with paths whose links have been followed. The temp folder may itself be
    // reached through a link, so the expected paths have to start from its canonical form.
    root = fs::canonical(tmp.path());
    share = root / "share";
    outside = root / "outside";
    incoming = root / "deep" / "in";
    fs::create_directories(share / "Sub" / "inner");
    fs::create_directories(outside);
    writeFile(share / "a.txt", "hello");
    writeFile(share / "b.bin", std::string(3000, 'b'));
    writeFile(share / "Sub" / "c.txt", "c");
    writeFile(outside / "secret.txt", "secret");
    // Two of the three links lead out of the share and must be refused; link-in ends at Sub,
    // inside the share, and must keep working.
    fs::create_directory_symlink(outside, share / "link-out");
    fs::create_symlink(outside / "secret.txt", share / "link-file");
    fs::create_directory_symlink(share / "Sub", share / "link-in");
    svc = make(0);
  }

  // A maxPut of 0 selects the built-in limit of 4 GiB. A failure is recorded with EXPECT, because
  // ASSERT cannot be used in a function that returns a value; the caller then gets null and has to
  // check before using it.
  std::shared_ptr<FileService> make(int64_t maxPut, fileRunner as = {}) {
    auto s = FileService::NewFileServiceAs({share.string()}, incoming.string(), maxPut, std::move(as));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  // Members are destroyed in reverse order, so the service goes first and can still delete its
  // unfinished uploads before the temp folder goes.
  TempDir tmp;
  fs::path root, share, outside, incoming;
  std::shared_ptr<FileService> svc;
};

TEST_F(FilesTest, MakesTheIncomingFolderAndKeepsEachRootOnce) {
  struct stat st;
  ASSERT_EQ(::stat(incoming.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may list or
  // enter the incoming folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same folder named five ways, one missing folder and a file: the incoming folder
  // and the share remain, incoming first.
  auto s = FileService::NewFileServiceAs(
      {share.string(), share.string() + "/", (share / "Sub" / "..").string(), (share / "link-in" / "..").string(),
       (root / "missing").string(), (share / "a.txt").string(), "", incoming.string()},
      incoming.string(), 0, {});
  ASSERT_TRUE(s) << s.error().text();
  // The incoming folder comes first although it was passed last, and it is not repeated for having
  // been named among the shares too.
  EXPECT_EQ((*s)->roots(), (std::vector<std::string>{incoming.string(), share.string()}));
  EXPECT_EQ((*s)->incoming(), incoming.string());
  EXPECT_EQ((*s)->maxPut(), int64_t{4} << 30);
}

TEST_F(FilesTest, AnIncomingFolderThatCannotBeMadeDisablesTheService) {
  // a.txt is a regular file, so no folder can be made below it, whatever rights the test runs
  // with.
  auto s = FileService::NewFileServiceAs({share.string()}, (share / "a.txt" / "in").string(), 0, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("incoming dir: ")) << s.error().text();
}

TEST_F(FilesTest, StartingForASessionLogsWhatIsSharedOrWhyFilesAreOff) {
  LogCapture log;
  auto on = startFiles({share.string()}, incoming.string(), 2, false);
  ASSERT_TRUE(on);
  // The limit is given in MiB here, while the service itself counts bytes: 2 becomes 2097152.
  EXPECT_EQ(on->maxPut(), 2 * kMiB);
  EXPECT_TRUE(log.contains("files: sharing [" + incoming.string() + " " + share.string() + "], uploads land in " +
                           incoming.string()));
  // Multiplied by 1048576 to get bytes, this number would pass the int64_t range about a
  // thousandfold, so the product has to be capped rather than wrap to a negative or small limit.
  auto huge = startFiles({share.string()}, incoming.string(), std::numeric_limits<int64_t>::max() / 1024, false);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->maxPut(), std::numeric_limits<int64_t>::max()) << "a limit beyond counting is the largest";
  // Unlike NewFileServiceAs, startFiles hands back no error: the caller gets an empty pointer and
  // the reason goes to the log.
  auto off = startFiles({share.string()}, (share / "a.txt" / "in").string(), 0, false);
  EXPECT_FALSE(off);
  bool logged = false;
  // The middle of the message is the system's own error text, so just the fixed beginning and end
  // are compared.
  for (const auto& m : log.messages()) logged |= m.starts_with("files: incoming dir: ") && m.ends_with(" (file transfer disabled)");
  EXPECT_TRUE(logged);
}

// A plain prefix test would accept /srv/dataX for the root /srv/data; the match has to end at a
// separator or at the end of the path. The root "/" already ends in its separator, and an empty
// root holds nothing.
TEST(PathWithin, ComparesWholeElements) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data", "/srv/data/sub", true},
      {"/srv/data", "/srv/data/sub/f.txt", true},
      {"/srv/data", "/srv/dataX/f.txt", false},
      {"/srv/data", "/srv/dataX", false},
      {"/srv/data", "/srv", false},
      {"/srv/data", "/srv/data\\..\\x", false},  // a backslash is part of a name here
      {"/srv/data", "/SRV/data/f", false},        // names differ by case on this system
      {"/", "/etc/passwd", true},                 // a whole drive holds everything on it
      {"", "/etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathWithin(c.root, c.path), c.inside) << c.root << " ? " << c.path;
}

// The rows cover "..", links to folders and files, and a path with a NUL inside. Cut at that NUL,
// as a C call would do, the last of these would name a.txt and look allowed, so the whole string
// has to be judged.
TEST_F(FilesTest, EveryWayOutOfTheSharesIsRefusedAfterLinksAreFollowed) {
  struct Case {
    std::string path;
    std::string want;  // the final path, or empty for the refusal
  } cases[] = {
      {(share / "a.txt").string(), (share / "a.txt").string()},
      {(share / "Sub" / ".." / "a.txt").string(), (share / "a.txt").string()},
      {(share / "link-in" / "c.txt").string(), (share / "Sub" / "c.txt").string()},
      {share.string() + "/", share.string()},
      {(share / ".." / "outside" / "secret.txt").string(), ""},
      {(outside / "secret.txt").string(), ""},
      {(share / "link-out").string(), ""},
      {(share / "link-out" / "secret.txt").string(), ""},
      {(share / "link-file").string(), ""},
      {(share / "nope.txt").string(), ""},  // missing: the same answer, not "not found"
      {share.string() + "/a.txt" + std::string(1, '\0') + "/../../outside", ""},
      {"/", ""},
      {"", ""},
      {root.string(), ""},
  };
  for (const auto& c : cases) {
    auto r = svc->resolve(c.path);
    if (c.want.empty()) {
      // The streamed *r is evaluated just when the assertion fails, which is when r does hold a
      // path.
      ASSERT_FALSE(r) << c.path << " resolved to " << *r;
      EXPECT_EQ(r.error().text(), kOutside);
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A path is first judged as written: one that does not name a place inside a share is
// refused before anything is opened, even when a link outside would lead back in (on
// Windows, opening a network path connects the PC to that host with its user's
// credentials). Links inside the shares are still followed and judged where they end.
TEST_F(FilesTest, APathNotWrittenInsideAShareIsRefusedBeforeItIsOpened) {
  // Both links lie outside and end inside the share. Judged by its final path alone, each would be
  // accepted, so a refusal proves that the written path was checked first.
  fs::create_directory_symlink(share, outside / "way-in");
  fs::create_symlink(share / "a.txt", outside / "file-in");
  for (const auto& p : {outside / "way-in" / "a.txt", outside / "way-in", outside / "file-in",
                        fs::path("//127.0.0.1/share/a.txt"), share / ".." / "outside" / "way-in" / "a.txt"}) {
    // The same path goes through resolve, Open and Ls, since each of them is an entry point that
    // must refuse it by itself.
    auto r = svc->resolve(p.string());
    ASSERT_FALSE(r) << p << " resolved to " << *r;
    EXPECT_EQ(r.error().text(), kOutside);
    auto d = svc->Open(p.string());
    ASSERT_FALSE(d) << p;
    EXPECT_EQ(d.error().text(), kOutside);
    auto l = svc->Ls(p.string());
    ASSERT_FALSE(l) << p;
    EXPECT_EQ(l.error().text(), kOutside);
  }
  // link-in ends at share/Sub, whose parent is share, so ".." gives share/a.txt whether it is
  // taken out of the text or followed on disk.
  auto in = svc->resolve((share / "link-in" / ".." / "a.txt").string());
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(*in, (share / "a.txt").string());
}

TEST_F(FilesTest, ListsTheRootsThenAFolderWithFoldersFirstAndNoLinks) {
  // The empty path asks for the list of roots. Its entries carry full paths as names, because
  // there is no common folder they could be relative to; entries of a real folder carry bare
  // names.
  auto roots = svc->Ls("");
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(roots->path, "");
  EXPECT_EQ(roots->parent, "");
  ASSERT_EQ(roots->entries.size(), 2u);
  EXPECT_EQ(roots->entries[0].n, incoming.string());
  EXPECT_EQ(roots->entries[1].n, share.string());
  EXPECT_TRUE(roots->entries[1].d);
  EXPECT_GT(roots->entries[1].m, 0);

  // In byte order the capital Z would sort before every lower-case name. Zeta.txt is expected
  // last, which shows that case is ignored in the order.
  writeFile(share / "Zeta.txt", "z");
  writeFile(share / "alpha.txt", "al");
  auto l = svc->Ls(share.string());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->path, share.string());
  EXPECT_EQ(l->parent, "") << "the folder above a share is not shared";
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.n);
  // The three links of the fixture are absent, even link-in, which could be opened by its path.
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "a.txt", "alpha.txt", "b.bin", "Zeta.txt"}));
  EXPECT_TRUE(l->entries[0].d);
  EXPECT_EQ(l->entries[3].s, 3000);
  EXPECT_GT(l->entries[3].m, 1600000000);
  // The time differs from run to run, so it is taken from the entry itself; the check is on the
  // field names, their order and their JSON types.
  EXPECT_EQ(toJson(l->entries[1]).dump(), R"({"d":false,"m":)" + std::to_string(l->entries[1].m) + R"(,"n":"a.txt","s":5})");

  // A folder reached through a link is reported under its final path, and its parent is worked out
  // from there: share, not the place of the link.
  auto sub = svc->Ls((share / "link-in").string());
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->path, (share / "Sub").string());
  EXPECT_EQ(sub->parent, share.string());

  for (const auto& p : {share / "link-out", outside, share / ".."}) {
    auto out = svc->Ls(p.string());
    ASSERT_FALSE(out) << p;
    EXPECT_EQ(out.error().text(), kOutside);
  }
  // The file lies inside the share, so it passes the path check and fails later, with a different
  // error from the one for paths outside.
  auto file = svc->Ls((share / "a.txt").string());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find("not a directory"), std::string::npos) << file.error().text();
}

// 10 folders and 2490 files make 2500 entries. The 2000 kept are the 10 folders and the first 1990
// files, f0000 to f1989, so the order must be settled before the list is cut; a cut in directory
// order would keep arbitrary names.
TEST_F(FilesTest, AListingStopsAt2000EntriesWithFoldersFirst) {
  fs::path big = share / "big";
  fs::create_directory(big);
  for (int i = 0; i < 10; ++i) fs::create_directory(big / ("d" + std::to_string(i)));
  for (int i = 0; i < 2490; ++i) {
    char name[16];
    // The zero padding makes name order equal to number order, which the expected first and last
    // names depend on.
    std::snprintf(name, sizeof name, "f%04d", i);
    // The temporary stream closes its file at the end of the statement, so the loop does not hold
    // thousands of descriptors open.
    std::ofstream(big / name).put('x');
  }
  auto l = svc->Ls(big.string());
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->entries.size(), 2000u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l->entries[i].d) << i;
  EXPECT_FALSE(l->entries[10].d);
  EXPECT_EQ(l->entries[10].n, "f0000");
  EXPECT_EQ(l->entries.back().n, "f1989");
}

TEST_F(FilesTest, OpensFilesForDownloadButNotFoldersOrAnythingOutside) {
  // The file is opened through a link inside the share, and the name offered for download is the
  // last element of the path.
  auto d = svc->Open((share / "link-in" / "c.txt").string());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->size, 1);
  EXPECT_EQ(d->name, "c.txt");
  uint8_t buf[8];
  auto n = d->file.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 'c');

  auto folder = svc->Open((share / "Sub").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "that is a folder");
  for (const auto& p : {share / "link-file", share / "link-out" / "secret.txt", outside / "secret.txt"}) {
    auto out = svc->Open(p.string());
    ASSERT_FALSE(out) << p;
    EXPECT_EQ(out.error().text(), kOutside);
  }
}

// A named pipe in a share: the download is refused at once instead of waiting for a
// writer that never comes. The helper below plays that writer, so that an opener that
// does wait is let through and the test fails instead of hanging.
TEST_F(FilesTest, ANamedPipeInAShareIsRefusedWithoutWaiting) {
  fs::path fifo = share / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      // Opening the write end without waiting succeeds just when some reader has the pipe open.
      // That also releases a reader blocked in its own open, so one success is all the helper
      // needs.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO while no one reads
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto d = svc->Open(fifo.string());
  done = true;
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_FALSE(d) << "a pipe was opened for download";
  EXPECT_EQ(d.error().text(), "that is not a regular file");

  // The platform's own open does not wait either, and says what it opened.
  auto f = platform::OpenFile::openRead(fifo.string());
  ASSERT_TRUE(f) << f.error().text();
  auto info = f->info();
  ASSERT_TRUE(info);
  // The platform layer opens the pipe without complaint and reports its kind; refusing it is the
  // file service's decision, based on this flag.
  EXPECT_FALSE(info->regular);
  auto plain = platform::OpenFile::openRead((share / "a.txt").string());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->info()->regular);
  uint8_t buf[8];
  EXPECT_EQ(*plain->read(buf), 5u) << "a regular file reads as usual";
}

TEST(OpenFile, RefusesALinkAsTheLastElement) {
  TempDir tmp;
  auto target = tmp.write("target.txt", "t");
  fs::create_symlink(target, tmp / "link.txt");
  // The target is an ordinary readable file, so the refusal is due to the link alone.
  auto r = platform::OpenFile::openRead((tmp / "link.txt").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("too many levels of symbolic links"), std::string::npos) << r.error().text();
  // A dangling link is not followed to make a file where it points.
  fs::create_symlink(tmp / "made-through-link.txt", tmp / "dangling.txt");
  auto c = platform::OpenFile::createNew((tmp / "dangling.txt").string());
  ASSERT_FALSE(c);
  // exists follows links, so it would be true if the create call had made the file at the link's
  // target.
  EXPECT_FALSE(fs::exists(tmp / "made-through-link.txt"));
  auto f = platform::OpenFile::openRead(target.string());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->finalPath(), fs::canonical(target).string());
}

// Both kinds of slash separate folders, and the last element is kept. A reserved device name is
// recognised by the part before the first dot, in any case, and gets an underscore in front:
// Lpt9.tar.gz is changed, com10.txt is not. Control characters become underscores, but a NUL is
// dropped.
TEST(SafeName, MakesUploadNamesSafe) {
  // Names are cut to 180 bytes with a short extension kept: 176 bytes of stem plus ".txt". An
  // extension that is too long is not kept, and the cut then falls at 180.
  const std::string longStem(196, 'n');  // 196 + ".txt" = 200 bytes
  // The single-byte "a" puts each two-byte character at an odd offset, so a cut at 176 would split
  // one and has to move back to 175. For bytes that are no valid UTF-8 the step back stops after
  // three, from 180 to 177.
  std::string accented = "a";
  for (int i = 0; i < 100; ++i) accented += "é";
  struct Case {
    std::string in;
    std::string want;  // empty: "bad file name"
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\evil.txt", "evil.txt"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.txt", "x.txt"},
      {"nul.txt", "_nul.txt"},
      {"NUL", "_NUL"},
      {"com1", "_com1"},
      {"Lpt9.tar.gz", "_Lpt9.tar.gz"},
      {"com10.txt", "com10.txt"},
      {"console.txt", "console.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>\"|*.txt", "_____.txt"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"  report.pdf  ", "report.pdf"},
      {"\u00a0wide\u3000", "wide"},
      {"..hidden..", "hidden"},
      {" . . ", ""},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"dir/", ""},
      {"dir\\..", ""},
      {longStem + ".txt", longStem.substr(0, 176) + ".txt"},
      {std::string(200, 'x') + ".a-very-long-extension-here", std::string(180, 'x')},
      {accented + ".txt", accented.substr(0, 175) + ".txt"},  // cut before a split character
      {std::string(200, '\x80'), std::string(177, '\x80')},     // not UTF-8: never cut to nothing
  };
  for (const auto& c : cases) {
    auto r = safeName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << "\"" << c.in << "\" became " << *r;
      EXPECT_EQ(r.error().text(), "bad file name");
    } else {
      ASSERT_TRUE(r) << "\"" << c.in << "\": " << r.error().text();
      EXPECT_EQ(*r, c.want) << "from \"" << c.in << "\"";
    }
  }
}

// The expected names show the numbering: it starts at (1), goes before the last extension, and
// applies to the cleaned name, so ../report.pdf is the third report.pdf.
TEST_F(FilesTest, UploadsLandInTheIncomingFolderUnderFreeNames) {
  struct Upload {
    std::string name;
    std::string saved;
  } uploads[] = {
      {"report.pdf", "report.pdf"},          {"report.pdf", "report (1).pdf"}, {"../report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"noext", "noext"},                    {"noext", "noext (1)"},
  };
  int64_t id = 1;
  for (const auto& u : uploads) {
    std::string content = "content of " + u.saved;
    // The free name is chosen and returned at the start, before any data arrives. Chunks then
    // count from 0 under the same id, and FinishPut succeeds once the declared size has been
    // reached.
    auto path = svc->StartPut(id, u.name, static_cast<int64_t>(content.size()));
    ASSERT_TRUE(path) << u.name << ": " << path.error().text();
    EXPECT_EQ(*path, (incoming / u.saved).string());
    ASSERT_TRUE(svc->WritePut(id, 0, bytes(content.substr(0, 3))));
    ASSERT_TRUE(svc->WritePut(id, 1, bytes(content.substr(3))));
    auto saved = svc->FinishPut(id);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->bytes, static_cast<int64_t>(content.size()));
    EXPECT_EQ(slurp(saved->path), content);
    struct stat st;
    ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++id;
  }
  // An empty upload makes an empty file.
  auto empty = svc->StartPut(99, "empty.txt", 0);
  ASSERT_TRUE(empty);
  // With a declared size of 0 the upload is complete from the start, so no chunk has to be sent.
  auto saved = svc->FinishPut(99);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->bytes, 0);
  EXPECT_TRUE(fs::exists(*empty));
  EXPECT_EQ(svc->uploadsInProgress(), 0u);
  EXPECT_EQ(namesIn(outside), std::set<std::string>{"secret.txt"});
}

TEST_F(FilesTest, ALinkInTheIncomingFolderIsNeverWrittenThrough) {
  // For a dangling link exists says false, so a check of that kind would call the name free and
  // the write would create a file outside. The name has to count as taken, hence "planted
  // (1).txt".
  fs::create_symlink(outside / "planted.txt", incoming / "planted.txt");  // dangling, pointing out
  auto path = svc->StartPut(1, "planted.txt", 1);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, (incoming / "planted (1).txt").string());
  ASSERT_TRUE(svc->WritePut(1, 0, bytes("x")));
  ASSERT_TRUE(svc->FinishPut(1));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

// The incoming folder was resolved when the session began; if it is swapped for a link
// out of the shares later, the new file would land outside: it is deleted and refused.
TEST_F(FilesTest, AnUploadThroughAnIncomingFolderSwappedForALinkIsDeletedAndRefused) {
  for (const auto& swapped : {incoming}) {
    SCOPED_TRACE(swapped.string());
    fs::path away = root / "away";
    fs::rename(swapped, away);
    fs::create_directory_symlink(outside, swapped);
    auto p = svc->StartPut(1, "sneaky.txt", 1);
    ASSERT_FALSE(p) << "written to " << *p;
    EXPECT_EQ(p.error().text(), kOutside);
    // The refusal alone would not show that the clean-up happened; the folder's content does.
    EXPECT_EQ(namesIn(outside), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(svc->uploadsInProgress(), 0u);
    // remove deletes the link itself and leaves the folder it points to, so the real incoming
    // folder can be moved back.
    fs::remove(swapped);
    fs::rename(away, swapped);
  }
  // Id 1 and the service are usable again: the refused upload left no entry behind.
  auto back = svc->StartPut(1, "fine.txt", 1);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (incoming / "fine.txt").string());
}

// Each failed upload: the error text, and no file left behind.
TEST_F(FilesTest, AFailedUploadLeavesNoFileBehind) {
  // The blocks share one file name and run against the same service, each with its own id. A
  // failed start returns an empty string, after which the "file is gone" checks would pass, so the
  // failure is recorded here.
  auto start = [&](int64_t id, int64_t size) {
    auto p = svc->StartPut(id, "part.bin", size);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::string();
  };
  {  // chunk 1 before chunk 0
    std::string p = start(1, 20);
    auto w = svc->WritePut(1, 1, bytes("0123456789"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "chunk out of order (want 0, got 1)");
    EXPECT_FALSE(fs::exists(p));
    // The first error ends the upload and forgets its id. Sending the chunk that was wanted cannot
    // revive it.
    EXPECT_EQ(svc->WritePut(1, 0, bytes("x")).error().text(), "no such upload");
    EXPECT_EQ(svc->FinishPut(1).error().text(), "no such upload");
  }
  {  // more than declared
    std::string p = start(2, 4);
    ASSERT_TRUE(svc->WritePut(2, 0, bytes("abc")));
    // 3 bytes are already stored and 2 more would make 5 of the declared 4, so the chunk is
    // refused as a whole.
    auto w = svc->WritePut(2, 1, bytes("de"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "more data than declared");
    EXPECT_FALSE(fs::exists(p));
  }
  {  // finished early
    std::string p = start(3, 20);
    ASSERT_TRUE(svc->WritePut(3, 0, bytes("0123456789")));
    auto f = svc->FinishPut(3);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "incomplete: 10 of 20 bytes");
    EXPECT_FALSE(fs::exists(p));
  }
  {  // cancelled
    std::string p = start(4, 20);
    ASSERT_TRUE(svc->WritePut(4, 0, bytes("01234")));
    svc->AbortPut(4);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(svc->WritePut(4, 1, bytes("5")).error().text(), "no such upload");
    svc->AbortPut(4);  // twice is harmless
  }
  {  // all at once (the channel closed), and the service going away
    // Both uploads are open at once under the same requested name, so the second gets a numbered
    // one and two separate files have to go.
    std::string a = start(5, 20), b = start(6, 20);
    svc->AbortAll();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    std::string c = start(7, 20);
    // This drops the fixture's reference to the service, whose destruction must delete the open
    // upload. The pointer is null from here on, so this block has to stay last.
    svc.reset();
    EXPECT_FALSE(fs::exists(c));
  }
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(FilesTest, LimitsUploadsBySizeCountAndId) {
  // No configured limit: 4 GiB exactly is taken, one byte more is not.
  constexpr int64_t k4G = int64_t{4} << 30;
  // The limit is checked against the declared size at the start, so no data of that size is
  // needed.
  ASSERT_TRUE(svc->StartPut(1, "big.bin", k4G));
  svc->AbortPut(1);
  EXPECT_EQ(svc->StartPut(1, "big.bin", k4G + 1).error().text(), "file too large (limit 4096 MB)");
  EXPECT_EQ(svc->StartPut(1, "neg.bin", -1).error().text(), "file too large (limit 4096 MB)");
  auto small = make(3 * kMiB);
  EXPECT_EQ(small->StartPut(1, "x.bin", 3 * kMiB + 1).error().text(), "file too large (limit 3 MB)");
  EXPECT_EQ(svc->StartPut(1, " .. ", 1).error().text(), "bad file name");

  // Ids 10 to 13 fill the four places. Their equal file names do not matter, since each gets a
  // free name.
  for (int64_t id = 10; id < 14; ++id) ASSERT_TRUE(svc->StartPut(id, "f.bin", 1)) << id;
  EXPECT_EQ(svc->StartPut(14, "f.bin", 1).error().text(), "too many uploads at once");
  // A place is freed first, so that the next refusal can only come from the id still in use and
  // not from the count.
  svc->AbortPut(10);
  EXPECT_EQ(svc->StartPut(11, "f.bin", 1).error().text(), "upload id already in use");
  EXPECT_TRUE(svc->StartPut(14, "f.bin", 1));
  EXPECT_EQ(svc->uploadsInProgress(), 4u);
}

// A cancel from the control channel while the files channel writes: the writer never
// touches a closed file, and nothing stays behind.
TEST_F(FilesTest, CancellingWhileChunksAreWrittenIsSafe) {
  for (int round = 0; round < 20; ++round) {
    // 1 GiB is declared, or 65536 chunks of 16 KiB, so that the writer is still busy when the
    // cancel comes and does not run into the size limit.
    auto p = svc->StartPut(1, "race.bin", 1 << 30);
    ASSERT_TRUE(p);
    std::thread writer([&] {
      std::string chunk(16384, 'r');
      // The loop has no other end than a failed write, which the cancel brings about.
      for (uint32_t n = 0; svc->WritePut(1, n, bytes(chunk)); ++n) {
      }
    });
    // The delay grows from 0 to 3800 microseconds over the rounds, so the cancel meets the writer
    // at different moments, perhaps even before its first chunk.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    svc->AbortPut(1);
    writer.join();
    EXPECT_FALSE(fs::exists(*p));
  }
}

TEST_F(FilesTest, InSystemModeEveryOperationRunsOnTheOneWorkerThread) {
  // Without system mode the call succeeds but holds no runner, which is different from an error.
  auto none = filesAsUser(false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto runner = filesAsUser(true);
  ASSERT_TRUE(runner) << runner.error().text();
  ASSERT_TRUE(runner->has_value());
  auto again = filesAsUser(true);
  ASSERT_TRUE(again && again->has_value());

  std::mutex mu;
  std::set<std::thread::id> threads;
  // The wrapper notes the thread id inside the function given to the real runner, so it records
  // where the work runs and not who asked for it. It refers to the mutex and the set above, which
  // therefore must outlive the service made from it.
  fileRunner counting = [&, inner = **runner](const std::function<void()>& fn) {
    inner([&] {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      fn();
    });
  };
  auto s = make(0, counting);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Ls(share.string()));
  ASSERT_TRUE(s->Open((share / "a.txt").string()));
  ASSERT_TRUE(s->StartPut(1, "w.txt", 1));
  ASSERT_TRUE(s->WritePut(1, 0, bytes("w")));
  ASSERT_TRUE(s->FinishPut(1));
  s->AbortAll();
  ASSERT_EQ(threads.size(), 1u);
  // One single thread would also be seen if everything ran directly in the caller, so that case is
  // ruled out separately.
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  // A failure on the worker reaches the caller with the worker's mark on it.
  try {
    (**runner)([] { throw std::runtime_error("boom"); });
    // If the exception were lost on the worker, the catch block would never run and the test would
    // pass without this line.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "files (as the signed-in person): boom");
  }
}

}  // namespace
}  // namespace quor::extras
