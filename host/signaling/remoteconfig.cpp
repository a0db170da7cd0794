/*
 * Merges a remote settings change into the configuration file in three steps: check the whole
 * change, rewrite the file with the accepted pairs, then build the summary. An error in either of
 * the first two ends the call with that error, so a summary is returned only for settings that
 * were written.
 */
#include "host/signaling/remoteconfig.h"

#include <algorithm>
#include <vector>

namespace quor {
namespace {

// The default text form: text as it stands, numbers and booleans as written.
std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Result<std::string> applyConfigChange(const std::filesystem::path& configPath, const Json& change,
                                      const ConfigHost& host) {
  auto checked = checkConfigChange(change);
  if (!checked) return fail(checked.error());
  const Json& accepted = *checked;
  auto written = rewriteConfig(
      configPath,
      [&accepted](Json& doc) {
        // Keys the change does not name keep their stored values.
        for (const auto& [key, value] : accepted.items()) doc[key] = value;
      },
      /*skipCheck=*/false, host);
  if (!written) return fail(written.error());
  std::vector<std::string> pairs;
  for (const auto& [key, value] : accepted.items()) pairs.push_back(key + "=" + valueText(value));
  std::sort(pairs.begin(), pairs.end());
  std::string summary;
  for (const auto& p : pairs) summary += (summary.empty() ? "" : ", ") + p;
  return summary;
}

}  // namespace quor
