// The names of the quality levels and encoder families the configuration may choose.
#pragma once

#include <array>
#include <string_view>

namespace quor::video {

// Quality level names, best first.
inline constexpr std::array<std::string_view, 4> kLevelNames{"hi", "med", "lo", "min"};

// Encoder families in probe order; the extra ones are accepted in the configuration but
// never probed automatically.
inline constexpr std::array<std::string_view, 4> kEncoderCandidates{"nvenc", "qsv", "mf", "x264"};
inline constexpr std::array<std::string_view, 1> kExtraEncoders{"mfhw"};

}  // namespace quor::video
