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

// The indented form the system writes: keys in byte order, each level indented by one
// blank, empty objects and arrays as {} and [], no trailing newline. Strings escape
// quotes, backslashes, control bytes, < > & (as \u003c \u003e \u0026) and U+2028/U+2029;
// each byte that is not UTF-8 becomes \ufffd. Numbers are the shortest text that reads
// back, with an exponent only below 1e-6 or from 1e21 on ("1e-7"); NaN and infinities,
// which JSON cannot hold, are written as null.
std::string jsonIndent(const Json& v);
// The same without any blanks or newlines.
std::string jsonCompact(const Json& v);

// The text without a leading UTF-8 byte-order mark.
std::string_view skipBOM(std::string_view text);

// The name of a JSON value's type as error texts show it ("string", "number", ...).
std::string jsonTypeName(const Json& v);

}  // namespace quor
