/*
 * Computes the icon's pixels from geometry and packs them into an icon file. iconRGBA draws one
 * size, iconImage turns it into a bitmap with header and mask, and iconICO writes the directory
 * followed by the images. The put helpers write low byte first, as the format requires.
 */
#include "app/core/icon.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quor::app {

std::vector<uint8_t> iconRGBA(int size) {
  // Zero-filled, so pixels skipped outside the rounded corners stay fully transparent.
  std::vector<uint8_t> px(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  const double s = size, r = s * 0.22;  // corner radius
  auto inside = [&](double x, double y) {
    // Clamping finds the nearest point of the square inset by r; a pixel is inside when that point
    // is at most r away. At size 100, r is 22: (0.5, 0.5) clamps to (22, 22), and 924.5 exceeds
    // 484, so it is outside.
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
      // Samples pixel centres, which keeps the shape symmetric.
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

namespace {

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// One image of the icon file: a bitmap header (twice the height, for the mask), the
// pixels bottom-up as BGRA, then the 1-bit mask (all zero: alpha decides).
std::vector<uint8_t> iconImage(int size) {
  std::vector<uint8_t> b;
  auto n = static_cast<uint32_t>(size);
  put32(b, 40);
  put32(b, n);
  put32(b, 2 * n);
  put16(b, 1);
  put16(b, 32);
  put32(b, 0);
  // Mask rows are padded to whole 32-bit words: 16 pixels take 4 bytes, 48 take 8.
  uint32_t maskRow = ((n + 31) / 32) * 4;
  put32(b, n * n * 4 + maskRow * n);
  for (int i = 0; i < 4; ++i) put32(b, 0);
  auto px = iconRGBA(size);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * n + static_cast<size_t>(x)) * 4];
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  b.resize(b.size() + maskRow * n, 0);
  return b;
}

}  // namespace

std::vector<uint8_t> iconICO() {
  constexpr int kSizes[] = {16, 32, 48, 256};
  constexpr uint32_t kCount = std::size(kSizes);
  std::vector<uint8_t> out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, kCount);
  std::vector<std::vector<uint8_t>> images;
  // Image data starts after the 6-byte header and four 16-byte entries, at 70. The 16-pixel image
  // takes 40 + 1024 + 64 = 1128 bytes, so the next starts at 1198.
  uint32_t offset = 6 + 16 * kCount;
  for (int size : kSizes) {
    images.push_back(iconImage(size));
    out.push_back(static_cast<uint8_t>(size == 256 ? 0 : size));  // 0 means 256
    out.push_back(static_cast<uint8_t>(size == 256 ? 0 : size));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(images.back().size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(images.back().size());
  }
  // Must keep the directory's order, since the offsets were summed in it.
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

}  // namespace quor::app
