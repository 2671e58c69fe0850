// Windows-form path operations, native path queries and text conversion.
#include "foundation/path.h"

#include <algorithm>

#include "platform/codepage.h"
#include "platform/file.h"

namespace kaz {
namespace {

constexpr char16_t kBackslash = u'\\';

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(s[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

// The index of the last separator of `path` once one trailing separator is ignored, or npos.
size_t LastSeparator(const std::u16string& path) {
  size_t end = path.size();
  if (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0) {
    if (IsSeparator(path[end - 1])) return end - 1;
    --end;
  }
  return std::u16string::npos;
}

// The text up to its first zero unit.
template <typename S>
S UpToZero(S s) {
  size_t z = s.find(typename S::value_type(0));
  if (z != S::npos) s.resize(z);
  return s;
}

}  // namespace

std::u16string TrimPath(const std::u16string& path) {
  size_t b = 0;
  size_t e = path.size();
  while (b < e && IsBlank(path[b])) ++b;
  while (e > b && IsBlank(path[e - 1])) --e;
  // A lone separator is kept, so the root "\" stays itself, and only one is dropped: "\a\\"
  // becomes "\a\".
  if (e - b > 1 && IsSeparator(path[e - 1])) --e;
  return path.substr(b, e - b);
}

std::u16string ToBackslashes(const std::u16string& path) {
  if (path.size() >= kMaxPathUnits) return std::u16string();
  std::u16string s = path;
  for (char16_t& c : s) {
    if (c == u'/') c = kBackslash;
  }
  return s;
}

namespace {

std::u16string Normalize(const std::u16string& path, bool keepShare) {
  std::u16string s = ToBackslashes(TrimPath(path));
  if (s.empty()) return s;
  // One backslash for each run of them, two at the start of a share's path.
  const size_t lead = keepShare && s.size() > 1 && s[0] == kBackslash && s[1] == kBackslash ? 2 : 1;
  // Compacts in place: kept never passes i, so no unit is overwritten before it is read. With lead
  // 1, "a\\\b" becomes "a\b".
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kBackslash && kept >= lead && s[kept - 1] == kBackslash) continue;
    s[kept++] = s[i];
  }
  s.resize(kept);
  bool added = false;
  // Backslashes at both ends let the two searches below match "." and ".." as first or last
  // component too.
  if (s[0] != kBackslash) {
    s.insert(s.begin(), kBackslash);
    added = true;
  }
  if (s.back() != kBackslash) s.push_back(kBackslash);
  for (size_t at = s.find(u"\\.\\"); at != std::u16string::npos; at = s.find(u"\\.\\")) {
    s.erase(at, 2);  // "\.\" becomes "\"
  }
  // Each round takes out the leftmost ".." with the component before it. In "\a\b\..\c\" b is 4
  // and c is 2, so six units become one backslash, giving "\a\c\". The "." components must be gone
  // first, or one of them would be taken for the parent.
  for (size_t b = s.find(u"\\..\\"); b != std::u16string::npos; b = s.find(u"\\..\\")) {
    if (b == 0) return std::u16string();  // the path leaves the top
    size_t c = s.rfind(kBackslash, b - 1);
    s.replace(c, b + 4 - c, 1, kBackslash);
  }
  // A relative path that cancels out, such as "a\..", is "\" here and becomes empty; the size test
  // below then keeps back() off an empty string and leaves a root "\" alone.
  if (added) s.erase(0, 1);
  if (s.size() > 1 && s.back() == kBackslash) s.pop_back();
  return s;
}

}  // namespace

std::u16string NormalizePath(const std::u16string& path) { return Normalize(path, false); }

std::u16string NormalizeNativePath(const std::u16string& path) {
  return Normalize(path, platform::NativePathsHaveShares());
}

bool IsRelativePath(const std::u16string& path) {
  // A ':' as second unit counts as a drive whatever follows, so "C:a" is not relative; an empty
  // path is.
  if (path.size() > 1 && path[1] == u':') return false;
  if (!path.empty() && IsSeparator(path[0])) return false;
  return true;
}

std::u16string MakeAbsolutePath(const std::u16string& path, const std::u16string& workDirectory) {
  std::u16string p = TrimPath(path);
  // Joining before normalising lets ".." climb out of the work directory: "..\data" in "C:\g\bin"
  // gives "C:\g\data". An empty path gives the work directory itself.
  if (p.empty() || IsRelativePath(p)) p = JoinPath(workDirectory, p);
  return NormalizePath(p);
}

std::u16string MakeAbsoluteNativePath(const std::u16string& path, const std::u16string& workDirectory) {
  std::u16string p = TrimPath(path);
  if (p.empty() || IsRelativePath(p)) p = JoinPath(workDirectory, p);
  return NormalizeNativePath(p);
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& part) {
  if (part.empty()) return base;
  if (base.empty()) return part;
  // Only a backslash counts here: "a/" and "b" join as "a/\b", which NormalizePath reduces to
  // "a\b".
  bool baseEnds = base.back() == kBackslash;
  bool partBegins = part.front() == kBackslash;
  std::u16string out;
  out.reserve(base.size() + part.size() + 1);
  if (baseEnds && partBegins) {
    out.append(base, 0, base.size() - 1);
  } else {
    out.append(base);
    if (!baseEnds && !partBegins) out.push_back(kBackslash);
  }
  out.append(part);
  return out;
}

std::u16string ParentPath(const std::u16string& path) {
  size_t at = LastSeparator(path);
  // No separator is found for "a", "C:\" or "\", so their parent is empty, which ends the
  // recursion of CreateDirectoryTree. "\a" gives "\" and "C:\a" gives "C:".
  if (at == std::u16string::npos) return std::u16string();
  if (at == 0) return std::u16string(1, kBackslash);
  return path.substr(0, at);
}

std::u16string FileNamePart(const std::u16string& path) {
  size_t at = LastSeparator(path);
  if (at == std::u16string::npos) return std::u16string();
  size_t end = path.size();
  // LastSeparator skipped one trailing separator, so it must be left out here as well: "\a\b\"
  // gives "b".
  if (end > 0 && IsSeparator(path[end - 1])) --end;
  return path.substr(at + 1, end - at - 1);
}

bool PathEqualsNoCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool IsSameOrSubPath(const std::u16string& path, const std::u16string& prefix) {
  if (PathEqualsNoCase(path, prefix)) return true;
  if (prefix.size() >= path.size() || !StartsWithNoCase(path, prefix)) return false;
  // The prefix must end at a component boundary: "\data" covers "\data\x" but not "\database". A
  // prefix that ends in a separator, such as "\", brings its own boundary.
  return IsSeparator(path[prefix.size()]) || (!prefix.empty() && IsSeparator(prefix.back()));
}

bool IsSubPath(const std::u16string& path, const std::u16string& prefix) {
  return path.size() != prefix.size() && IsSameOrSubPath(path, prefix);
}

std::u16string RelativeToMountPoint(const std::u16string& mountPoint, const std::u16string& path) {
  std::u16string out;
  RelativeToMountPoint(mountPoint, path, &out);
  return out;
}

void RelativeToMountPoint(const std::u16string& mountPoint, const std::u16string& path, std::u16string* out) {
  // Only lengths are compared, so the caller must already know that path is the mount point or
  // lies below it.
  if (mountPoint.size() == path.size()) {
    out->assign(1, kBackslash);
    return;
  }
  size_t from = mountPoint.size();
  // The separator stays with the result: for "\mnt\" and "\mnt\a" from drops from 5 to 4, which
  // gives "\a".
  if (from > 0 && IsSeparator(mountPoint.back())) --from;
  if (from >= path.size()) {
    out->clear();  // not a sub-path: nothing sensible to give
    return;
  }
  out->assign(path, from, std::u16string::npos);
}

bool HasArchiveMember(const std::u16string& path) {
  size_t colon = path.rfind(u':');
  // A colon at index 1 belongs to a drive; in "C:\a.zip:x" the last one is at 8.
  return colon != std::u16string::npos && colon >= 2;
}

bool PathExists(const std::u16string& path) { return platform::NativePathExists(path); }

bool IsDirectoryPath(const std::u16string& path) {
  if (path.size() >= kMaxPathUnits) return false;
  // On Windows "C:" alone means the current directory of that drive; the backslash makes it the
  // drive's root.
  if (path.size() == 2 && path[1] == u':') return platform::NativeIsDirectory(path + kBackslash);
  return platform::NativeIsDirectory(path);
}

bool CreateDirectoryTree(const std::u16string& path) {
  // Bounds the recursion (one level per separator) by the library's path limit.
  if (path.empty() || path.size() >= kMaxPathUnits) return false;
  std::u16string parent = ParentPath(path);
  // Climbs to the nearest existing ancestor, then creates downwards; when one level fails, those
  // already made stay.
  if (!parent.empty() && !PathExists(parent) && !CreateDirectoryTree(parent)) return false;
  return platform::CreateNativeDirectory(path);
}

bool EnsureDirectory(const std::u16string& path) {
  if (!PathExists(path)) return CreateDirectoryTree(path);
  return IsDirectoryPath(path);
}

bool GetCurrentDirectoryPath(std::u16string* out) {
  std::u16string dir;
  // Refuses a directory too long for Normalize, and leaves *out unchanged on failure.
  if (out == nullptr || !platform::GetNativeCurrentDirectory(&dir) || dir.size() >= kMaxPathUnits) return false;
  *out = std::move(dir);
  return true;
}

bool GetModuleDirectory(std::u16string* out) {
  std::u16string exe;
  if (out == nullptr || !platform::GetExecutablePath(&exe) || exe.size() >= kMaxPathUnits) return false;
  size_t at = exe.rfind(kBackslash);
  if (at == std::u16string::npos || at == 0) return false;
  *out = exe.substr(0, at);
  return true;
}

std::u16string AnsiToWide(const std::string& text) {
  std::u16string out;
  if (!platform::AnsiToUtf16(UpToZero(text), &out)) return std::u16string();
  return UpToZero(std::move(out));
}

std::string WideToAnsi(const std::u16string& text) {
  std::string out;
  if (!platform::Utf16ToAnsi(UpToZero(text), &out)) return std::string();
  return UpToZero(std::move(out));
}

std::u16string Utf8ToWide(const std::string& text) {
  // Without a zero, find returns npos, the largest size_t, so min falls back to the full size.
  return platform::Utf8ToUtf16(text.data(), std::min(text.find('\0'), text.size()));
}

std::string WideToUtf8(const std::u16string& text) {
  return platform::Utf16ToUtf8(text.data(), std::min(text.find(u'\0'), text.size()));
}

}  // namespace kaz
