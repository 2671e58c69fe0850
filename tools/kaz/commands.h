// The table of subcommands: names, synopses, options and help texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "args.h"
#include "tool.h"

namespace kaztool {

struct CommandSpec {
  const char* name;
  const char* synopsis;     // "PACK [PATH] [-l] [--json]"
  const char* summary;      // one line for the tool's help
  const char* description;  // the rest of the command's help
  std::vector<OptionSpec> options;  // besides the common ones
  size_t minPositionals;
  size_t maxPositionals;    // SIZE_MAX for no limit
  int (*run)(Context&);
};

const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(const std::string& name);

// Options every subcommand takes: --help, --verbose, --lib.
const std::vector<OptionSpec>& CommonOptions();

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& commandSpec);

}  // namespace kaztool
