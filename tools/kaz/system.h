// The operating-system services of the kaz tool, one implementation per system
// (system_posix.cpp, system_win32.cpp). Paths and texts are UTF-8 on both sides; on Windows they
// are converted to the wide API, so names outside the ANSI code page work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kaztool::sys {

// The file name of the library beside the tool: "libKAZ.so" or "KAZ.dll".
extern const char* const kLibraryFileName;
// The name the installed library is found by in the system's search path.
extern const char* const kInstalledLibraryName;

// The program's arguments in UTF-8 (on Windows from the wide command line).
std::vector<std::string> Arguments(int argc, char** argv);
// Standard output and error carry bytes unchanged (on Windows: no "\r" before each "\n").
void UseBinaryStandardStreams();

// What a path names. `follow` false looks at a symbolic link (a reparse point on Windows)
// itself. False when nothing can be found there, with the system's message in *error.
struct PathStatus {
  bool isDirectory = false;
  bool isRegular = false;
  bool isLink = false;
  uint64_t size = 0;
  // The identity of what the path names (device and inode; volume and file index on Windows),
  // the same for every path to it. Filled for directories.
  uint64_t volume = 0;
  uint64_t fileId = 0;
};
bool Status(const std::string& path, bool follow, PathStatus* status, std::string* error);
bool Exists(const std::string& path);

// The names in a directory without "." and "..", in the system's order.
bool ListDirectory(const std::string& dir, std::vector<std::string>* names, std::string* error);
// Creates one directory; true when it exists already as a directory.
bool MakeDirectory(const std::string& path, std::string* error);
bool RemoveFile(const std::string& path);
// Renames, replacing an existing `to`.
bool MoveOver(const std::string& from, const std::string& to, std::string* error);
// Gives the complete, closed file `from` the name `to`, never replacing what is there: `from` is
// flushed to the disk first and the new name is made durable (POSIX: a sync of the directory;
// Windows: a write-through move). False, with nothing moved, when `to` exists (*exists set) or the
// move fails (the system's message in *error).
bool MoveIntoPlace(const std::string& from, const std::string& to, bool* exists, std::string* error);
// The process's identifier.
uint32_t ProcessId();
// Whether a process with the identifier `pid` (not 0, at most 2^31 - 1) runs now; true also when
// the system will not tell (a process of another user).
bool ProcessAlive(uint32_t pid);
// Ends the process at once, as a kill does: nothing is cleaned up or flushed by the program.
[[noreturn]] void KillSelf();
// The absolute form of an existing path with "." and ".." resolved.
bool RealPath(const std::string& path, std::string* out);

// True for a path that does not depend on the current directory.
bool IsAbsolutePath(const std::string& path);
// '/' (and on Windows also '\').
bool IsSeparator(char c);
// Turns a native path into the library's absolute Windows-form path in UTF-8, with '\'
// separators. False with a message when it cannot (no current directory).
bool LibraryForm(const std::string& native, std::string* out, std::string* error);

std::string ExecutableDirectory();

// An open file, closed at destruction. Reads and writes go on after interruptions.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool OpenForReading(const std::string& path, std::string* error);
  // Opens an existing file for reading and writing, leaving its content as it is.
  bool OpenForUpdate(const std::string& path, std::string* error);
  // Creates the file or empties an existing one. `permissionsOf` (may be null) names an open file
  // whose permission bits the new one gets (POSIX; Windows has none to copy).
  bool Create(const std::string& path, std::string* error, const File* permissionsOf = nullptr);
  // Up to `size` bytes; *got 0 at the end of the file.
  bool Read(void* dest, size_t size, size_t* got, std::string* error);
  bool WriteAll(const void* src, size_t size, std::string* error);
  // Writes what the system buffers through to the disk.
  bool Sync(std::string* error);
  bool Close(std::string* error);

 private:
  intptr_t handle_ = -1;
};

// An exclusive lock on a lock file, held by this process until Release or its end: the system
// lets go of it when the process ends in any way, also when it is killed. Not copyable.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates the lock file `path` (false, *exists set, when it exists already) and locks it.
  bool Create(const std::string& path, bool* exists, std::string* error);
  // Locks the existing lock file `path`; false when it cannot be opened or another process holds
  // its lock.
  bool TakeOver(const std::string& path);
  // Lets go of the lock and closes the file (which stays); nothing when none is held.
  void Release();

 private:
  intptr_t handle_ = -1;
};

// Standard output and standard error as byte streams.
bool WriteStdout(const void* data, size_t size, std::string* error);
void WriteStderr(const std::string& text);
bool StderrIsTerminal();
// The width of the terminal behind standard error, 0 when unknown.
int StderrColumns();

int64_t MonotonicMs();

// Starts writing what the system holds of the file at `path` to the disk and returns without
// waiting for it, so that a later flush of the file has less left to wait for. Only a hint:
// nothing where the system has no such call.
void StartWriteback(const std::string& path);

bool GetEnv(const char* name, std::string* value);
// Sets `name`, or removes it for a null `value`.
void SetEnv(const char* name, const char* value);

// A dynamic library and its symbols. Null with the system's message on failure.
void* OpenLibrary(const std::string& path, std::string* error);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

}  // namespace kaztool::sys
