// The encoder families the configuration may choose (and, through levels.h, the names of
// the quality levels).
#pragma once

#include <array>
#include <string_view>

#include "host/video/levels.h"

namespace quor::video {

// Encoder families in probe order; the extra ones are accepted in the configuration but
// never probed automatically.
inline constexpr std::array<std::string_view, 4> kEncoderCandidates{"nvenc", "qsv", "mf", "x264"};
inline constexpr std::array<std::string_view, 1> kExtraEncoders{"mfhw"};

// The family a command line is built for when the name is none of the families above.
inline constexpr std::string_view kFallbackFamily = "x264";

}  // namespace quor::video
