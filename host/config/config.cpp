/*
 * Loads the agent's JSON configuration into a checked Config and rewrites the file when a setting
 * changes. Loading decodes the file over the defaults, lays the environment's values on top,
 * checks the result and then fills in what is still empty; the first failure ends it with a
 * message. Rewriting edits the JSON document itself, not a Config, so keys unknown to this program
 * and values taken from the environment are not lost or written by accident. A rewrite can try the
 * new file through the same loader before it replaces the old one.
 */
#include "host/config/config.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/strings.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/url.h"
#include "common/utf8.h"
#include "host/video/families.h"
#include "platform/fs.h"
#include "platform/system.h"

#ifndef QUOR_EXAMPLE_SIGNAL
#define QUOR_EXAMPLE_SIGNAL "wss://signal.example.com"
#endif

namespace quor {

// True only when the loaded configuration sets realTouch to false; an unset realTouch leaves it
// false.
std::atomic<bool> touchForcedOff{false};

namespace {

// The example address the signal-address message quotes; a build setting.
constexpr const char* kExampleSignal = QUOR_EXAMPLE_SIGNAL;
// Used by both isDeviceId and slugify, which must agree on the limit or a generated id could fail
// the check.
constexpr size_t kDeviceIdMax = 32;
// Read and write for the owner alone, because the file holds the token.
constexpr mode_t kPrivateFileMode = 0600;

// The sizes are compared first, so std::equal cannot run past the end of b. The casts matter:
// std::tolower is undefined for a negative char.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes the file's object into the record: keys match their field exactly or, failing
// that, without regard to case; null leaves a field as it was (and clears an optional
// one); a value of the wrong type is an error naming the field.
class FieldReader {
 public:
  // Only a reference is kept, so the object must outlive the reader.
  explicit FieldReader(const Json& obj) : obj_(obj) {}

  // An exact key wins even when its value is null: with "token" null and "Token" set, the null one
  // is found and the field stays as it was.
  const Json* find(std::string_view key) const {
    if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
    const Json* found = nullptr;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (equalFold(it.key(), key)) found = &it.value();
    }
    return found;
  }

  void text(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_string()) out = v->get<std::string>();
    else mismatch(*v, key, "string");
  }
  void flag(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_boolean()) out = v->get<bool>();
    else mismatch(*v, key, "bool");
  }
  // Keeps three states, since loadConfig and checkChoices treat an unset flag differently from
  // false.
  void optFlag(std::string_view key, std::optional<bool>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_null()) out.reset();
    else if (v->is_boolean()) out = v->get<bool>();
    else mismatch(*v, key, "bool");
  }
  void integer(std::string_view key, int64_t& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_number_integer()) out = v->get<int64_t>();
    else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) out = v->get<int64_t>();
    else mismatch(*v, key, "int64");
  }
  void textList(std::string_view key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) {
      mismatch(*v, key, "[]string");
      return;
    }
    // Gathered aside and then moved over the field, so the file's list replaces the earlier one
    // and is not added to it. A null element becomes an empty string.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_string()) list.push_back(e.get<std::string>());
      else if (e.is_null()) list.emplace_back();
      else mismatch(e, key, "string");
    }
    out = std::move(list);
  }

  std::optional<Error> error() const { return err_; }

 private:
  // Only the first mismatch is kept and reading goes on, which is why decodeConfig can read every
  // field in a row and ask for the error once at the end.
  void mismatch(const Json& v, std::string_view key, std::string_view want) {
    if (err_) return;
    std::string what = jsonTypeName(v);
    if (v.is_number()) what = "number " + v.dump();
    err_ = errorf("json: cannot unmarshal %s into config field %q of type %s", what, key, want);
  }

  const Json& obj_;
  std::optional<Error> err_;
};

std::optional<Error> decodeConfig(const Json& doc, Config& c) {
  // A file holding just null counts as an empty object: every field keeps its default.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    return errorf("json: cannot unmarshal %s into the configuration object", jsonTypeName(doc));
  }
  // Keys not asked for below are ignored. If several fields have a wrong type, the error names the
  // one read first here, whatever the order in the file.
  FieldReader r(doc);
  r.text("signal", c.Signal);
  r.text("token", c.Token);
  r.text("ffmpeg", c.FFmpeg);
  r.text("ffmpegPrev", c.FFmpegPrev);
  r.text("ffmpegSHA", c.FFmpegSHA);
  r.text("ffmpegPrevSHA", c.FFmpegPrevSHA);
  r.integer("monitor", c.Monitor);
  r.text("quality", c.Quality);
  r.flag("dryInput", c.DryInput);
  r.flag("ffmpegDebug", c.FFmpegDebug);
  r.text("encoder", c.Encoder);
  r.optFlag("realTouch", c.RealTouch);
  r.flag("gpuConvert", c.GPUConvert);
  r.integer("mfQuality", c.MFQuality);
  r.integer("maxFps", c.MaxFPS);
  r.text("rateMode", c.RateMode);
  r.text("fec", c.FEC);
  r.text("hevc", c.HEVC);
  r.text("consent", c.Consent);
  r.optFlag("notice", c.Notice);
  r.optFlag("autoUpdate", c.AutoUpdate);
  r.optFlag("systemMode", c.SystemMode);
  r.text("deviceId", c.DeviceID);
  r.text("deviceName", c.DeviceName);
  r.flag("adminFreeForm", c.AdminFreeForm);
  r.flag("audio", c.Audio);
  r.integer("audioKbps", c.AudioKbps);
  r.flag("clipboard", c.Clipboard);
  r.flag("files", c.Files);
  r.textList("shareRoots", c.ShareRoots);
  r.text("incoming", c.Incoming);
  r.integer("maxUploadMB", c.MaxUploadMB);
  return r.error();
}

// Capital digits are refused, not folded, so one token has just one spelling.
bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// A dash may not come first: "pc-1" passes, "-pc" does not.
bool isDeviceId(std::string_view s) {
  if (s.empty() || s.size() > kDeviceIdMax) return false;
  auto ok = [](char ch, bool first) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (!first && ch == '-');
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (!ok(s[i], i == 0)) return false;
  }
  return true;
}

std::optional<std::string> checkSignal(const std::string& signal) {
  auto u = parseUrl(signal);
  if (!u || (u->scheme != "wss" && u->scheme != "ws") || u->host.empty()) {
    return gofmt("signal must be a ws:// or wss:// URL, e.g. %s", quote(kExampleSignal));
  }
  if (u->scheme == "ws") {
    std::string h = u->hostname();
    if (h != "localhost" && h != "127.0.0.1" && h != "::1") {
      return std::string("plain ws:// is only allowed to localhost; use wss://");
    }
  }
  return std::nullopt;
}

// Returns a message only for an empty or relative path. A program that is not there is no error:
// the load succeeds with FFmpegMissing set. The fallback to the previous program changes this
// Config and not the file.
std::optional<std::string> checkFFmpeg(Config& c) {
  if (c.FFmpeg.empty()) return std::string("ffmpeg path is required");
  if (!std::filesystem::path(c.FFmpeg).is_absolute()) return std::string("ffmpeg must be an absolute path");
  if (!fileExists(c.FFmpeg)) {
    if (!c.FFmpegPrev.empty() && std::filesystem::path(c.FFmpegPrev).is_absolute() && fileExists(c.FFmpegPrev)) {
      logPrintf("config: ffmpeg %s is missing; using the previous one, %s", c.FFmpeg, c.FFmpegPrev);
      c.FFmpeg = c.FFmpegPrev;
    }
    // Looks again at whichever path is now in place, so the flag stays clear when the previous
    // program has taken over.
    if (!fileExists(c.FFmpeg)) c.FFmpegMissing = true;
  }
  return std::nullopt;
}

template <size_t N>
bool oneOf(const std::string& v, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// Fills in defaults as well as checking, hence the non-const Config. An empty quality gets no
// default here and must already be one of the level names.
std::optional<std::string> checkChoices(Config& c) {
  if (!oneOf(c.Quality, video::kLevelNames)) {
    // Sorts a copy, so the message lists the names alphabetically while the table keeps its own
    // order.
    std::vector<std::string> names(video::kLevelNames.begin(), video::kLevelNames.end());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return gofmt("quality must be one of %s", joined);
  }
  if (c.Encoder.empty()) c.Encoder = "auto";
  // Tests whether a value is present, not what it is: an explicit false stays false.
  if (!c.AutoUpdate) c.AutoUpdate = true;
  if (c.Encoder != "auto" && !oneOf(c.Encoder, video::kEncoderCandidates) && !oneOf(c.Encoder, video::kExtraEncoders)) {
    std::vector<std::string> all(video::kEncoderCandidates.begin(), video::kEncoderCandidates.end());
    all.insert(all.end(), video::kExtraEncoders.begin(), video::kExtraEncoders.end());
    return gofmt("encoder must be auto or one of %v", all);
  }
  if (!c.HEVC.empty() && c.HEVC != "auto" && c.HEVC != "off") return std::string("hevc must be auto or off");
  return std::nullopt;
}

}  // namespace

// Everything loadConfig asks of the machine goes through these three calls, so a caller can supply
// others. An unknown host name becomes an empty string, from which loadConfig makes the id "pc".
ConfigHost systemConfigHost() {
  return ConfigHost{
      [](const std::string& name) { return platform::getEnv(name); },
      [] { return platform::hostName().value_or(""); },
      [] { return platform::homeDir(); },
  };
}

Result<Config> loadConfig(const std::filesystem::path& path, const ConfigHost& host) {
  Config c;
  auto bytes = readFile(path);
  if (!bytes) return failf("read config %s: %w", path, bytes.error());
  // A byte order mark, which some editors put at the start, is not part of JSON and is skipped
  // before parsing.
  auto doc = parseJson(skipBOM(*bytes));
  if (!doc) return failf("parse config %s: %w", path, doc.error());
  if (auto e = decodeConfig(*doc, c)) return failf("parse config %s: %w", path, *e);

  // The environment wins over the file, and an empty variable counts as unset. This comes before
  // the checks, so a file without a token is accepted when the variable supplies one.
  if (std::string t = host.getEnv("QUOR_TOKEN"); !t.empty()) {
    c.Token = t;
    c.TokenFromEnv = true;
  }
  if (std::string s = host.getEnv("QUOR_SIGNAL"); !s.empty()) c.Signal = s;

  // Trimming first keeps a stray line end around the token from failing the length test.
  c.Token = std::string(trimSpace(c.Token));
  if (!isLowerHex64(c.Token)) return fail("token must be 64 lowercase hex chars (openssl rand -hex 32)");
  if (auto e = checkSignal(c.Signal)) return fail(*e);
  if (auto e = checkFFmpeg(c)) return fail(*e);
  if (auto e = checkChoices(c)) return fail(*e);

  std::string computer = host.hostName();
  if (c.DeviceName.empty()) c.DeviceName = computer;
  if (c.DeviceID.empty()) c.DeviceID = slugify(computer);
  // An id written in the file is normalised too: "My PC" becomes "my-pc". Running slugify on its
  // own result changes nothing, so the line above may use it as well.
  c.DeviceID = slugify(c.DeviceID);
  // What slugify returns already meets this rule, so this fails only if the two functions drift
  // apart.
  if (!isDeviceId(c.DeviceID)) return failf("deviceId %q must be 1-32 chars of a-z, 0-9 and -", c.DeviceID);

  // The default lies beside the configuration file, so a trial load of the ".new" file gives the
  // same folder.
  if (c.Incoming.empty()) c.Incoming = (path.parent_path() / "incoming").string();
  // When the home folder is unknown the list stays empty.
  if (c.ShareRoots.empty()) {
    if (auto home = host.homeDir()) c.ShareRoots = {home->string()};
  }
  // Set only after every check has passed, so a refused configuration leaves the flag as it was.
  touchForcedOff = c.RealTouch.has_value() && !*c.RealTouch;
  return c;
}

// Letters and digits are kept in lower case, space, dot, underscore and dash become a dash, and
// everything else is dropped: "My PC (2)" gives "my-pc-2".
std::string slugify(std::string_view in) {
  std::string out;
  size_t i = 0, len = 0;
  while (i < in.size()) {
    char32_t r = utf8Decode(in.substr(i), len);
    i += len;
    // Lower-casing: two non-ASCII letters lower-case to ASCII ones.
    if (r == 0x212A) r = 'k';  // Kelvin sign
    if (r == 0x0130) r = 'i';  // capital I with dot above
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == ' ' || r == '-' || r == '.' || r == '_') out += '-';
    else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) out += static_cast<char>(r);
  }
  auto trimDashes = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trimDashes(out);
  // Takes one dash out of a pair until no pair is left: "a---b", "a--b", "a-b". Done before the
  // cut, so repeated dashes do not use up the length.
  for (size_t p; (p = out.find("--")) != std::string::npos;) out.erase(p, 1);
  if (out.size() > kDeviceIdMax) {
    // The text is plain ASCII by now, so the cut cannot split a character. It can leave a dash at
    // the end, as when the 32nd character is one, hence the second trim.
    out.resize(kDeviceIdMax);
    trimDashes(out);
  }
  // A name with nothing usable, such as one written wholly in Chinese characters, still gets a
  // valid id.
  return out.empty() ? "pc" : out;
}

// Only scheme, user info and host are carried over, so the path and query of the signal address
// are dropped. wss turns into https and any other scheme into http; an address that cannot be
// parsed gives an empty string.
std::string httpBase(std::string_view signal) {
  auto u = parseUrl(signal);
  if (!u) return "";
  Url b;
  b.scheme = u->scheme == "wss" ? "https" : "http";
  b.userinfo = u->userinfo;
  b.host = u->host;
  b.hasAuthority = true;
  std::string out = b.str();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<void> rewriteConfig(const std::filesystem::path& path, const std::function<void(Json&)>& edit, bool skipCheck,
                           const ConfigHost& host) {
  // Rotation, remote settings and the updater each read, edit and replace the file
  // through the same ".new": one at a time, or one's edit is lost or its file removed.
  static std::mutex rewriting;
  // Held until the rename is done, and edit runs under it, so edit must not call rewriteConfig:
  // the mutex is not recursive.
  std::lock_guard lk(rewriting);
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  auto doc = parseJson(skipBOM(*bytes));
  if (!doc) return fail(doc.error());
  // Stricter than loading, where null is accepted: edit is handed an object to change.
  if (!doc->is_object()) return failf("json: cannot unmarshal %s into the configuration object", jsonTypeName(*doc));
  edit(*doc);
  // Written beside the original, so the final rename stays within one folder.
  std::filesystem::path next = path;
  next += ".new";
  (void)removeFile(next);  // a stale one would keep its old mode
  if (auto w = writeFile(next, jsonIndent(*doc), kPrivateFileMode); !w) {
    (void)removeFile(next);
    return w;
  }
  if (!skipCheck) {
    // Loads the file just written, not the document in memory, so the trial covers the same bytes
    // the next start will read.
    if (auto check = loadConfig(next, host); !check) {
      (void)removeFile(next);
      return failf("the agent could not start with that: %v", check.error());
    }
  }
  // The copy gets the bytes as first read, with their own formatting, not the edited document.
  std::filesystem::path prev = path;
  prev += ".prev";
  (void)removeFile(prev);
  (void)writeFile(prev, *bytes, kPrivateFileMode);  // keeping the previous bytes is best effort
  // The last step: every failure before it leaves the configuration in use untouched.
  return renameFile(next, path);
}

}  // namespace quor
