/*
 * Builds a zip archive with libzip from entries whose content is a file or bytes in memory.
 * Entries are first only registered, with their Unix mode and compression; closing the archive
 * reads the content and writes the result. An early return discards the pending archive through
 * its smart pointer.
 */
#include "tools/release/package.h"

#include <zip.h>

#include <memory>

#include "common/gofmt.h"
#include "common/utf8.h"

namespace quor::release {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

constexpr zip_uint32_t kUnixExecutable = 0100755;
constexpr zip_uint32_t kUnixRegular = 0100644;

}  // namespace

Result<void> writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(utf8Path(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) return failf("create %s: libzip error %d", path.string(), err);
  for (const auto& e : entries) {
    zip_source_t* src = e.file ? zip_source_file(z.get(), e.file->c_str(), 0, -1)
                               : zip_source_buffer(z.get(), e.bytes.data(), e.bytes.size(), 0);
    if (!src) return failf("add %s: %s", e.name, zip_strerror(z.get()));
    zip_int64_t idx = zip_file_add(z.get(), e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive owns the source only after a successful add, so a failed one is freed here.
      zip_source_free(src);
      return failf("add %s: %s", e.name, zip_strerror(z.get()));
    }
    // The Unix mode sits in the upper 16 bits: 0100755 is 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (e.executable ? kUnixExecutable : kUnixRegular) << 16);
    zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // A successful zip_close frees the archive, so the smart pointer must let go first; after a
  // failure it still exists and is discarded by hand, once its error text is copied.
  zip_t* raw = z.release();
  if (zip_close(raw) != 0) {
    std::string why = zip_strerror(raw);
    zip_discard(raw);
    return failf("write %s: %s", path.string(), why);
  }
  return {};
}

}  // namespace quor::release
