/*
 * Sorts a command line into named options and positional arguments by a table of OptionSpec, and
 * prints the same table as help. ParseArgs goes from left to right, looks each option up with
 * FindLong or FindShort and stores it under its long name, so callers ask for one name whichever
 * form was typed. It stops at the first error, and what was found before that stays in the output.
 */
#include "args.h"

#include <cstring>

namespace kaztool {

namespace {

const OptionSpec* FindLong(const std::vector<OptionSpec>& options, const std::string& name) {
  for (const OptionSpec& o : options) {
    if (name == o.longName) return &o;
  }
  return nullptr;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& options, char c) {
  for (const OptionSpec& o : options) {
    if (o.shortName != 0 && o.shortName == c) return &o;
  }
  return nullptr;
}

}  // namespace

bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& options,
               ParsedArgs* out, std::string* error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are shorter than two characters, so both count as
    // positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->AddPositional(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::string value;
      // Kept apart from the value itself, because "--name=" gives an empty value on purpose and
      // must not take the next argument.
      bool inlineValue = false;
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inlineValue = true;
      }
      const OptionSpec* option = FindLong(options, name);
      if (option == nullptr) {
        *error = "unknown option --" + name;
        return false;
      }
      if (option->valueName == nullptr) {
        if (inlineValue) {
          *error = "option --" + name + " takes no value";
          return false;
        }
        out->Add(option->longName, "");
        continue;
      }
      if (!inlineValue) {
        if (i + 1 >= argc) {
          *error = "option --" + name + " needs a value (" + option->valueName + ")";
          return false;
        }
        // The next argument is taken whatever it looks like, even with a leading '-'. Advancing i
        // keeps the loop from parsing it again.
        value = argv[++i];
      }
      out->Add(option->longName, value);
      continue;
    }
    // A cluster of short options: -lv, or -k VALUE / -kVALUE for the last one.
    for (size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* option = FindShort(options, arg[k]);
      if (option == nullptr) {
        *error = std::string("unknown option -") + arg[k];
        return false;
      }
      if (option->valueName == nullptr) {
        out->Add(option->longName, "");
        continue;
      }
      // The rest of the cluster is the value. If v is a flag and k takes a value, "-vkabc" sets v
      // and gives k "abc", while "-vk" takes the next argument.
      std::string value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= argc) {
          *error = std::string("option -") + arg[k] + " needs a value (" + option->valueName + ")";
          return false;
        }
        value = argv[++i];
      }
      out->Add(option->longName, value);
      break;
    }
  }
  return true;
}

std::string OptionsHelp(const std::vector<OptionSpec>& options) {
  std::string text;
  for (const OptionSpec& o : options) {
    std::string left = "  ";
    left += o.shortName != 0 ? std::string("-") + o.shortName + ", " : std::string("    ");
    left += std::string("--") + o.longName;
    if (o.valueName != nullptr) left += std::string(" ") + o.valueName;
    // Help texts start at column 28. A longer left side is not cut but followed by two spaces.
    if (left.size() < 28) left.resize(28, ' ');
    else left += "  ";
    text += left + o.help + "\n";
  }
  return text;
}

}  // namespace kaztool
