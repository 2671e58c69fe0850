// kaz: the command-line tool for building, inspecting and changing packs. It uses the library
// only through its public interface, loading libKAZ.so at run time.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "library.h"
#include "system.h"
#include "text.h"
#include "tool.h"

using namespace kaztool;

namespace {

void Print(FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

int ToolUsage(const std::string& what) {
  Print(stderr, "kaz: " + what + "\nTry 'kaz --help'.\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  sys::UseBinaryStandardStreams();
  // The arguments in UTF-8 on every system.
  std::vector<std::string> utf8 = sys::Arguments(argc, argv);
  // These pointers lead into the strings of utf8, so utf8 must stay unchanged for as long as argv
  // is used. The closing null is not counted in argc.
  std::vector<char*> pointers;
  for (std::string& a : utf8) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(utf8.size());
  argv = pointers.data();
  // Options before the command name: the common ones only.
  ParsedArgs global;
  int i = 1;
  // Leaves i at the command name. An empty argument or a lone "-" ends the options too and is then
  // looked up as a command.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "-h" || arg == "--help") {
      Print(stdout, ToolHelp());
      return kExitOk;
    }
    if (arg == "-v" || arg == "--verbose") {
      global.Add("verbose", "");
    } else if (arg == "--lib" && i + 1 < argc) {
      // Steps over the value as well: in 'kaz --lib x.so pack', i goes from 1 to 2 here and the
      // loop moves it on to 3, the command.
      global.Add("lib", argv[++i]);
    } else if (arg.rfind("--lib=", 0) == 0) {
      global.Add("lib", arg.substr(6));
    } else if (arg == "--lib") {
      return ToolUsage("option --lib needs a value (PATH)");
    } else {
      return ToolUsage("unknown option " + arg);
    }
  }
  if (i >= argc) return ToolUsage("no command given");
  const std::string name = argv[i];
  if (name == "help") {
    if (i + 1 < argc) {
      if (const CommandSpec* commandSpec = FindCommand(argv[i + 1])) {
        Print(stdout, CommandHelp(*commandSpec));
        return kExitOk;
      }
      return ToolUsage(std::string("unknown command '") + argv[i + 1] + "'");
    }
    Print(stdout, ToolHelp());
    return kExitOk;
  }
  const CommandSpec* commandSpec = FindCommand(name);
  if (commandSpec == nullptr) return ToolUsage("unknown command '" + name + "'");

  std::vector<OptionSpec> options = commandSpec->options;
  // Extends a copy, so the command's own option list stays as it is.
  options.insert(options.end(), CommonOptions().begin(), CommonOptions().end());
  ParsedArgs args;
  std::string error;
  if (!ParseArgs(argc, argv, i + 1, options, &args, &error)) {
    Print(stderr, "kaz " + name + ": " + error + "\nTry 'kaz " + name + " --help'.\n");
    return kExitUsage;
  }
  // Checked before the positionals are counted, so that --help works without the arguments a
  // command requires.
  if (args.Has("help")) {
    Print(stdout, CommandHelp(*commandSpec));
    return kExitOk;
  }
  if (global.Has("verbose")) args.Add("verbose", "");
  // A --lib after the command name wins over one before it. Both merges must come before
  // ChooseLibraryPath and the verbose check read args.
  if (global.Has("lib") && !args.Has("lib")) args.Add("lib", global.Value("lib"));
  const size_t count = args.Positionals().size();
  if (count < commandSpec->minPositionals || count > commandSpec->maxPositionals) {
    Print(stderr, "kaz " + name + ": " + (count < commandSpec->minPositionals ? "missing arguments" : "too many arguments") +
                      "\nUsage: kaz " + name + " " + commandSpec->synopsis + "\nTry 'kaz " + name + " --help'.\n");
    return kExitUsage;
  }

  const bool verbose = args.Has("verbose");
  // Sets an environment variable for the library, so it has to run before the library is loaded.
  ConfigureDebugOutput(verbose);
  const std::string libraryPath = ChooseLibraryPath(args);
  int status;
  {
    // Moves args away, which is why verbose and libraryPath are taken from it first. The block
    // destroys ctx before the flush below.
    Context ctx(name, std::move(args), libraryPath, verbose);
    status = commandSpec->run(ctx);
  }
  // Buffered output may fail only when it is flushed, for example on a full disk. That turns
  // success into failure, but a command's own error status is kept.
  if (std::fflush(stdout) != 0 && status == kExitOk) {
    Print(stderr, "kaz " + name + ": cannot write to standard output\n");
    status = kExitFailure;
  }
  return status;
}
