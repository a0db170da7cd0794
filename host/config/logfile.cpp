/*
 * Sets up the log file at start and later reads back its newest lines for a reader. The tail is
 * split into lines, filtered, redacted and collected from the newest backwards until the budget is
 * used, then put back into file order.
 */
#include "host/config/logfile.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "common/strings.h"
#include "common/log.h"
#include "platform/fs.h"

namespace quor {
namespace {

constexpr mode_t kLogMode = 0600;

std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decides whether a line is wanted: an expression when the match compiles, else a
// case-insensitive substring; everything when there is no match.
class LineFilter {
 public:
  // A match that is empty after trimming leaves the filter inactive, so every line is wanted.
  explicit LineFilter(std::string_view match) {
    std::string m(trimSpace(match));
    if (m.empty()) return;
    // The cut comes before compiling; an expression broken by it is then searched for as plain
    // text.
    if (m.size() > kTailMatchMax) m.resize(kTailMatchMax);
    active_ = true;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>("(?i)" + m, opts);
    if (re->ok()) re_ = std::move(re);
    else needle_ = asciiLower(m);
  }
  bool active() const { return active_; }
  bool wants(std::string_view line) const {
    if (!active_) return true;
    if (re_) return RE2::PartialMatch(line, *re_);
    return asciiLower(line).find(needle_) != std::string::npos;
  }

 private:
  bool active_ = false;
  std::unique_ptr<RE2> re_;
  std::string needle_;
};

}  // namespace

std::string redactLine(std::string_view line) {
  static const RE2 hexWord(R"(\b[0-9a-fA-F]{64}\b)");
  // The group keeps the name as it was written: "Token=abc&x=1" becomes "Token=<hidden>&x=1".
  static const RE2 tokenParam(R"((?i)(token=)[^&\s"]+)");
  std::string out(line);
  RE2::GlobalReplace(&out, hexWord, "<hidden>");
  RE2::GlobalReplace(&out, tokenParam, "\\1<hidden>");
  return out;
}

void setupLog(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and skips the rotation. The rename has to come before the file is
  // opened for appending, or the new lines would follow the old file.
  if (!ec && size > kLogRotateBytes) {
    std::filesystem::path old = path;
    old += ".1";
    (void)renameFile(path, old);
  }
  auto f = openAppend(path, kLogMode);
  if (!f) {
    logPrintf("log file: %v", f.error());
    return;
  }
  setLogSinks({ownedStreamSink(*f), streamSink(stdout)});
}

std::filesystem::path logPathFor(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "quor-host.log";
}

std::filesystem::path serviceLogPathFor(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "quor-service.log";
}

std::string logTailMatching(const std::filesystem::path& path, size_t budget, std::string_view match) {
  LineFilter filter(match);
  // Matching lines may be sparse, so a filter reads a larger window.
  auto tail = readFileTail(path, filter.active() ? kTailWindowMatch : kTailWindowPlain);
  if (!tail) return "no log: " + tail.error().text() + "\n";

  std::vector<std::string_view> lines;
  std::string_view rest = tail->bytes;
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (tail->start > 0 && !lines.empty()) lines.erase(lines.begin());  // partial first line

  std::vector<std::string> kept;
  size_t used = 0;
  // Going backwards spends the budget on the newest lines first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trimTrailingBlanks(*it);
    if (line.empty() || line.find("input(dry):") != std::string_view::npos || !filter.wants(line)) continue;
    std::string red = redactLine(line);
    // The size counts after redaction, with one byte for the newline: a budget of 10 holds two
    // 4-byte lines. Stopping at the first line that does not fit leaves no gap for the budget's
    // sake.
    if (used + red.size() + 1 > budget) break;
    used += red.size() + 1;
    kept.push_back(std::move(red));
  }
  if (kept.empty()) return "\n";
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out += *it;
    out += '\n';
  }
  return out;
}

}  // namespace quor
