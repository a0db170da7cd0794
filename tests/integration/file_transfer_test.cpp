// The file transfer protocol over real data channels (DTLS and SCTP in one process): the
// test plays the phone, sending requests as the control channel passes them on and
// reading and writing chunks on its end of "files", against a file service on temp
// folders.
#include "host/extras/transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/log.h"
#include "host/extras/chunk.h"
#include "tests/fakes/dc_pair.h"
#include "tests/fakes/notes.h"
#include "tests/fakes/temp_dir.h"

namespace quor::extras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::testing::DataChannelPair;
using quor::testing::TempDir;

// The generator starts from a fixed seed, so a test gets the same bytes on each run and a mismatch
// can be reproduced.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The stream's destructor flushes and closes the file, so the content is handed over before the
// caller goes on to ask the service for it.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// A file that can't be opened reads as an empty string, so a missing upload shows up as a content
// mismatch and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// For conditions no one notes (files on disk): looks again every few milliseconds.
template <class P>
bool pollUntil(P pred, std::chrono::milliseconds d = 10s) {
  for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// Builds the message exactly as asked, with no check on the size of the data or the number, so
// tests can also make chunks that are too large, out of order or an end marker.
std::string chunkMessage(uint32_t id, uint32_t n, std::string_view data) {
  std::string m(kChunkHeader, '\0');
  writeChunkHeader(std::span<uint8_t, kChunkHeader>(reinterpret_cast<uint8_t*>(m.data()), kChunkHeader), id, n);
  return m + std::string(data);
}

// What the phone saw: replies on "input" and chunks on "files".
struct Phone : quor::testing::Notes {
  // The callbacks add to these fields inside note(). Tests read them in a waitFor() predicate or
  // with mu held, because the channel may deliver while the test thread is looking.
  std::vector<Json> replies;
  struct Got {
    uint32_t id, n;
    size_t size;
  };
  std::vector<Got> chunks;
  std::map<uint32_t, std::string> received;  // download contents by id
  int rejected = 0;

  // Waits for the first reply with this type and id, and gives nothing when the time runs out. A
  // reply without an id counts as id -1. Later replies with the same type and id stay hidden
  // behind the first one; count() shows whether there were more.
  std::optional<Json> reply(const std::string& type, int64_t id, std::chrono::milliseconds d = 20s) {
    std::optional<Json> out;
    waitFor(
        [&] {
          for (const auto& r : replies) {
            if (r.value("type", "") == type && r.value("id", int64_t{-1}) == id) {
              // A copy, because a later push_back may move the vector's elements while the test
              // still uses the reply.
              out = r;
              return true;
            }
          }
          return false;
        },
        d);
    return out;
  }
  // Counts what has arrived so far, without waiting. It takes mu itself, so don't call it with mu
  // already held.
  size_t count(const std::string& type, int64_t id) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& r : replies) n += r.value("type", "") == type && r.value("id", int64_t{-1}) == id;
    return n;
  }
};

// Requests go straight into the transfer and JSON replies come back through its hooks; only chunks
// cross the data channel. The two paths are not ordered against each other, so a test that needs a
// chunk handled before a request has to wait for its effect first.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front, so that paths in replies can be compared with these even when the temp
    // folder is itself reached through a link.
    root = fs::canonical(tmp.path());
    share = root / "share";
    incoming = root / "in";
    fs::create_directories(share / "folder");
    fs::create_directories(root / "outside");
    writeFile(root / "outside" / "secret.txt", "secret");
    // A path through this link looks as if it lies in the share but leads outside it, which the
    // download and listing tests rely on.
    fs::create_directory_symlink(root / "outside", share / "out");
    auto s = FileService::NewFileServiceAs({share.string()}, incoming.string(), 0, {});
    ASSERT_TRUE(s) << s.error().text();
    svc = *s;
    TransferHooks h;
    h.sendJSON = [this](const Json& j) { phone.note([&] { phone.replies.push_back(j); }); };
    h.reject = [this] { phone.note([&] { ++phone.rejected; }); };
    transfer = FileTransfer::create(h);
    transfer->setService(svc);
  }
  // The hooks and the channel's handler capture this and write to phone. As the last member, phone
  // would be destroyed first, so the transfer and the channel are taken down here while it still
  // exists. The null check covers a SetUp that failed early, and stop() may be a second call when
  // the test has already stopped the transfer.
  void TearDown() override {
    if (transfer) transfer->stop();
    transfer.reset();
    pair.reset();
  }

  // Joins the "files" channel; the phone keeps what arrives on its end.
  void openChannel() {
    auto p = DataChannelPair::connect("files");
    ASSERT_TRUE(p) << p.error().text();
    pair = std::move(*p);
    pair->theirs()->onMessage([this](rtc::DataChannel::Message m) {
      auto c = parseChunk(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
      ASSERT_TRUE(c);
      phone.note([&] {
        phone.chunks.push_back({c->id, c->n, c->data.size()});
        // Appended in order of arrival, so chunks in the wrong order also make the contents
        // differ.
        phone.received[c->id].append(reinterpret_cast<const char*>(c->data.data()), c->data.size());
      });
    });
    // Attached only once the phone's handler is in place, so that no chunk can arrive before
    // someone listens.
    transfer->attach(pair->ours());
  }

  void request(const std::string& kind, int64_t id, const std::string& path = "", const std::string& name = "",
               int64_t size = 0) {
    transfer->onRequest(kind, FileRequest{path, name, size, id});
  }
  // Returns once the message is handed to the channel, not once the service has handled it; tests
  // wait for a reply, a count or a change on disk.
  void sendChunk(uint32_t id, uint32_t n, std::string_view data) {
    std::string m = chunkMessage(id, n, data);
    ASSERT_TRUE(pair->theirs()->sendBinary(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  }

  TempDir tmp;
  fs::path root, share, incoming;
  std::shared_ptr<FileService> svc;
  std::shared_ptr<FileTransfer> transfer;
  std::unique_ptr<DataChannelPair> pair;
  Phone phone;
};

TEST_F(FileTransferTest, ADownloadArrivesWholeInOrderedChunksWithinTheHighWater) {
  // Not a multiple of the chunk size: with 16384 bytes a chunk this makes 512 full chunks and a
  // last one of 123 bytes.
  const std::string content = randomBytes(8 * 1024 * 1024 + 123, 7);
  writeFile(share / "movie.bin", content);
  openChannel();
  LogCapture log;
  request("get", 5, (share / "movie.bin").string());
  auto info = phone.reply("getinfo", 5);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (Json{{"type", "getinfo"}, {"id", 5}, {"name", "movie.bin"}, {"size", content.size()}}));
  // Back-pressure: what waits in the channel never grows past the high water plus a chunk.
  size_t peak = 0;
  while (phone.count("done", 5) == 0 && phone.count("err", 5) == 0) {
    // Sampled about once a millisecond, so the true peak may be higher than what is seen here.
    peak = std::max(peak, pair->ours()->bufferedAmount());
    std::this_thread::sleep_for(1ms);
  }
  auto done = phone.reply("done", 5);
  ASSERT_TRUE(done) << phone.reply("err", 5).value_or(Json()).dump();
  EXPECT_EQ(*done, (Json{{"type", "done"}, {"id", 5}, {"kind", "get"}, {"name", "movie.bin"}, {"bytes", content.size()}}));
  // "done" comes through a hook and can overtake the last chunks, which are still crossing the
  // channel.
  ASSERT_TRUE(phone.waitFor([&] { return phone.received[5].size() == content.size(); }));
  std::lock_guard lk(phone.mu);
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data.
  EXPECT_TRUE(phone.received[5] == content) << "the bytes differ";
  for (size_t i = 0; i < phone.chunks.size(); ++i) {
    EXPECT_EQ(phone.chunks[i].n, i);
    EXPECT_LE(phone.chunks[i].size, kMaxChunkData);
  }
  EXPECT_LE(peak, kFilesHighWater + kMaxChunkMessage);
  EXPECT_GT(peak, 0u) << "the channel never filled: nothing was held back";
  EXPECT_TRUE(log.contains("files: sent \"movie.bin\" (" + std::to_string(content.size()) + " bytes)"));
  EXPECT_EQ(transfer->downloadsRunning(), 0u);
}

TEST_F(FileTransferTest, DownloadEdgesAndErrors) {
  writeFile(share / "empty.txt", "");
  writeFile(share / "odd.bin", std::string(16385, 'o'));
  // Asked before openChannel(); the error can still be delivered because replies don't use the
  // "files" channel.
  request("get", 1, (share / "empty.txt").string());
  auto noChannel = phone.reply("err", 1);
  ASSERT_TRUE(noChannel);
  EXPECT_EQ((*noChannel)["msg"], "no file channel");

  openChannel();
  request("get", 2, (share / "empty.txt").string());
  ASSERT_TRUE(phone.reply("done", 2));
  EXPECT_EQ((*phone.reply("getinfo", 2))["size"], 0);
  EXPECT_EQ((*phone.reply("done", 2))["bytes"], 0);

  request("get", 3, (share / "odd.bin").string());
  ASSERT_TRUE(phone.reply("done", 3));
  ASSERT_TRUE(phone.waitFor([&] { return phone.received[3].size() == 16385; }));
  {
    std::lock_guard lk(phone.mu);
    std::vector<std::pair<uint32_t, size_t>> got;
    for (const auto& c : phone.chunks) {
      if (c.id == 3) got.push_back({c.n, c.size});
    }
    // 16385 bytes is one more than a chunk holds: chunk 0 is full and chunk 1 carries the single
    // byte left.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{0, 16384}, {1, 1}}));
    for (const auto& c : phone.chunks) EXPECT_NE(c.id, 2u) << "an empty file sends no chunk";
  }

  // The outside file is tried through the link, by its absolute path and with "..". A missing file
  // in the share gets the same message as those.
  struct Case {
    int64_t id;
    std::string path;
    std::string msg;
  } cases[] = {
      {10, (share / "folder").string(), "that is a folder"},
      {11, (share / "out" / "secret.txt").string(), "path is outside the shared folders"},
      {12, (root / "outside" / "secret.txt").string(), "path is outside the shared folders"},
      {13, (share / ".." / "outside" / "secret.txt").string(), "path is outside the shared folders"},
      {14, (share / "missing").string(), "path is outside the shared folders"},
  };
  for (const auto& c : cases) {
    request("get", c.id, c.path);
    auto e = phone.reply("err", c.id);
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(*e, (Json{{"type", "err"}, {"id", c.id}, {"msg", c.msg}}));
  }
}

TEST_F(FileTransferTest, AReusedIdIsRefusedAndCancelStopsTheDownload) {
  // Large enough that the download should still be running when the second request and the cancel
  // come in.
  writeFile(share / "big.bin", randomBytes(64 * 1024 * 1024, 3));
  openChannel();
  LogCapture log;
  request("get", 7, (share / "big.bin").string());
  ASSERT_TRUE(phone.reply("getinfo", 7));
  request("get", 7, (share / "big.bin").string());
  auto e = phone.reply("err", 7);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["msg"], "transfer id already in use");
  request("cancel", 7);
  ASSERT_TRUE(pollUntil([&] { return transfer->downloadsRunning() == 0; }));
  // A reply that must not come can't be waited for, so this leaves time for a late one to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(phone.count("done", 7), 0u) << "a cancelled download ends without a reply";
  // The one error is the refusal of the reused id above; the cancel adds none.
  EXPECT_EQ(phone.count("err", 7), 1u);
  std::lock_guard lk(phone.mu);
  EXPECT_LT(phone.received[7].size(), 64u * 1024 * 1024);
}

TEST_F(FileTransferTest, AnUploadIsSavedWholeAndAnsweredWithItsName) {
  openChannel();
  // Takes the wanted name, so the upload has to be saved as "photo (1).jpg" and the reply has to
  // say so.
  writeFile(incoming / "photo.jpg", "already here");
  const std::string content = randomBytes(3 * 1024 * 1024 + 5, 11);
  LogCapture log;
  request("put", 9, "", "photo.jpg", static_cast<int64_t>(content.size()));
  auto ok = phone.reply("putok", 9);
  ASSERT_TRUE(ok) << phone.reply("err", 9, 1s).value_or(Json()).dump();
  EXPECT_EQ(*ok, (Json{{"type", "putok"}, {"id", 9}}));
  uint32_t n = 0;
  // 3 MiB and 5 bytes make 192 full chunks and one of 5 bytes, numbered 0 to 192; substr()
  // shortens the last one.
  for (size_t off = 0; off < content.size(); off += kMaxChunkData, ++n) {
    sendChunk(9, n, std::string_view(content).substr(off, kMaxChunkData));
  }
  sendChunk(9, kEndOfUpload, "ignored after an end marker");
  auto done = phone.reply("done", 9);
  ASSERT_TRUE(done) << phone.reply("err", 9, 1s).value_or(Json()).dump();
  EXPECT_EQ(*done, (Json{{"type", "done"}, {"id", 9}, {"kind", "put"}, {"name", "photo (1).jpg"}, {"bytes", content.size()}}));
  EXPECT_TRUE(slurp(incoming / "photo (1).jpg") == content);
  EXPECT_TRUE(log.contains("files: receiving \"photo (1).jpg\" (" + std::to_string(content.size()) + " bytes)"));
  EXPECT_TRUE(log.contains("files: saved \"photo (1).jpg\" (" + std::to_string(content.size()) + " bytes)"));
}

TEST_F(FileTransferTest, BadChunksAreCountedOrAnsweredAndLeaveNoFile) {
  openChannel();
  // Sizes: the largest chunk is taken, one byte more and a short header are counted.
  request("put", 1, "", "a.bin", 16384 + 16384);
  ASSERT_TRUE(phone.reply("putok", 1));
  std::string over = chunkMessage(1, 0, std::string(16385, 'x'));
  ASSERT_TRUE(pair->theirs()->sendBinary(std::span(reinterpret_cast<const uint8_t*>(over.data()), over.size())));
  ASSERT_TRUE(pair->theirs()->sendBinary(std::span(reinterpret_cast<const uint8_t*>("1234567"), 7)));
  ASSERT_TRUE(phone.waitFor([&] { return phone.rejected == 2; }));
  // Chunk 0 is still the one expected: the two rejected messages neither advanced the upload nor
  // aborted it.
  sendChunk(1, 0, std::string(16384, 'a'));
  sendChunk(1, 1, std::string(16384, 'b'));
  sendChunk(1, kEndOfUpload, "");
  ASSERT_TRUE(phone.reply("done", 1));

  // Out of order: the upload is aborted and its file deleted.
  request("put", 2, "", "b.bin", 100);
  ASSERT_TRUE(phone.reply("putok", 2));
  sendChunk(2, 1, "late");
  auto e = phone.reply("err", 2);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["msg"], "chunk out of order (want 0, got 1)");
  // Checked without polling, so the file must be gone before the error is sent.
  EXPECT_FALSE(fs::exists(incoming / "b.bin"));

  // Cancelled half-way: the file goes, and a later chunk is answered.
  request("put", 3, "", "c.bin", 100);
  ASSERT_TRUE(phone.reply("putok", 3));
  sendChunk(3, 0, std::string(50, 'c'));
  // A chunk gets no reply, so the disk is watched instead. Without this wait the cancel, a direct
  // call, could overtake the chunk on the channel.
  ASSERT_TRUE(pollUntil([&] { return fs::exists(incoming / "c.bin") && fs::file_size(incoming / "c.bin") == 50; }));
  request("cancel", 3);
  // The cancel must have deleted the file by the time the request returns.
  EXPECT_FALSE(fs::exists(incoming / "c.bin"));
  sendChunk(3, 1, std::string(50, 'c'));
  auto gone = phone.reply("err", 3);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["msg"], "no such upload");

  // More than declared; finished early.
  request("put", 4, "", "d.bin", 3);
  ASSERT_TRUE(phone.reply("putok", 4));
  sendChunk(4, 0, "four");
  EXPECT_EQ((*phone.reply("err", 4))["msg"], "more data than declared");
  request("put", 5, "", "e.bin", 20);
  ASSERT_TRUE(phone.reply("putok", 5));
  sendChunk(5, 0, "0123456789");
  sendChunk(5, kEndOfUpload, "");
  EXPECT_EQ((*phone.reply("err", 5))["msg"], "incomplete: 10 of 20 bytes");

  // The phone closes "files" with an upload under way: its file is deleted.
  request("put", 6, "", "f.bin", 100);
  ASSERT_TRUE(phone.reply("putok", 6));
  sendChunk(6, 0, "x");
  ASSERT_TRUE(pollUntil([&] { return fs::exists(incoming / "f.bin") && fs::file_size(incoming / "f.bin") == 1; }));
  pair->theirs()->close();
  // The close reaches the service's end through the connection, some time after the call, hence
  // the polling.
  ASSERT_TRUE(pollUntil([&] { return !fs::exists(incoming / "f.bin"); }));
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(incoming)) left.push_back(f.path().filename().string());
  // Only the finished upload remains. For "d.bin" and "e.bin" this is the one check that a failed
  // upload leaves nothing behind.
  EXPECT_EQ(left, std::vector<std::string>{"a.bin"});
}

TEST_F(FileTransferTest, ListsAndRefusesAsTheServiceSays) {
  openChannel();
  request("ls", 0, share.string());
  auto l = phone.reply("ls", -1);  // an "ls" reply carries no id
  ASSERT_TRUE(l);
  Json got = *l;
  EXPECT_EQ(got["type"], "ls");
  EXPECT_EQ(got["path"], share.string());
  EXPECT_EQ(got["parent"], "");
  ASSERT_EQ(got["entries"].size(), 1u) << got.dump();  // the link out is not listed
  EXPECT_EQ(got["entries"][0]["n"], "folder");

  request("ls", 0, (share / "out").string());
  auto e = phone.reply("err", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["msg"], "path is outside the shared folders");

  // Without a service nothing is answered.
  transfer->stop();
  auto replies = [&] {
    std::lock_guard lk(phone.mu);
    return phone.replies.size();
  };
  // Counted after stop(), so that replies to the earlier requests don't matter; the three kinds of
  // request that follow must add none.
  size_t before = replies();
  request("ls", 0, "");
  request("put", 1, "", "x", 1);
  request("get", 2, share.string());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(replies(), before);
}

}  // namespace
}  // namespace quor::extras
