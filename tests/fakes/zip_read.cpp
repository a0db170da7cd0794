/*
 * Walks a zip archive with libzip and collects each readable entry's uncompressed bytes under its
 * name, so a later entry with the same name replaces an earlier one.
 */
#include "tests/fakes/zip_read.h"

#include <zip.h>

namespace quor::testing {

std::map<std::string, std::string> readZip(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string body(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, body.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = body;
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

}  // namespace quor::testing
