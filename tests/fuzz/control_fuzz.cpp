// libFuzzer target for the phone's clipboard and file requests on the control channel:
// any message is read as the request record or refused; the clipboard's answers never
// exceed the control channel's message limit, and a too-large clipboard message is told
// apart only when it really is one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "host/extras/clipboard.h"
#include "host/extras/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  using namespace quor::extras;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = parseControlRequest(bytes);
  if (r) {
    // Whatever the phone sent as clipboard text goes to the phone in one message, or is
    // answered as too large.
    bool sentOne = false;
    clipToPhone([&](const Json& m) {
      if (sentOne) __builtin_trap();
      sentOne = true;
      if (m.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kControlMessageLimit) __builtin_trap();
    })(r->s);
    if (!sentOne) __builtin_trap();
    clipFromPhone(nullptr, r->s, [&](const Json& m) {
      if (m != clipTooLarge() || r->s.size() <= kClipTextLimit) __builtin_trap();
    });
  }
  if (isClipMessage(bytes)) {
    auto j = parseJson(bytes);
    if (!j || !j->is_object() || j->value("t", std::string()) != "clip") __builtin_trap();
  }
  return 0;
}
