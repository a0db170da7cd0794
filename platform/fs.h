// Files: whole-file reads and the replace-by-rename write that state files use.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace quor {

// The file's bytes; errors read "open <path>: no such file or directory" and the like.
Result<std::string> readFile(const std::filesystem::path& path);

// Writes the bytes to path (created or truncated) with the mode for a new file.
Result<void> writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes path + ".new" with the mode, flushes it to disk and renames it over path, so
// readers see the old or the new content, never a part. The ".new" file is removed
// when the write fails.
Result<void> writeFileReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Renames from over to; errors read "rename <from> <to>: ...".
Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

bool fileExists(const std::filesystem::path& path);

// Sets the file's access and modification times to the instant.
Result<void> setFileTimes(const std::filesystem::path& path, std::chrono::system_clock::time_point t);

// Removes a file; a file that is not there is not an error.
Result<void> removeFile(const std::filesystem::path& path);

// The last maxBytes bytes of a file (all of a smaller one) and the offset they start at.
struct FileTail {
  std::string bytes;
  uint64_t start = 0;
};
Result<FileTail> readFileTail(const std::filesystem::path& path, uint64_t maxBytes);

// Opens a file for appending, creating it with the mode when it is not there.
Result<std::FILE*> openAppend(const std::filesystem::path& path, mode_t mode);

}  // namespace quor
