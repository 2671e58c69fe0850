/*
 * Turns a patch manifest into text and back, and computes the digest that identifies a base
 * listing. Paths are escaped so that each record stays on one line, and they come last on the line
 * so that they may contain spaces. The digest and path comparison share one folding step, which
 * makes both ignore ASCII case. Parsing checks each field as it goes and stops at the first bad
 * line with its number in the message.
 */
#include "patch_manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "content_hash.h"
#include "text.h"

namespace kaztool {

namespace {

constexpr char kMagic[] = "KAZ-PATCH 1";

std::string EscapePath(const std::u16string& path) {
  std::string out;
  // The bytes are taken as unsigned, since in a signed char the UTF-8 bytes from 0x80 up would be
  // negative and pass for control characters. The percent sign is escaped too, which keeps
  // decoding unambiguous: "\100%" becomes "\100%25".
  for (unsigned char c : Utf16ToUtf8(path)) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool UnescapePath(const std::string& text, std::u16string* out) {
  std::string raw;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      raw.push_back(text[i]);
      continue;
    }
    // A digit past the end counts as invalid, so a cut-off escape such as "%4" at the end of the
    // text is refused.
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    raw.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The conversion waits until all bytes are collected, because one UTF-8 character may be spread
  // over several escapes. A path without a leading backslash is refused.
  return Utf8ToUtf16(raw, out) && !out->empty() && (*out)[0] == u'\\';
}

bool IsHash(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

bool ParseCount(const std::string& text, uint64_t* out) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below 2^64, so the loop
  // cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// Splits off the first space-separated word of *rest.
std::string Word(std::string* rest) {
  const size_t space = rest->find(' ');
  std::string word = rest->substr(0, space);
  // Exactly one space is removed, and without a space the rest becomes empty. After three calls on
  // "check <hash> 5 \my file" the rest is "\my file", with its own space intact.
  rest->erase(0, space == std::string::npos ? rest->size() : space + 1);
  return word;
}

}  // namespace

std::u16string FoldedPackPath(const std::u16string& path) {
  std::u16string folded = path;
  for (char16_t& c : folded) {
    // Letters outside ASCII stay as they are, so names that differ in the case of such a letter
    // remain different.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

bool SamePackPath(const std::u16string& a, const std::u16string& b) { return FoldedPackPath(a) == FoldedPackPath(b); }

std::string ListingDigest(const std::vector<ListedEntry>& entries) {
  std::vector<std::pair<std::u16string, const ListedEntry*>> sorted;
  sorted.reserve(entries.size());
  // The pointers refer into `entries`, which must stay unchanged until the hash is done.
  for (const ListedEntry& e : entries) sorted.emplace_back(FoldedPackPath(e.path), &e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ContentHash hash;
  for (const auto& item : sorted) {
    // The folded path is hashed, so "\Data\A.bin" with 5 bytes contributes "F 5 \data\a.bin" and a
    // line feed. Any change to this text changes the digests, and stored manifests would no longer
    // match their base.
    const std::string line = item.second->directory
                                 ? "D " + EscapePath(item.first) + "\n"
                                 : "F " + std::to_string(item.second->size) + " " + EscapePath(item.first) + "\n";
    hash.Update(line.data(), line.size());
  }
  return hash.Finish();
}

std::string PatchManifest::Serialize() const {
  std::string text = std::string(kMagic) + "\n";
  text += "base " + baseDigest + " " + std::to_string(baseEntries) + "\n";
  for (const PatchCheck& c : checks) {
    text += "check " + c.hash + " " + std::to_string(c.size) + " " + EscapePath(c.path) + "\n";
  }
  for (const std::u16string& r : removals) text += "remove " + EscapePath(r) + "\n";
  return text;
}

// Old content is dropped first. After a failure the object may hold the lines read so far, so it
// should be used only when the result is true.
bool PatchManifest::Parse(const std::string& text, std::string* error) {
  *this = PatchManifest();
  size_t at = 0;
  size_t lineNumber = 0;
  bool haveBase = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Serialize ends each line with a line feed, so a missing one reveals text that was cut off
    // within its last line.
    if (end == std::string::npos) {
      *error = "the manifest does not end with a line feed";
      return false;
    }
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::string where = "manifest line " + std::to_string(lineNumber);
    if (lineNumber == 1) {
      // The whole line has to match, so a file with "\r\n" line ends fails here on the remaining
      // "\r".
      if (line != kMagic) {
        *error = "not a patch manifest of this version";
        return false;
      }
      continue;
    }
    const std::string kind = Word(&line);
    // A second base line does not match here and ends up refused as an unknown line.
    if (kind == "base" && !haveBase) {
      baseDigest = Word(&line);
      if (!IsHash(baseDigest) || !ParseCount(line, &baseEntries)) {
        *error = where + ": bad base line";
        return false;
      }
      haveBase = true;
    } else if (kind == "check") {
      PatchCheck c;
      c.hash = Word(&line);
      const std::string size = Word(&line);
      if (!IsHash(c.hash) || !ParseCount(size, &c.size) || !UnescapePath(line, &c.path)) {
        *error = where + ": bad check line";
        return false;
      }
      checks.push_back(std::move(c));
    } else if (kind == "remove") {
      std::u16string path;
      // A bare backslash names the root, and removing it would take the whole pack.
      if (!UnescapePath(line, &path) || path == u"\\") {
        *error = where + ": bad remove line";
        return false;
      }
      removals.push_back(std::move(path));
    } else {
      *error = where + ": unknown line '" + kind + "'";
      return false;
    }
  }
  if (lineNumber == 0 || !haveBase) {
    *error = "the manifest names no base";
    return false;
  }
  return true;
}

}  // namespace kaztool
