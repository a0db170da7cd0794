// The closed catalogue of admin actions, its parameter checks, and what the phone is offered.
//
// Threads: read-only data and pure functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace quor::admin {

struct adminParam {
  std::string Name;
  std::string About;
  std::function<std::optional<Error>(const std::string&)> check;
};

struct adminAction {
  std::string Name;
  std::string Title;
  std::string About;
  std::vector<adminParam> Param;
  bool Free = false;
};

// Every action there is, in the order the phone sees them.
const std::vector<adminAction>& adminCatalogue();

// The catalogue entry for the request, when its arguments pass their checks.
Result<adminAction> adminAllow(const std::string& action, const std::map<std::string, std::string>& args,
                               bool freeFormOn);

// The entries the phone is offered, as JSON objects.
Json adminCatalogueForPhone(bool freeFormOn);

// The object under "admin" in the host information.
Json adminOffer(bool helperPresent, bool freeFormOn);

}  // namespace quor::admin
