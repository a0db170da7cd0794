// The keys a "set-config" may change, and the values each may take.
#include <algorithm>
#include <cmath>
#include <optional>

#include "common/gofmt.h"
#include "host/signaling/remoteconfig.h"
#include "host/video/families.h"

namespace quor {
namespace {

// The value as a whole number when it is one (30 and 30.0 alike).
std::optional<int64_t> wholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 1e15 a whole double converts to int64_t exactly, so the cast loses nothing. 30.0 gives
    // 30, while 30.5 fails the trunc test. Infinity and NaN are refused first, because casting
    // them is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The type test comes first because get<std::string>() throws on a value that is not a string. The
// match is exact, so "Off" is not "off".
bool textIn(const Json& v, std::initializer_list<std::string_view> allowed) {
  return v.is_string() && std::find(allowed.begin(), allowed.end(), v.get<std::string>()) != allowed.end();
}

bool knownEncoder(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  auto in = [&s](const auto& names) { return std::find(names.begin(), names.end(), s) != names.end(); };
  return s == "auto" || in(video::kEncoderCandidates) || in(video::kExtraEncoders);
}

// The value as the message gave it, for the refusal text.
std::string asGiven(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The value to store for one key, or the refusal.
Result<Json> accept(const std::string& key, const Json& v) {
  if (key == "hevc") {
    if (textIn(v, {"auto", "off"})) return v;
    return fail("hevc must be auto or off");
  }
  if (key == "maxFps") {
    auto n = wholeNumber(v);
    // The number is rebuilt from *n, so a message's 30.0 is stored as the integer 30.
    if (n && (*n == 0 || *n == 30 || *n == 60)) return Json(*n);
    return fail("maxFps must be 0, 30 or 60");
  }
  if (key == "consent") {
    if (textIn(v, {"ask", "auto"})) return v;
    return fail("consent must be ask or auto");
  }
  if (key == "encoder") {
    if (knownEncoder(v)) return v;
    return failf("encoder %v is not one this agent knows", asGiven(v));
  }
  if (key == "mfQuality") {
    auto n = wholeNumber(v);
    if (n && *n >= 0 && *n <= 100) return Json(*n);
    return fail("mfQuality must be a whole number 0-100");
  }
  if (key == "gpuConvert") {
    // Only a JSON bool passes; 1 and "true" are refused.
    if (v.is_boolean()) return v;
    return fail("gpuConvert must be true or false");
  }
  // The keys tested above are the whole list of what may be set; a new setting stays refused until
  // it gets its own branch.
  return failf("%q cannot be set remotely", key);
}

}  // namespace

// All or nothing: the first refused key fails the whole change, and the accepted values gathered
// so far are discarded. For example {"maxFps": 60.0, "hevc": "off"} gives {"maxFps": 60, "hevc":
// "off"}, but with "maxFps": 45 nothing is accepted, not even hevc.
Result<Json> checkConfigChange(const Json& change) {
  if (!change.is_object() || change.empty()) return fail("nothing to change");
  Json accepted = Json::object();
  for (const auto& [key, value] : change.items()) {
    auto v = accept(key, value);
    if (!v) return fail(v.error());
    accepted[key] = std::move(*v);
  }
  return accepted;
}

}  // namespace quor
