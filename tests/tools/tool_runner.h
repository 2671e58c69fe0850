// Runs the kaz tool as a subprocess, as a user would, and builds the files it works on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kaztest {

struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment changes for the child: a value sets the variable, an absent optional unsets it.
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  // Standard error on a pseudo-terminal instead of a pipe (its output lands in `err`). Only
  // where kTerminalAvailable holds (POSIX); elsewhere standard error stays a pipe.
  bool stderrTerminal = false;
  // Working directory of the child ("" keeps the parent's).
  std::string cwd;
  // The largest file the child may write, in bytes (0: no limit): a write beyond it fails as on
  // a full disk. Only where kFileSizeLimitAvailable holds (POSIX).
  uint64_t fileSizeLimit = 0;
};

// Whether RunOptions::fileSizeLimit is applied: true on POSIX, false on Windows.
extern const bool kFileSizeLimitAvailable;

// Whether RunOptions::stderrTerminal can give the child a terminal: true on POSIX, false on
// Windows, whose consoles cannot be read back as a byte stream.
extern const bool kTerminalAvailable;
// Whether the library's diagnostic lines can reach the tool's standard error (-v): on POSIX;
// on Windows they go to the debugger output only.
extern const bool kLibraryLinesOnStderr;

// The identifier of the test's own process (alive for as long as the test runs).
uint32_t TestProcessId();

// Runs the tool with `args`. The child's environment is the test's, less KAZ_KEY, KAZ_NEW_KEY
// and KAZ_DEBUG_OUTPUT, with KAZ_LIBRARY pointing at the library of this build, then `options`.
RunResult RunKaz(const std::vector<std::string>& args, const RunOptions& options = RunOptions());

// A temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers on native paths (UTF-8; '/' separates on both systems).
bool Exists(const std::string& path);
bool RemovePath(const std::string& path);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void MakeDirs(const std::string& path);

// Holds an exclusive lock on the file `path` (created when missing) as a running kaz holds its
// lock files (POSIX: flock; Windows: a handle that shares nothing), until destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool ok() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;
};

// A tree as a map from relative path ("dir/file", directories with a trailing '/') to content.
using Tree = std::map<std::string, std::vector<uint8_t>>;
Tree ReadTree(const std::string& root);
void WriteTree(const std::string& root, const Tree& tree);

// A tree of mixed files: text, random bytes, zeros, empty files, nested and empty
// directories, non-ASCII names, sizes around slice boundaries. Deterministic for a seed.
Tree MixedTree(uint32_t seed, size_t files);

}  // namespace kaztest
