// libFuzzer target for zip archives as the encoder component reads them from a server:
// any bytes give a directory or a refusal, every entry's data offset is read without a
// fault, and the package reader takes programs out of the same bytes into a scratch
// folder without ever writing outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/update/component.h"
#include "host/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::update;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto readAt = [&](int64_t off, size_t n) -> quor::Result<std::string> {
    if (off < 0 || off >= static_cast<int64_t>(bytes.size())) return std::string();
    return bytes.substr(static_cast<size_t>(off), n);
  };
  auto entries = readZipDirectory(static_cast<int64_t>(bytes.size()), readAt);
  if (entries) {
    for (const auto& e : *entries) (void)zipDataOffset(e, readAt);
  }
  static const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quor-zip-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "out");
  std::ofstream(root / "agent.zip", std::ios::binary | std::ios::trunc) << bytes;
  (void)extractPackage(root / "agent.zip", root / "out", PackageNames{"quor-host", "quor-host-console"});
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    auto name = f.path().filename().string();
    if (name != "agent.zip" && name != "out" && name != "quor-host" && name != "quor-host-console") __builtin_trap();
  }
  std::filesystem::remove_all(root / "out");
  return 0;
}
