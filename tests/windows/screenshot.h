// Screenshots of the Windows test programs: the whole screen as a 24-bit BMP file.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quor::wintest {

// The whole screen as a 24-bit BMP, when QUOR_SHOT_DIR names a folder.
inline void screenshot(const char* name) {
  const char* dir = std::getenv("QUOR_SHOT_DIR");
  if (!dir) return;
  // Gives the windows time to finish drawing, since the copy takes whatever is on screen at that
  // moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr), mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  // A positive height means the rows run from the bottom up.
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  // BMP rows are padded to a multiple of 4 bytes: a width of 1366 needs 4098, so the stride is
  // 4100.
  int stride = (w * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<size_t>(stride) * h);
  GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  // The bitmap must leave the memory context before it can be deleted.
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER bf{};
  bf.bfType = 0x4D42;
  // The pixels follow both headers directly, at 14 + 40 = 54 bytes, as 24-bit colour needs no
  // palette.
  bf.bfOffBits = sizeof bf + sizeof bi;
  bf.bfSize = bf.bfOffBits + static_cast<DWORD>(pixels.size());
  std::string path = std::string(dir) + "/" + name + ".bmp";
  // If the file can't be opened, the screenshot is silently skipped.
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(&bf, sizeof bf, 1, f);
    std::fwrite(&bi, sizeof bi, 1, f);
    std::fwrite(pixels.data(), 1, pixels.size(), f);
    std::fclose(f);
  }
}

}  // namespace quor::wintest
