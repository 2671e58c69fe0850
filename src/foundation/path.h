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
// Whether the `n` units at `text` are already in the form MakeAbsolutePath gives (and so give
// themselves back): a backslash first, no forward slash, no run of backslashes, no "." or ".."
// component, no blank at the end and no backslash there unless it is the whole path.
template <typename Unit>
bool IsAbsolutePathForm(const Unit* text, size_t n) {
  if (n == 0 || n >= kMaxPathUnits || text[0] != u'\\') return false;
  if (n > 1 && (text[n - 1] == u'\\' || text[n - 1] == u' ' || text[n - 1] == u'\t')) return false;
  size_t componentStart = 1;
  for (size_t i = 1; i <= n; ++i) {
    const char16_t c = i < n ? static_cast<char16_t>(text[i]) : u'\\';
    if (c == u'/') return false;
    if (c != u'\\') continue;
    const size_t length = i - componentStart;
    if (i < n && length == 0) return false;
    if ((length == 1 || length == 2) && text[componentStart] == u'.' &&
        (length == 1 || text[componentStart + 1] == u'.')) {
      return false;
    }
    componentStart = i + 1;
  }
  return true;
}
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
