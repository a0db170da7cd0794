// Files under a served folder: the URL path is decoded and checked segment by segment,
// then resolved (links included) and required to stay inside the folder; one byte range
// ("bytes=a-b", "bytes=a-", "bytes=-n") is answered with 206.
#include <charconv>
#include <filesystem>

#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace fs = std::filesystem;

namespace {

// Answers a GET or HEAD for a file below a served folder. The URL path goes through relativePath,
// which decodes and screens its segments, and then resolve, which turns it into a canonical path
// and requires that path to lie under the canonical root. Only then does serveFile open the file.
// parseRange turns the Range header into absolute offsets with an inclusive end, which serveFile
// copies into the body's offset and length. A refused path ends in 400, one that does not resolve
// or open in 404, and a range with no byte in the file in 416.
struct ContentType {
  std::string_view ext;
  std::string_view type;
};
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".zip", "application/zip"},
    {".txt", "text/plain; charset=utf-8"},
};
constexpr std::string_view kDefaultType = "application/octet-stream";

// The comparison is exact and case-sensitive, so "a.HTML" gets the default type. The returned view
// points at constants, so it outlives the local `ext`.
std::string_view contentType(const fs::path& p) {
  std::string ext = p.extension().string();
  for (const auto& c : kContentTypes) {
    if (ext == c.ext) return c.type;
  }
  return kDefaultType;
}

enum class Lookup { Found, Bad, Missing };

// The relative path the URL names, or Bad when a segment is "." or "..", or the text
// holds a backslash or NUL (never resolved against the folder).
Lookup relativePath(std::string_view rel, fs::path& out) {
  // Decoding comes before the split, so "%2e%2e" is tested as ".." and "%2F" separates segments
  // just as a plain slash does.
  auto decoded = pathUnescape(rel);
  if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return Lookup::Bad;
  }
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg == "." || seg == "..") return Lookup::Bad;
    // Empty segments are dropped: "a//b/" becomes a/b, and an empty URL path leaves `out` empty,
    // which names the folder itself.
    if (!seg.empty()) out /= fs::path(std::string(seg));
  }
  return Lookup::Found;
}

// The file the URL names, resolved and contained in root.
Lookup resolve(const fs::path& root, std::string_view rel, bool index, fs::path& out) {
  fs::path relPath;
  if (Lookup l = relativePath(rel, relPath); l != Lookup::Found) return l;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return Lookup::Missing;
  // canonical follows links and fails on a path that does not exist, so the containment test below
  // compares two real paths.
  fs::path full = fs::canonical(base / relPath, ec);
  if (ec) return Lookup::Missing;
  // Resolved a second time because index.html may itself be a link leading elsewhere.
  if (index && fs::is_directory(full, ec)) full = fs::canonical(full / "index.html", ec);
  if (ec) return Lookup::Missing;
  fs::path inside = full.lexically_relative(base);
  // With base /srv/www, /srv/www/a.js gives "a.js" and passes, while /srv/x gives "../x" and is
  // refused. Whole path elements are compared, so a name like "..a" is no problem.
  if (inside.empty() || *inside.begin() == "..") return Lookup::Missing;  // a link out of the folder
  if (!fs::is_regular_file(full, ec)) return Lookup::Missing;
  out = full;
  return Lookup::Found;
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check; a value beyond
  // 64 bits is caught by `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeKind { Whole, Part, Unsatisfiable };
// `first` and `last` are both inclusive and have a meaning only when kind is Part.
struct ByteRange {
  RangeKind kind = RangeKind::Whole;
  uint64_t first = 0, last = 0;
};

// One range of the header; a header we do not understand (several ranges, another
// unit, bad syntax) is ignored and the whole file sent, as HTTP allows.
ByteRange parseRange(std::string_view h, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit) || h.find(',') != std::string_view::npos) return {};
  std::string_view spec = h.substr(kUnit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return {};
    // "bytes=-0" asks for nothing and an empty file has no last byte; leaving here also keeps
    // `size - 1` from wrapping.
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
    // With size 1000, "bytes=-300" gives 700 to 999, and "bytes=-5000" is cut to the whole file, 0
    // to 999.
    return {RangeKind::Part, size - std::min(*n, size), size - 1};
  }
  auto first = parseNumber(a);
  // An open end becomes the largest number and is cut to the last byte below: "bytes=200-" of 1000
  // bytes gives 200 to 999.
  auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : parseNumber(b);
  if (!first || !last || *last < *first) return {};
  // An empty file always ends here, since no start is below 0, so `size - 1` cannot wrap on the
  // next line.
  if (*first >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Part, *first, std::min(*last, size - 1)};
}

}  // namespace

Response serveFile(const Request& req, const fs::path& root, std::string_view rel, bool index) {
  fs::path file;
  switch (resolve(root, rel, index, file)) {
    case Lookup::Bad:
      return textResponse(req, http::status::bad_request, "bad path\n");
    case Lookup::Missing:
      return textResponse(req, http::status::not_found, "not found\n");
    case Lookup::Found:
      break;
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::server, "quor-signal-dev");
  res.keep_alive(req.keep_alive());
  beast::error_code ec;
  res.body().file.open(file.c_str(), beast::file_mode::scan, ec);
  uint64_t size = ec ? 0 : res.body().file.size(ec);
  if (ec) return textResponse(req, http::status::not_found, "not found\n");

  ByteRange range;
  if (auto it = req.find(http::field::range); it != req.end()) {
    range = parseRange(std::string_view(it->value().data(), it->value().size()), size);
  }
  if (range.kind == RangeKind::Unsatisfiable) {
    Response bad = textResponse(req, http::status::range_not_satisfiable, "range not satisfiable\n");
    bad.set(http::field::content_range, "bytes */" + std::to_string(size));
    return bad;
  }
  auto& body = res.body();
  body.isFile = true;
  body.offset = range.kind == RangeKind::Part ? range.first : 0;
  // `last` is inclusive, hence the 1: bytes 0 to 99 are 100 bytes.
  body.length = range.kind == RangeKind::Part ? range.last - range.first + 1 : size;
  if (range.kind == RangeKind::Part) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  }
  std::string_view type = contentType(file);
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-cache");
  if (req.method() == http::verb::head) {
    body.headOnly = true;
    // HEAD states the length a GET would send, that of the part when a range was asked for.
    res.content_length(body.length);
  } else {
    res.prepare_payload();
  }
  return res;
}

}  // namespace quor::signaldev::detail
