// JSON helpers over nlohmann::json: parsing with plain error texts, and the indented
// form the agent writes its files in (keys sorted, one blank per nesting level).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quor {

using Json = nlohmann::json;

// Parses one JSON value; the error text says what was wrong and where.
Result<Json> parseJson(std::string_view text);

// Keys in sorted order, each level indented by one blank, no trailing newline.
// Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
std::string jsonIndent(const Json& v);
// The compact form (keys sorted).
std::string jsonCompact(const Json& v);

// The text without a leading UTF-8 byte-order mark.
std::string_view skipBOM(std::string_view text);

// The name of a JSON value's type as error texts show it ("string", "number", ...).
std::string jsonTypeName(const Json& v);

}  // namespace quor
