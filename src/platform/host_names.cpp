// IPv4 address text and the hosts file, the same on every platform.
#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace kaz::platform {
namespace {

#if defined(_WIN32)
// Converts IPv4 addresses between dotted text and a 32-bit number with the first part in the top
// byte, and looks up a host name in a hosts file. The lookup reads the file line by line and stops
// at the first line that lists the name; one parser serves both address-like host names and the
// address column. Nothing is kept between calls, and the output address is written only on
// success.
constexpr char kReadMode[] = "rb";
#else
constexpr char kReadMode[] = "re";  // not inherited by child processes
#endif

// Takes a pointer and a length because a token inside the line buffer has no terminator. Only A to
// Z are folded, so the locale plays no part.
bool EqualsNoCase(const char* a, size_t aLen, const std::string& b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line of a hosts file: an address followed by names; '#' starts a comment.
bool LineListsHost(const char* line, const std::string& host, uint32_t* address) {
  const char* end = line + std::strlen(line);
  const char* hash = std::strchr(line, '#');
  if (hash != nullptr) end = hash;
  const char* p = line;
  auto nextToken = [&](const char** start, size_t* len) {
    while (p < end && IsBlank(*p)) ++p;
    *start = p;
    while (p < end && !IsBlank(*p)) ++p;
    *len = static_cast<size_t>(p - *start);
    return *len > 0;
  };
  const char* tok;
  size_t len;
  if (!nextToken(&tok, &len)) return false;
  uint32_t lineAddress;
  if (!ParseDottedIpv4(std::string(tok, len), &lineAddress)) return false;  // IPv6 lines too
  while (nextToken(&tok, &len)) {
    if (EqualsNoCase(tok, len, host)) {
      *address = lineAddress;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseDottedIpv4(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    uint32_t number = 0;
    // Up to four digits are read so that a part like "1234" is seen as too long; number therefore
    // never exceeds 9999 and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    value = (value << 8) | number;
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

std::string FormatIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool ResolveIpv4WithHostsFile(const std::string& host, const std::string& hostsFile, uint32_t* address) {
  if (host.empty() || address == nullptr) return false;
  if (host.find_first_not_of("0123456789.") == std::string::npos) return ParseDottedIpv4(host, address);
  FILE* f = std::fopen(hostsFile.c_str(), kReadMode);
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
      // An overlong line: skip its remainder rather than read it as further lines.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    found = LineListsHost(line, host, address);
  }
  std::fclose(f);
  return found;
}

}  // namespace kaz::platform
