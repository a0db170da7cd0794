/*
 * Reads one control message from JSON into a ControlRequest, checking the types of the members it
 * knows before reading their values, so the reads below cannot throw over a wrong type.
 */
#include "host/extras/request.h"

#include "common/json.h"

namespace quor::extras {

Result<ControlRequest> parseControlRequest(std::string_view bytes) {
  auto j = parseJson(bytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a request object");
  // An absent member passes, but a null one does not: {"id":null} fails with "id is not a whole
  // number".
  auto typed = [&](const char* key, bool wantString) {
    auto it = j->find(key);
    return it == j->end() || (wantString ? it->is_string() : it->is_number_integer());
  };
  for (const char* key : {"s", "path", "name"}) {
    if (!typed(key, true)) return fail(std::string(key) + " is not text");
  }
  for (const char* key : {"size", "id"}) {
    if (!typed(key, false)) return fail(std::string(key) + " is not a whole number");
  }
  ControlRequest r;
  r.s = j->value("s", std::string());
  r.path = j->value("path", std::string());
  r.name = j->value("name", std::string());
  r.size = j->value("size", int64_t{0});
  r.id = j->value("id", int64_t{0});
  return r;
}

}  // namespace quor::extras
