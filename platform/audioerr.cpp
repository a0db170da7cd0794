// The texts of COM errors and GUIDs that audio capture reports, the same on every system.
#include <array>
#include <utility>

#include "common/gofmt.h"
#include "platform/audio.h"

namespace quor::platform {
namespace {

// Gives audio capture errors and GUIDs their fixed text form. comErrorText scans this table from
// the top and falls back to the bare number for a code it does not hold. The array size must be
// kept equal to the number of entries: a larger size would add entries with code 0 and a null
// name, which an hr of 0 would then match.
constexpr std::array<std::pair<uint32_t, const char*>, 29> kHresultNames{{
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070490, "ERROR_NOT_FOUND (no default playback device?)"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004005, "E_FAIL"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},
    {0x88890002, "AUDCLNT_E_ALREADY_INITIALIZED"},
    {0x88890003, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED (endpoint went away)"},
    {0x88890005, "AUDCLNT_E_NOT_STOPPED"},
    {0x88890006, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE (endpoint held in exclusive mode)"},
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING (audiosrv stopped)"},
    {0x88890011, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
    {0x88890012, "AUDCLNT_E_EXCLUSIVE_MODE_ONLY"},
    {0x88890013, "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL"},
    {0x88890014, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
    {0x88890015, "AUDCLNT_E_INCORRECT_BUFFER_SIZE"},
    {0x88890016, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
    {0x88890017, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
    {0x88890018, "AUDCLNT_E_BUFFER_ERROR"},
    {0x88890019, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
    {0x88890020, "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
    {0x88890021, "AUDCLNT_E_INVALID_STREAM_FLAG"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED"},
}};

}  // namespace

// The number stays in the text even when the name is known. With op "Initialize", 0x88890008 gives
// "Initialize: AUDCLNT_E_UNSUPPORTED_FORMAT (HRESULT 0x88890008)", while 0x88890007, not in the
// table, gives "Initialize: HRESULT 0x88890007".
std::string comErrorText(std::string_view op, uint32_t hr) {
  for (const auto& [code, name] : kHresultNames) {
    if (code == hr) return gofmt("%s: %s (HRESULT 0x%08X)", op, name, hr);
  }
  return gofmt("%s: HRESULT 0x%08X", op, hr);
}

// The first three fields print as numbers and Data4 byte by byte in order, its first two bytes
// before the last dash.
std::string guidString(const Guid& g) {
  return gofmt("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
               g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace quor::platform
