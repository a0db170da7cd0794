// The clipboard and file requests of the control channel, read as one request record:
// "s" (clipboard text), "path", "name" (text), "size" and "id" (whole numbers); absent
// members are empty or zero.
//
// Threads: a pure function, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::extras {

struct ControlRequest {
  std::string s;
  std::string path;
  std::string name;
  int64_t size = 0;
  int64_t id = 0;
};

// Errors: the text is not a JSON object, or a member has the wrong type (a number that
// is not whole included). A whole number beyond 63 bits wraps, as a cast does: such an
// id reads as negative and is refused as a bad transfer id.
Result<ControlRequest> parseControlRequest(std::string_view bytes);

}  // namespace quor::extras
