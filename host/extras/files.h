// The file service: the phone browses a fixed set of shared folders, downloads any file
// inside them and uploads files into one incoming folder. Every path the phone names is
// turned into its final, link-free form and must lie inside a shared folder; nothing
// outside them is listed, read or written; only regular files are sent (a named pipe
// would hold a download for ever). An upload that fails or is cancelled never leaves its
// partial file behind, and one whose new file turns out to lie outside the shares (a
// link swapped in for the incoming folder) is deleted and refused.
//
// Threads: every exported operation may be called from any thread. With a runner (system
// mode) each runs on the runner's one worker thread; without one, on the caller's. `mu_`
// guards only the uploads in progress; each upload has its own lock around its file, so a
// cancel from the control channel and a chunk from the files channel never meet on a
// closed file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/fileaccess.h"

namespace quor::extras {

// Runs a function to completion as the person signed in at the PC (on its own thread)
// and then returns.
using fileRunner = std::function<void(const std::function<void()>&)>;

// A listing has at most this many entries.
inline constexpr size_t kMaxListEntries = 2000;
// At most this many uploads run at once.
inline constexpr size_t kMaxUploadsAtOnce = 4;
// The upload limit when none is configured (or a non-positive one): 4 GiB.
inline constexpr int64_t kDefaultMaxPut = int64_t{4} << 30;
inline constexpr int64_t kMiB = 1 << 20;

// One line of a listing.
struct fileEntry {
  std::string n;   // the entry's name; for a root, its full path
  bool d = false;  // a folder
  int64_t s = 0;   // size in bytes
  int64_t m = 0;   // last modification, whole seconds since 1970-01-01 UTC
};
Json toJson(const fileEntry& e);

struct Listing {
  std::string path;    // the listed folder's final path; empty for the list of roots
  std::string parent;  // the folder above it, empty when none inside the shares
  std::vector<fileEntry> entries;
};

// A file opened for download.
struct Download {
  platform::OpenFile file;
  int64_t size = 0;   // bytes at opening
  std::string name;   // base name
};

struct Saved {
  std::string path;
  int64_t bytes = 0;
};

class FileService {
 public:
  // roots: the configured shared folders; incoming: where uploads land (made if missing,
  // always shared, first); maxPut: the largest upload in bytes (0 or less: 4 GiB); as:
  // the runner of system mode, or none. Errors: "incoming dir: ...", "no usable shared
  // folders".
  static Result<std::shared_ptr<FileService>> NewFileServiceAs(const std::vector<std::string>& roots,
                                                               const std::string& incoming, int64_t maxPut,
                                                               fileRunner as);
  ~FileService();

  // An empty path lists the shared folders themselves.
  Result<Listing> Ls(const std::string& path);
  Result<Download> Open(const std::string& path);
  // The path the upload is written to.
  Result<std::string> StartPut(int64_t id, const std::string& name, int64_t size);
  Result<void> WritePut(int64_t id, uint32_t n, std::span<const uint8_t> data);
  Result<Saved> FinishPut(int64_t id);
  void AbortPut(int64_t id);
  void AbortAll();

  const std::vector<std::string>& roots() const { return roots_; }
  const std::string& incoming() const { return incoming_; }
  int64_t maxPut() const { return maxPut_; }
  size_t uploadsInProgress() const;

  // The final path of a path the phone named, if it lies inside the shares; else "path
  // is outside the shared folders". A path not written inside a share is refused before
  // anything is opened; then links are followed and the final path is checked again.
  Result<std::string> resolve(const std::string& path) const;
  bool contains(std::string_view finalPath) const;

 private:
  struct putJob;
  FileService() = default;
  template <class F>
  auto run(F&& f) -> decltype(f());

  Result<void> init(const std::vector<std::string>& roots);
  Result<Listing> ls(const std::string& path);
  Result<Listing> lsRoots();
  Result<Download> open(const std::string& path);
  Result<std::string> startPut(int64_t id, const std::string& name, int64_t size);
  Result<void> writePut(int64_t id, uint32_t n, std::span<const uint8_t> data);
  Result<Saved> finishPut(int64_t id);
  void abortPut(int64_t id);
  void abortAll();
  // Takes the job out of the map if it is still there; the caller then ends it.
  void forget(int64_t id, const std::shared_ptr<putJob>& job);

  std::vector<std::string> roots_;
  std::string incoming_;
  int64_t maxPut_ = kDefaultMaxPut;
  fileRunner as_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<putJob>> puts_;
};

// ---- Path and name rules (pure; files_names.cpp) ----

// Whether the final path equals the root or lies beneath it. A root that ends in a
// separator (a whole drive) holds everything beneath it.
bool pathWithin(std::string_view root, std::string_view path);
// The folder that holds the path; the path itself for a root ("/", "C:\").
std::string parentOf(const std::string& path);
// The last element of a path.
std::string baseName(std::string_view path);
// folder + separator + name.
std::string joinPath(const std::string& folder, const std::string& name);

// An upload's name made safe to create: the last path element, no NUL, no device name,
// no character the file system refuses, at most 180 bytes (cut at a character boundary,
// the extension kept). Error: "bad file name".
Result<std::string> safeName(std::string_view name);
// folder\name if nothing is there, else "base (n).ext" for the first free n up to 9999,
// else "base-<pid>.ext" unchecked.
std::string uniquePath(const std::string& folder, const std::string& name);

// The runner that does file work as the person signed in at the PC: none outside system
// mode. In system mode the worker is started once per process, and every later call
// gets the same runner, or the same error.
Result<std::optional<fileRunner>> filesAsUser(bool systemMode);

// A session's file service from the configuration's shares, incoming folder and upload
// limit in MiB, run as the signed-in person in system mode. Logs what it shares, or why
// file transfer is off (then none).
std::shared_ptr<FileService> startFiles(const std::vector<std::string>& shareRoots, const std::string& incoming,
                                        int64_t maxUploadMB, bool systemMode);

}  // namespace quor::extras
