// File access for the shared folders: final, link-free paths; open files and folders that
// own their handle and can tell where they really are; and the thread identity that file
// work runs under. Every function may be called from any thread; the objects are used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace quor::platform {

// How the file system compares names: ignoring letter case (Windows) or byte for byte.
bool pathsIgnoreCase();
// Whether the character separates path elements ('\\' and '/' on Windows, '/' on Linux).
bool isPathSeparator(char c);
// The separator the system writes between path elements.
char pathSeparator();

// The path made absolute and cleaned lexically (".", "..", doubled and trailing
// separators removed); nothing is looked up on disk.
std::string absoluteClean(const std::string& path);

// The final, link-free form of an existing path: every link and junction on the way is
// followed. Errors: "open <path>: ..." when it cannot be opened, "final path of <path>:
// ..." when the system cannot name it.
Result<std::string> finalPath(const std::string& path);

// What a folder listing shows of an entry.
struct FileInfo {
  bool dir = false;
  bool link = false;      // a symbolic link or junction itself (only when not followed)
  bool regular = false;   // an ordinary file: not a folder, pipe, device or socket
  int64_t size = 0;       // bytes
  int64_t modified = 0;   // whole seconds since 1970-01-01 UTC
};

// The details of the path, links followed.
Result<FileInfo> fileInfo(const std::string& path);
// Whether something is at the path (not following a final link). Errors other than
// "not there" are returned.
Result<bool> pathExists(const std::string& path);
// Creates the folder and its parents, owner only (0700) where new.
Result<void> makeFolders(const std::string& path);
// Removes a file; one that is already gone is not an error.
Result<void> deleteFile(const std::string& path);
// This process's id (names a last-resort upload file).
int64_t ownProcessId();

// An open file. The handle is closed when the object goes.
class OpenFile {
 public:
  // For reading; a final element that is a link is refused rather than followed. Never
  // waits on opening: a pipe or a device opens at once (or fails), and info() tells the
  // caller what it is.
  static Result<OpenFile> openRead(const std::string& path);
  // A new file for writing only, owner only (0600); fails when anything is at the path
  // (a link included).
  static Result<OpenFile> createNew(const std::string& path);

  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool isOpen() const;
  // Up to buf.size() bytes; 0 at the end of the file.
  Result<size_t> read(std::span<uint8_t> buf);
  Result<void> writeAll(std::span<const uint8_t> data);
  Result<FileInfo> info() const;
  // Where the open file really is, whatever path opened it.
  Result<std::string> finalPath() const;
  // Closes the handle and reports what the system said (a write-back failure shows here).
  Result<void> close();

 private:
  explicit OpenFile(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  intptr_t h_ = -1;
  std::string path_;
};

// An open folder: its entries, read relative to the handle, so a folder swapped for a
// link after it was opened is not followed.
class OpenFolder {
 public:
  // A final element that is a link is refused.
  static Result<OpenFolder> open(const std::string& path);

  OpenFolder() = default;
  OpenFolder(OpenFolder&& o) noexcept;
  OpenFolder& operator=(OpenFolder&& o) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  // The entries' names ("." and ".." left out), sorted in byte order.
  Result<std::vector<std::string>> names() const;
  // One entry's details, a link reported as a link (not followed).
  Result<FileInfo> entryInfo(const std::string& name) const;
  Result<std::string> finalPath() const;

 private:
  explicit OpenFolder(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  intptr_t h_ = -1;
  std::string path_;
  // The details names() read along (where the system gives them with the names).
  mutable std::map<std::string, FileInfo> read_;
};

// The identity file work takes on in system mode: the person signed in at the PC.
// Outside Windows there is nothing to take on: the worker runs as the agent.
struct UserIdentity {
  intptr_t token = 0;   // the person's token (Windows); kept for the life of the process
  std::string sid;      // their security identifier in string form
};
// Finds the person signed in to this agent's session. Errors: "this agent's session: ...",
// "the token of the person signed in to session N: ...", "whose token: ...".
Result<UserIdentity> signedInUser();
// Makes the calling thread act as that person and checks that it does. Errors:
// "ImpersonateLoggedOnUser: ...", and those of the check ("the thread is S, not the
// person signed in", "the thread may only identify the person (level N), not act as
// them", "the thread's own token: ...", "the thread's user: ...", "the thread's
// impersonation level: ...").
Result<void> actAsUser(const UserIdentity& who);

}  // namespace quor::platform
