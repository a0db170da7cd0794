/*
 * Remembers the window's place between runs and brings it back within reach when the monitors have
 * changed. rememberedPlace reads the file, passes the result through ontoMonitors and logs a move;
 * writePlacement stores the same keys that readPlacement expects.
 */
#include "app/core/placement.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/applog.h"
#include "platform/fs.h"

namespace quor::app {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxPlacementFile = 4096;

std::optional<int32_t> int32At(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  // Read as 64 bits before the range check, so 3000000000 is refused instead of wrapping to a
  // negative number.
  auto v = j[key].get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// How far two ranges [a, a+n) and [b, b+m) overlap.
int64_t overlap(int64_t a, int64_t n, int64_t b, int64_t m) {
  // Ranges that lie apart give a negative difference, raised to 0. [0, 100) and [80, 180) give 100
  // - 80 = 20. The 64-bit parameters keep sums of 32-bit values from overflowing.
  return std::max<int64_t>(0, std::min(a + n, b + m) - std::max(a, b));
}

}  // namespace

std::optional<Placement> readPlacement(const std::filesystem::path& appData) {
  auto bytes = readFile(appData / kPlacementFile);
  if (!bytes || bytes->size() > kMaxPlacementFile) return std::nullopt;
  json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto x = int32At(j, "X"), y = int32At(j, "Y"), w = int32At(j, "W"), h = int32At(j, "H");
  // One missing or undersized number discards the whole placement, whereas "Max" may be absent and
  // then counts as false.
  if (!x || !y || !w || !h || *w < kMinWidth || *h < kMinHeight) return std::nullopt;
  bool max = j.contains("Max") && j["Max"].is_boolean() && j["Max"].get<bool>();
  return Placement{*x, *y, *w, *h, max};
}

Result<void> writePlacement(const std::filesystem::path& appData, const Placement& p) {
  json j = {{"X", p.X}, {"Y", p.Y}, {"W", p.W}, {"H", p.H}, {"Max", p.Max}};
  return writeFileReplace(appData / kPlacementFile, j.dump(), 0600);
}


Placement ontoMonitors(const Placement& p, const std::vector<Rect>& monitors) {
  for (const auto& m : monitors) {
    // Only the strip along the window's top counts, and one monitor alone must show enough of it.
    if (overlap(p.X, p.W, m.x, m.w) >= kGripWidth && overlap(p.Y, kGripHeight, m.y, m.h) >= kGripHeight) return p;
  }
  if (monitors.empty()) return p;
  const Rect& m = monitors.front();
  Placement q = p;
  // The minimum is applied last, so it wins on a monitor smaller than it.
  q.W = std::max(kMinWidth, std::min(p.W, m.w));
  q.H = std::max(kMinHeight, std::min(p.H, m.h));
  // Centres the window; one wider than the monitor starts at its left edge. With m.x 1920, m.w
  // 1920 and q.W 1000, X is 1920 + 460 = 2380.
  q.X = m.x + std::max(0, (m.w - q.W) / 2);
  q.Y = m.y + std::max(0, (m.h - q.H) / 2);
  return q;
}

std::optional<Placement> rememberedPlace(const std::filesystem::path& appData, const std::vector<Rect>& monitors,
                                         const AppLog& log) {
  auto p = readPlacement(appData);
  if (!p) return p;
  Placement q = ontoMonitors(*p, monitors);
  if (q.X != p->X || q.Y != p->Y || q.W != p->W || q.H != p->H) {
    log.logf("the remembered place %d,%d %dx%d is on no monitor; the window opens at %d,%d %dx%d", p->X, p->Y, p->W, p->H, q.X,
             q.Y, q.W, q.H);
  }
  return q;
}

}  // namespace quor::app
