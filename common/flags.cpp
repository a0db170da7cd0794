/*
 * Registers typed command-line options, fills them from an argument list and prints their help.
 * Each registering method stores a heap value owned by flags_ and returns a raw pointer to it; the
 * pointer shows the default until parse, through set, writes the given value there. parse also
 * records the names it saw for isSet and leaves the remaining words in rest_, and parseFlagsOrExit
 * ends the process when parsing does not succeed.
 */
#include "common/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/gofmt.h"

namespace quor {
namespace {

// Other spellings, such as "yes" or "TrUe", give nullopt, which set reports as a parse error.
std::optional<bool> parseBool(const std::string& v) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes) if (v == y) return true;
  for (auto* n : no) if (v == n) return false;
  return std::nullopt;
}

}  // namespace

std::string* FlagSet::text(const std::string& name, std::string def, std::string usage) {
  // quote(def) must run before the next line moves def away. An empty default text makes usage
  // leave out the "(default ...)" part.
  Flag f{Kind::Text, std::move(usage), def.empty() ? "" : quote(def), {}, {}, {}, {}, {}};
  f.s = std::make_unique<std::string>(std::move(def));
  auto* p = f.s.get();
  // Moving f keeps the heap value's address, so p stays valid. Registering the same name again
  // would free the earlier value and leave its pointer dangling.
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::flag(const std::string& name, bool def, std::string usage) {
  Flag f{Kind::Bool, std::move(usage), def ? "true" : "", {}, {}, {}, {}, {}};
  f.b = std::make_unique<bool>(def);
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

Duration* FlagSet::duration(const std::string& name, Duration def, std::string usage) {
  Flag f{Kind::Dur, std::move(usage), def.count() == 0 ? "" : formatDuration(def), {}, {}, {}, {}, {}};
  f.d = std::make_unique<Duration>(def);
  auto* p = f.d.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::integer(const std::string& name, int64_t def, std::string usage) {
  Flag f{Kind::Int, std::move(usage), def == 0 ? "" : std::to_string(def), {}, {}, {}, {}, {}};
  f.i = std::make_unique<int64_t>(def);
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

std::vector<std::string>* FlagSet::list(const std::string& name, std::string usage) {
  Flag f{Kind::List, std::move(usage), "", {}, {}, {}, {}, {}};
  f.l = std::make_unique<std::vector<std::string>>();
  auto* p = f.l.get();
  flags_[name] = std::move(f);
  return p;
}

// Returns nullopt on success and the reason on failure, in which case the stored value is
// unchanged.
std::optional<std::string> FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Text: *f.s = value; return std::nullopt;
    // Repeated list flags add up in order, while for the other kinds the last value wins.
    case Kind::List: f.l->push_back(value); return std::nullopt;
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return std::string("parse error");
      *f.b = *b;
      return std::nullopt;
    }
    case Kind::Dur: {
      auto d = parseDuration(value);
      if (!d) return d.error().text();
      *f.d = *d;
      return std::nullopt;
    }
    case Kind::Int: {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character it cannot use, so ptr must reach the end: "12x" is
      // refused, as are an empty text and a number beyond 64 bits.
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::string("parse error");
      *f.i = v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Stops at the first word that is not a flag. With an integer n and a boolean v, "-n=5 -v file -x"
// sets both and leaves "file" and "-x" in rest_. On an error, flags handled earlier keep their new
// values.
FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto error = [](std::string text) { return Parsed{Outcome::Error, std::move(text)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument, not a flag.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    i++;
    std::optional<std::string> value;
    // Splits at the first '=', so "-a=b=c" has the value "b=c", and "-a=" has an empty value
    // rather than none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") return Parsed{Outcome::Help, {}};
      return error("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean takes a value only after '='; in "-v false" the flag becomes true and "false" ends
    // the flags.
    if (f.kind == Kind::Bool) {
      if (value) {
        if (auto e = set(f, *value)) return error(gofmt("invalid boolean value %q for -%s: %s", *value, name, *e));
      } else {
        *f.b = true;
      }
    } else {
      if (!value) {
        if (i >= args.size()) return error("flag needs an argument: -" + name);
        // The next word is taken even if it starts with a dash, so "-n -5" works for an integer.
        value = args[i++];
      }
      if (auto e = set(f, *value)) return error(gofmt("invalid value %q for flag -%s: %s", *value, name, *e));
    }
    given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed{};
}

bool FlagSet::isSet(const std::string& name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::Text:
      case Kind::List: line += " string"; break;
      case Kind::Dur: line += " duration"; break;
      case Kind::Int: line += " int"; break;
      case Kind::Bool: break;
    }
    line += "\n    \t" + f.usage;
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    out += line + "\n";
  }
  return out;
}

// Returns only when parsing succeeded; otherwise usage goes to stderr and the exit status is 0 for
// help and 2 for an error.
void parseFlagsOrExit(FlagSet& fs, const std::vector<std::string>& args) {
  auto r = fs.parse(args);
  if (r.outcome == FlagSet::Outcome::Ok) return;
  if (r.outcome == FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", r.error.c_str());
  std::fputs(fs.usage().c_str(), stderr);
  std::exit(r.outcome == FlagSet::Outcome::Help ? 0 : 2);
}

}  // namespace quor
