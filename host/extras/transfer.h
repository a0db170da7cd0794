// The file transfer protocol of one session: requests and replies as JSON on "input",
// file contents as chunks on "files". Downloads run on a task of their own each and are
// held back by the channel's buffered amount; upload chunks run, in arrival order, on the
// transfer's own files task, so no disk write ever runs on the WebRTC stack's thread.
//
// Threads: onRequest from the control channel's task; attach, the channel's callbacks
// and setService/stop from any thread. Every member is guarded by `mu_`; nothing is
// called out while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/sync.h"
#include "host/extras/files.h"
#include "rtc/datachannel.h"

namespace quor::extras {

// A download waits while more than this much is queued on the channel (1 MiB) ...
inline constexpr size_t kFilesHighWater = size_t{1} << 20;
// ... checking at least this often, besides the channel's low-water callback.
inline constexpr std::chrono::milliseconds kFilesWaitStep{5};

// What the control channel read from a file request.
struct FileRequest {
  std::string path;
  std::string name;
  int64_t size = 0;
  int64_t id = 0;
};

struct TransferHooks {
  std::function<void(const Json&)> sendJSON;            // a reply on "input"
  std::function<void()> reject;                          // a malformed chunk, counted
  std::function<void(std::function<void()>)> spawn;      // a task of its own; default: a thread
};

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
 public:
  static std::shared_ptr<FileTransfer> create(TransferHooks hooks);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // The session's file service (startExtras); none turns file requests off.
  void setService(std::shared_ptr<FileService> svc);
  std::shared_ptr<FileService> service() const;
  // The end of the extras: every download is cancelled, every partial upload deleted.
  void stop();

  // The phone opened "files": its messages become chunks, its close aborts the uploads.
  void attach(std::shared_ptr<rtc::DataChannel> dc);
  // "ls", "get", "put" or "cancel" from the control channel, its checks passed.
  void onRequest(const std::string& kind, const FileRequest& r);
  // One message on "files" (queued for the files task).
  void onFileChunk(std::string message);
  // The "files" channel closed: partial uploads are deleted.
  void channelClosed();

  size_t downloadsRunning() const;

 private:
  explicit FileTransfer(TransferHooks hooks);
  void err(int64_t id, const std::string& msg);
  void ls(const std::shared_ptr<FileService>& svc, const FileRequest& r);
  void put(const std::shared_ptr<FileService>& svc, const FileRequest& r);
  void cancel(int64_t id);
  void sendFile(std::shared_ptr<FileService> svc, int64_t id, std::string path);
  void streamFile(Download& d, int64_t id, const std::shared_ptr<Signal>& cancelled,
                  const std::shared_ptr<rtc::DataChannel>& dc);
  // Waits while the channel holds more than the high water; false: stop (cancelled or closed).
  bool waitForRoom(const std::shared_ptr<Signal>& cancelled, const std::shared_ptr<rtc::DataChannel>& dc);
  void handleChunkSafely(const std::string& message);
  void handleChunk(const std::string& message);

  TransferHooks hooks_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // the channel drained, or a download was cancelled
  std::shared_ptr<FileService> svc_;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::map<int64_t, std::shared_ptr<Signal>> gets_;

  std::shared_ptr<Chan<std::string>> chunks_;  // upload chunks for the files task
  std::thread chunkTask_;
};

}  // namespace quor::extras
