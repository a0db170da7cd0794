// The app's icon, drawn by the program itself (so it is carried in the program): an amber
// rounded square with a white "H". RGBA rows, `size` by `size` pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace quor::app {

std::vector<uint8_t> iconRGBA(int size);

// The icon as an .ico file: 16, 32, 48 and 256 pixel images, 32-bit with alpha.
std::vector<uint8_t> iconICO();

}  // namespace quor::app
