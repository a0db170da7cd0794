#include "app/core/placement.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace quor::app {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxPlacementFile = 4096;

std::optional<int32_t> int32At(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  auto v = j[key].get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::optional<Placement> readPlacement(const std::filesystem::path& appData) {
  auto bytes = readFile(appData / kPlacementFile);
  if (!bytes || bytes->size() > kMaxPlacementFile) return std::nullopt;
  json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto x = int32At(j, "X"), y = int32At(j, "Y"), w = int32At(j, "W"), h = int32At(j, "H");
  if (!x || !y || !w || !h || *w < kMinWidth || *h < kMinHeight) return std::nullopt;
  bool max = j.contains("Max") && j["Max"].is_boolean() && j["Max"].get<bool>();
  return Placement{*x, *y, *w, *h, max};
}

Result<void> writePlacement(const std::filesystem::path& appData, const Placement& p) {
  json j = {{"X", p.X}, {"Y", p.Y}, {"W", p.W}, {"H", p.H}, {"Max", p.Max}};
  return writeFileReplace(appData / kPlacementFile, j.dump(), 0600);
}

}  // namespace quor::app
