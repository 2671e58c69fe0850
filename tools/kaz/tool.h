// What every subcommand gets: its parsed arguments, the loaded library, the progress bar and
// the message helpers that give every failure the same shape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "key_input.h"
#include "library.h"
#include "progress.h"

namespace kaztool {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Context {
 public:
  Context(std::string command, ParsedArgs args, std::string libraryPath, bool verbose)
      : command_(std::move(command)), args_(std::move(args)), libraryPath_(std::move(libraryPath)),
        verbose_(verbose), progress_(ProgressBar::StderrIsTerminal()) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const ParsedArgs& args() const { return args_; }
  const std::vector<std::string>& positionals() const { return args_.Positionals(); }
  // The library, loaded on first use (so that usage errors are found before); null after
  // printing why it could not be loaded.
  Library* library();
  // An initialised root object of the library, created on first use; null after printing why.
  Root* root();
  ProgressBar& progress() { return progress_; }
  bool verbose() const { return verbose_; }

  // "kaz <command>: <file>: <what>" on standard error ("<file>: " left out when empty).
  void Error(const std::string& file, const std::string& what);
  // The same, ending in "(code N Name)" with the library's last-error code.
  void LibraryError(const std::string& file, const std::string& what, int32_t code);
  // The library's form of the native path `native` (as NativeToLibraryPath); false after
  // printing why there is none.
  bool LibraryPath(const std::string& native, std::u16string* out);
  // A usage error: the message and a pointer to --help; returns kExitUsage.
  int Usage(const std::string& what);
  // A line on standard error shown only with -v.
  void Verbose(const std::string& what);

  // Reads one key from its sources; on a problem prints it and sets *exitCode.
  bool Key(const KeySource& source, PackKey* key, int* exitCode);

 private:
  std::string command_;
  ParsedArgs args_;
  std::string libraryPath_;
  bool verbose_;
  ProgressBar progress_;
  std::unique_ptr<Library> library_;
  std::unique_ptr<Root> root_;
};

// The subcommands, each in a file of its own. Each returns the exit status.
int RunPack(Context& ctx);
int RunLs(Context& ctx);
int RunCat(Context& ctx);
int RunExtract(Context& ctx);
int RunAdd(Context& ctx);
int RunRm(Context& ctx);
int RunInfo(Context& ctx);
int RunVerify(Context& ctx);
int RunRekey(Context& ctx);
int RunUpgrade(Context& ctx);
int RunReorder(Context& ctx);
int RunCompact(Context& ctx);
int RunRecord(Context& ctx);
int RunDiff(Context& ctx);
int RunApply(Context& ctx);

}  // namespace kaztool
