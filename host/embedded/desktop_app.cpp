/*
 * Exposes the program stored between two linked symbols as a view, without copying it, and fetches
 * the icon's bytes on request.
 */
#include "host/embedded/desktop_app.h"

#include "app/core/icon.h"

extern "C" const uint8_t quor_desktop_app_start[];
extern "C" const uint8_t quor_desktop_app_end[];

namespace quor::embedded {

std::span<const uint8_t> desktopAppProgram() {
  return {quor_desktop_app_start, static_cast<size_t>(quor_desktop_app_end - quor_desktop_app_start)};
}

std::vector<uint8_t> desktopAppIcon() { return app::iconICO(); }

}  // namespace quor::embedded
