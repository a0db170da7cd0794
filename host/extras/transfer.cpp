/*
 * Moves files between the phone and a FileService: requests come in through onRequest, answers
 * leave as JSON through the sendJSON hook, and file bytes travel as chunks on the channel given to
 * attach. Downloads are streamed by spawned functions, while upload chunks pass through one queue
 * to one task, which keeps them in the order WritePut insists on. `mu_` guards the service, the
 * channel and the download signals; calls into FileService are made outside it.
 */
#include "host/extras/transfer.h"

#include <array>

#include "common/gofmt.h"
#include "common/log.h"
#include "host/extras/chunk.h"

namespace quor::extras {
namespace {

// Upload chunks waiting for the files task (4 MiB); the stack's thread waits beyond that,
// which holds the phone back through the transport's own flow control.
constexpr size_t kQueuedChunks = 256;

}  // namespace

std::shared_ptr<FileTransfer> FileTransfer::create(TransferHooks hooks) {
  if (!hooks.spawn) {
    hooks.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  }
  std::shared_ptr<FileTransfer> t(new FileTransfer(std::move(hooks)));
  // The task shares the queue and holds the transfer only while it handles a chunk, so
  // the transfer may go (even on this task) while the task drains what is left.
  t->chunkTask_ = std::thread([q = t->chunks_, w = std::weak_ptr<FileTransfer>(t)] {
    while (auto m = q->recv()) {
      if (auto self = w.lock()) self->handleChunkSafely(*m);
    }
  });
  return t;
}

FileTransfer::FileTransfer(TransferHooks hooks)
    : hooks_(std::move(hooks)), chunks_(std::make_shared<Chan<std::string>>(kQueuedChunks)) {}

// Closing the queue ends the task's loop. The last reference may be dropped by the task itself
// while it handles a chunk, and a thread cannot join itself, so it is detached then.
FileTransfer::~FileTransfer() {
  chunks_->close();
  if (chunkTask_.get_id() == std::this_thread::get_id()) chunkTask_.detach();
  else if (chunkTask_.joinable()) chunkTask_.join();
  stop();
}

void FileTransfer::setService(std::shared_ptr<FileService> svc) {
  std::lock_guard lk(mu_);
  svc_ = std::move(svc);
}

// Hands out a shared copy, so a caller can finish its work on the service even if stop() drops it
// meanwhile.
std::shared_ptr<FileService> FileTransfer::service() const {
  std::lock_guard lk(mu_);
  return svc_;
}

size_t FileTransfer::downloadsRunning() const {
  std::lock_guard lk(mu_);
  return gets_.size();
}

// Empties the members under the lock but signals and aborts outside it, so no file work holds up
// other users of `mu_`. A second call finds nothing left to do, which lets the destructor call it
// again.
void FileTransfer::stop() {
  std::shared_ptr<FileService> svc;
  std::map<int64_t, std::shared_ptr<Signal>> gets;
  {
    std::lock_guard lk(mu_);
    svc = std::move(svc_);
    gets.swap(gets_);
  }
  for (auto& [id, sig] : gets) sig->close();
  room_.notify_all();
  if (svc) svc->AbortAll();
}

void FileTransfer::attach(std::shared_ptr<rtc::DataChannel> dc) {
  // The callbacks hold weak references: this object keeps the channel in `dc_`, so strong ones
  // would form a cycle and neither would be freed.
  std::weak_ptr<FileTransfer> w = weak_from_this();
  // The same limit that waitForRoom tests, so the event comes just when a waiting download may go
  // on.
  dc->setBufferedAmountLowThreshold(kFilesHighWater);
  dc->onBufferedAmountLow([w] {
    if (auto t = w.lock()) t->room_.notify_all();
  });
  dc->onMessage([w](rtc::DataChannel::Message m) {
    if (auto t = w.lock()) t->onFileChunk(std::move(m.data));
  });
  dc->onClose([w] {
    if (auto t = w.lock()) t->channelClosed();
  });
  std::lock_guard lk(mu_);
  dc_ = std::move(dc);
}

// Uploads are aborted here; a download waiting for room is woken, sees the channel closed and ends
// by itself.
void FileTransfer::channelClosed() {
  if (auto svc = service()) svc->AbortAll();
  room_.notify_all();
}

void FileTransfer::err(int64_t id, const std::string& msg) {
  hooks_.sendJSON(Json{{"type", "err"}, {"id", id}, {"msg", msg}});
}

// ---- Requests on "input" ----

void FileTransfer::onRequest(const std::string& kind, const FileRequest& r) {
  // Handled before the service check, so a running download can be cancelled even when no service
  // is set.
  if (kind == "cancel") return cancel(r.id);
  auto svc = service();
  if (!svc) return;  // files are off: nothing is answered
  if (kind == "ls") return ls(svc, r);
  if (kind == "put") return put(svc, r);
  if (kind == "get") {
    // Streaming lasts as long as the transfer, so it must not block the caller; the captured
    // shared pointers keep this object and the service alive until it ends.
    hooks_.spawn([self = shared_from_this(), svc, id = r.id, path = r.path] { self->sendFile(svc, id, path); });
  }
}

void FileTransfer::ls(const std::shared_ptr<FileService>& svc, const FileRequest& r) {
  auto l = svc->Ls(r.path);
  // A listing request carries no transfer id into its answer, so its errors go out under id 0.
  if (!l) return err(0, l.error().text());
  Json entries = Json::array();
  for (const auto& e : l->entries) entries.push_back(toJson(e));
  hooks_.sendJSON(Json{{"type", "ls"}, {"path", l->path}, {"parent", l->parent}, {"entries", std::move(entries)}});
}

void FileTransfer::put(const std::shared_ptr<FileService>& svc, const FileRequest& r) {
  auto path = svc->StartPut(r.id, r.name, r.size);
  if (!path) return err(r.id, path.error().text());
  logPrintf("files: receiving %q (%d bytes)", baseName(*path), r.size);
  hooks_.sendJSON(Json{{"type", "putok"}, {"id", r.id}});
}

// An id may belong to a download or an upload, so both are tried; AbortPut ignores an id it does
// not know. Erasing the entry at once frees the id for a new download while the old one is still
// winding down.
void FileTransfer::cancel(int64_t id) {
  std::shared_ptr<FileService> svc;
  {
    std::lock_guard lk(mu_);
    if (auto it = gets_.find(id); it != gets_.end()) {
      it->second->close();
      gets_.erase(it);
    }
    svc = svc_;
  }
  room_.notify_all();
  if (svc) svc->AbortPut(id);
}

// ---- Downloads ----

void FileTransfer::sendFile(std::shared_ptr<FileService> svc, int64_t id, std::string path) {
  auto d = svc->Open(path);
  if (!d) return err(id, d.error().text());
  auto cancelled = std::make_shared<Signal>();
  std::shared_ptr<rtc::DataChannel> dc;
  bool inUse = false;
  {
    std::lock_guard lk(mu_);
    inUse = gets_.contains(id);
    if (!inUse) gets_[id] = cancelled;
    dc = dc_;
  }
  if (inUse) return err(id, "transfer id already in use");
  streamFile(*d, id, cancelled, dc);
  std::lock_guard lk(mu_);
  // Removes only this download's own entry. If id 7 was cancelled and reused, the map now holds
  // the newer signal, and erasing it would leave that download impossible to cancel.
  if (auto it = gets_.find(id); it != gets_.end() && it->second == cancelled) gets_.erase(it);
}

void FileTransfer::streamFile(Download& d, int64_t id, const std::shared_ptr<Signal>& cancelled,
                              const std::shared_ptr<rtc::DataChannel>& dc) {
  if (!dc || !dc->isOpen()) return err(id, "no file channel");
  hooks_.sendJSON(Json{{"type", "getinfo"}, {"id", id}, {"name", d.name}, {"size", d.size}});
  std::array<uint8_t, kMaxChunkMessage> buf;
  uint32_t n = 0;
  int64_t total = 0;
  for (;;) {
    if (cancelled->closed()) {
      logPrintf("files: send %d cancelled", id);
      return;
    }
    // Data is read in behind the space kept for the header, so both go out as one message without
    // copying.
    auto got = d.file.read(std::span(buf).subspan(kChunkHeader));
    if (!got) return err(id, gofmt("read failed after %d bytes", total));
    // A read of zero bytes is the end of the file. An empty file therefore sends no chunk, just
    // "getinfo" and then "done" with 0 bytes.
    if (*got == 0) break;
    if (!waitForRoom(cancelled, dc)) return;
    writeChunkHeader(std::span(buf).first<kChunkHeader>(), static_cast<uint32_t>(id), n);
    if (!dc->sendBinary(std::span(buf).first(kChunkHeader + *got))) return err(id, "send failed");
    ++n;
    total += static_cast<int64_t>(*got);
  }
  hooks_.sendJSON(Json{{"type", "done"}, {"id", id}, {"kind", "get"}, {"name", d.name}, {"bytes", total}});
  logPrintf("files: sent %q (%d bytes)", d.name, total);
}

// Blocks until the channel's buffer is down to kFilesHighWater; false means cancelled or closed.
// The wait is timed because wake-ups are sent without holding `mu_`, so one could fall between the
// test and the wait.
bool FileTransfer::waitForRoom(const std::shared_ptr<Signal>& cancelled, const std::shared_ptr<rtc::DataChannel>& dc) {
  std::unique_lock lk(mu_);
  while (dc->bufferedAmount() > kFilesHighWater) {
    room_.wait_for(lk, kFilesWaitStep);
    if (cancelled->closed() || !dc->isOpen()) return false;
  }
  return true;
}

// ---- Upload chunks on "files" ----

void FileTransfer::onFileChunk(std::string message) { chunks_->send(std::move(message)); }

// Runs on the chunk task, where an escaping exception would end the whole process; here it costs
// one chunk.
void FileTransfer::handleChunkSafely(const std::string& message) {
  try {
    handleChunk(message);
  } catch (const std::exception& e) {
    logPrintf("files: a chunk failed: %s", e.what());
  }
}

void FileTransfer::handleChunk(const std::string& message) {
  auto c = parseChunk(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  if (!c) {
    if (hooks_.reject) hooks_.reject();
    return;
  }
  auto svc = service();
  if (!svc) return;
  // This chunk number marks the end and carries nothing to write. With 100 bytes declared, chunks
  // 0 and 1 of 60 and 40 bytes and then the marker save the file; without chunk 1, FinishPut
  // deletes it and reports "incomplete: 60 of 100 bytes".
  if (c->n == kEndOfUpload) {
    auto saved = svc->FinishPut(c->id);
    if (!saved) {
      logPrintf("files: upload %d failed: %v", c->id, saved.error());
      return err(c->id, saved.error().text());
    }
    std::string name = baseName(saved->path);
    logPrintf("files: saved %q (%d bytes)", name, saved->bytes);
    hooks_.sendJSON(Json{{"type", "done"}, {"id", c->id}, {"kind", "put"}, {"name", name}, {"bytes", saved->bytes}});
    return;
  }
  // A refused chunk ends the upload in most cases, as WritePut drops the job and its file; chunks
  // still queued for that id are then answered with "no such upload".
  if (auto w = svc->WritePut(c->id, c->n, c->data); !w) {
    logPrintf("files: upload %d: %v", c->id, w.error());
    err(c->id, w.error().text());
  }
}

}  // namespace quor::extras
