// A command-line flag parser with the usual semantics: -name or --name, -name=value or
// -name value, bare booleans (-probe, -probe=false), durations in the compact form.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace quor {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a pointer to the value, which holds the default until parse sets it.
  std::string* text(const std::string& name, std::string def, std::string usage);
  bool* flag(const std::string& name, bool def, std::string usage);
  Duration* duration(const std::string& name, Duration def, std::string usage);
  int64_t* integer(const std::string& name, int64_t def, std::string usage);
  // A text flag that may be given more than once; each value is appended.
  std::vector<std::string>* list(const std::string& name, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;  // for Outcome::Error, e.g. "flag provided but not defined: -x"
  };
  // Parses the arguments after the program name.
  Parsed parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { Text, Bool, Dur, Int, List };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<Duration> d;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<std::vector<std::string>> l;
  };
  std::optional<std::string> set(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
};

// The program's flags parsed the standard way: on an error the message and the usage go
// to standard error and the process ends with status 2; -h or -help prints the usage and
// ends with status 0.
void parseFlagsOrExit(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace quor
