// Paths in Windows form (UTF-16, backslash separators, drive prefix) and text conversion.
// Free functions without state; none sets an error code or writes a log line.
#pragma once

#include <string>

namespace kaz {

// Paths longer than this many UTF-16 units (511 plus a terminator in a 512-unit buffer) cannot be
// normalised; NormalizePath returns the empty string for them.
constexpr size_t kMaxPathUnits = 512;

std::u16string TrimPath(const std::u16string& path);
std::u16string ToBackslashes(const std::u16string& path);
// Runs of separators count as one. The native forms (for pack files, mounted directories, the
// work directory and the files the library writes) differ in one point: where the system has
// network shares (Windows), a path that begins with two separators ("\\server\share\x") keeps
// them. Paths of the namespace (mount points, the paths searched in the mounted roots) never do.
std::u16string NormalizePath(const std::u16string& path);
std::u16string NormalizeNativePath(const std::u16string& path);
bool IsRelativePath(const std::u16string& path);
std::u16string MakeAbsolutePath(const std::u16string& path, const std::u16string& workDirectory);
std::u16string MakeAbsoluteNativePath(const std::u16string& path, const std::u16string& workDirectory);
std::u16string JoinPath(const std::u16string& base, const std::u16string& part);
std::u16string ParentPath(const std::u16string& path);
std::u16string FileNamePart(const std::u16string& path);
bool PathEqualsNoCase(const std::u16string& a, const std::u16string& b);
bool IsSameOrSubPath(const std::u16string& path, const std::u16string& prefix);
bool IsSubPath(const std::u16string& path, const std::u16string& prefix);
std::u16string RelativeToMountPoint(const std::u16string& mountPoint, const std::u16string& path);
// The same into *out, whose room is reused.
void RelativeToMountPoint(const std::u16string& mountPoint, const std::u16string& path, std::u16string* out);
bool HasArchiveMember(const std::u16string& path);

// Native file system queries and changes (through the platform layer).
bool PathExists(const std::u16string& path);
bool IsDirectoryPath(const std::u16string& path);
bool CreateDirectoryTree(const std::u16string& path);
bool EnsureDirectory(const std::u16string& path);
bool GetCurrentDirectoryPath(std::u16string* out);
bool GetModuleDirectory(std::u16string* out);

// Conversions; an unconvertible text gives the empty string.
std::u16string AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::u16string& text);
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

}  // namespace kaz
