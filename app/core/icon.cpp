#include "app/core/icon.h"

#include <algorithm>
#include <cmath>

namespace quor::app {

std::vector<uint8_t> iconRGBA(int size) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  const double s = size, r = s * 0.22;  // corner radius
  auto inside = [&](double x, double y) {
    double cx = std::clamp(x, r, s - r), cy = std::clamp(y, r, s - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  // The "H": two posts and a bar, in fractions of the size.
  auto letter = [&](double x, double y) {
    double fx = x / s, fy = y / s;
    bool rows = fy >= 0.24 && fy <= 0.76;
    bool posts = (fx >= 0.28 && fx <= 0.40) || (fx >= 0.60 && fx <= 0.72);
    bool bar = fx >= 0.28 && fx <= 0.72 && fy >= 0.45 && fy <= 0.55;
    return rows && (posts || bar);
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)) * 4];
      double cx = x + 0.5, cy = y + 0.5;
      if (!inside(cx, cy)) continue;
      if (letter(cx, cy)) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0xE0, p[1] = 0x8A, p[2] = 0x10;
      }
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace quor::app
