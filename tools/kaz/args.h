// Command-line parsing: options in GNU style (--name value, --name=value, -x), anywhere among
// the positional arguments, "--" ending the options.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kaztool {

struct OptionSpec {
  const char* longName;   // without the dashes
  char shortName;         // 0 when the option has no short form
  const char* valueName;  // null for a flag
  const char* help;
};

// What a parse found. Values of repeated options are kept in order; Value() gives the last.
class ParsedArgs {
 public:
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  const std::string& Value(const std::string& name) const { return values_.at(name).back(); }
  const std::vector<std::string>& Positionals() const { return positionals_; }

  void Add(const std::string& name, const std::string& value) { values_[name].push_back(value); }
  void AddPositional(const std::string& value) { positionals_.push_back(value); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// Parses argv[first..argc) against `options`. Returns false with a message in *error on an
// unknown option, a missing value, or a value given to a flag.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& options,
               ParsedArgs* out, std::string* error);

// The option list as help text, one option per line.
std::string OptionsHelp(const std::vector<OptionSpec>& options);

}  // namespace kaztool
