// The encoder component: fetching an ffmpeg build named in the signed release, either the
// whole archive or ffmpeg.exe alone out of it by HTTP range requests, checked against the
// owner's checksums; the address check, the build id and the nightly window.
//
// Threads: rangeReaderAt may be read from several threads; everything else is called by
// one task at a time (the update task, or start-up).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "host/update/release.h"

namespace quor::update {

inline constexpr int64_t kMaxFFmpegArchiveBytes = 419430400;  // 400 MiB
inline constexpr int64_t kMaxFFmpegExeBytes = 629145600;      // 600 MiB
inline constexpr Duration kFFmpegFetchTimeout = std::chrono::minutes(20);
inline constexpr int64_t kRangeBlockBytes = 65536;
// The central directory of an archive is read whole; none that is published comes near this.
inline constexpr uint64_t kMaxZipDirectoryBytes = 16u << 20;  // 16 MiB

// "<version>-<first 12 characters of the lower-case sha256>".
std::string buildID(const ffmpegRelease& e);
// https with a host; http only to 127.0.0.1 or localhost.
bool componentURLOK(std::string_view url);
// 22:00 to 09:59 local time, or always when "QUOR_TEST_MAINT_ALWAYS" is "1".
bool inMaintenanceWindow(std::chrono::system_clock::time_point t,
                         const std::function<std::string(const std::string&)>& getEnv);

// Random access to a remote file in 64 KiB blocks fetched by range requests and kept for
// the reader's life.
class rangeReaderAt {
 public:
  static Result<std::unique_ptr<rangeReaderAt>> open(std::string url, Duration timeout = kFFmpegFetchTimeout);
  rangeReaderAt(const rangeReaderAt&) = delete;
  rangeReaderAt& operator=(const rangeReaderAt&) = delete;
  int64_t size() const { return size_; }
  const std::string& url() const { return url_; }
  // Up to n bytes at off; fewer only at the end of the file.
  Result<std::string> readAt(int64_t off, size_t n);

 private:
  rangeReaderAt(std::string url, int64_t size, Duration timeout) : url_(std::move(url)), size_(size), timeout_(timeout) {}
  Result<std::string> block(int64_t k);

  std::string url_;
  int64_t size_ = 0;
  Duration timeout_;
  std::mutex mu_;
  std::map<int64_t, std::string> blocks_;
};

// The total size of a remote file, from the answer to a range request for its first byte.
Result<int64_t> remoteSize(const std::string& url, Duration timeout = kFFmpegFetchTimeout);

// One entry of a zip archive's central directory.
struct zipEntryInfo {
  std::string name;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  int64_t compressedSize = 0;
  int64_t size = 0;
  int64_t localHeaderOffset = 0;
};
// Reads the central directory through readAt (offset, length) of an archive of `size`
// bytes. Archives whose directory needs the 64-bit extensions are refused.
Result<std::vector<zipEntryInfo>> readZipDirectory(
    int64_t size, const std::function<Result<std::string>(int64_t off, size_t n)>& readAt);
// Where an entry's data begins, from its local header (30 bytes + name + extra field).
Result<int64_t> zipDataOffset(const zipEntryInfo& e,
                              const std::function<Result<std::string>(int64_t off, size_t n)>& readAt);

// The whole archive: downloaded with its checksum checked, "exe" taken out as
// <dir>/ffmpeg.exe. Returns that path.
Result<std::filesystem::path> fetchFFmpeg(const ffmpegRelease& e, const std::filesystem::path& dir);
// ffmpeg.exe alone, by range requests, checked against "exeSha256", "exeSize" and the
// archive's CRC-32.
Result<std::filesystem::path> fetchFFmpegExe(const ffmpegRelease& e, const std::filesystem::path& dir);
// fetchFFmpegExe when the entry signs the program itself, falling back to the archive.
Result<std::filesystem::path> fetchFFmpegBest(const ffmpegRelease& e, const std::filesystem::path& dir);

}  // namespace quor::update
