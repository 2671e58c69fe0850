// The %-formatter over UTF-16 and the "[KAZ][ERROR]" line.
#include "foundation/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "platform/debug_output.h"

namespace kaz {
namespace {

constexpr size_t kMaxLogUnits = 1023;  // a 1024-unit buffer less its terminator

// Appends text to `out` without letting it grow beyond `max` units.
class BoundedWriter {
 public:
  // The writer holds a reference and does not clear the string, so `out` must outlive it and units
  // already in it count towards `max`.
  BoundedWriter(std::u16string& out, size_t max) : out_(out), max_(max) {}
  void Put(char16_t c) {
    if (out_.size() < max_) out_.push_back(c);
  }
  void PutAscii(const char* s) {
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended into a unit
    // such as 0xFFE9.
    for (; *s; ++s) Put(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  }
  void PutWide(const char16_t* s) {
    for (; *s && out_.size() < max_; ++s) out_.push_back(*s);
  }
  void Pad(size_t n, char16_t c) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }

 private:
  std::u16string& out_;
  size_t max_;
};

size_t WideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A cut must not leave the first half of a surrogate pair at the end.
void DropDanglingSurrogate(std::u16string& s) {
  if (!s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.pop_back();
}

// Walks the format once, and each known conversion except %% takes one argument from `args`, so
// the arguments must match the conversions in order and type. Reaching `maxUnits` does not stop
// the walk: the writer just drops the rest. A null format gives an empty string.
void Format(std::u16string& out, size_t maxUnits, const char16_t* format, va_list args) {
  out.clear();
  if (format == nullptr) return;
  BoundedWriter w(out, maxUnits);
  for (const char16_t* p = format; *p; ++p) {
    if (*p != u'%') {
      w.Put(*p);
      continue;
    }
    // Remembers where the percent sign stands, so that an unknown conversion can be printed as it
    // was written.
    const char16_t* start = p++;
    bool left = false;
    bool zero = false;
    // Flags may come in any order and repeat. Only '-' and '0' have an effect; the other three are
    // skipped over.
    for (; *p == u'-' || *p == u'0' || *p == u'+' || *p == u' ' || *p == u'#'; ++p) {
      if (*p == u'-') left = true;
      if (*p == u'0') zero = true;
    }
    size_t width = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) width = width * 10 + static_cast<size_t>(*p - u'0');
    int precision = -1;
    if (*p == u'.') {
      precision = 0;
      for (++p; *p >= u'0' && *p <= u'9'; ++p) precision = precision * 10 + (*p - u'0');
    }
    // More padding than the output can hold would be dropped anyway, so the clamp only bounds the
    // padding loops.
    if (width > maxUnits) width = maxUnits;
    if (precision > 64) precision = 64;
    char number[96];
    number[0] = '\0';
    switch (*p) {
      case u'%':
        w.Put(u'%');
        continue;
      case u's': {
        const char16_t* s = va_arg(args, const char16_t*);
        if (s == nullptr) s = u"(null)";
        // The length is measured before the precision is applied, so the text must be
        // zero-terminated even for a conversion such as %.3s.
        size_t len = WideLength(s);
        if (precision >= 0 && static_cast<size_t>(precision) < len) len = static_cast<size_t>(precision);
        if (!left && width > len) w.Pad(width - len, u' ');
        for (size_t i = 0; i < len; ++i) w.Put(s[i]);
        if (left && width > len) w.Pad(width - len, u' ');
        continue;
      }
      case u'c': {
        // A char16_t passed through "..." is promoted to int, so it has to be fetched as int.
        char16_t c = static_cast<char16_t>(va_arg(args, int));
        if (!left && width > 1) w.Pad(width - 1, u' ');
        w.Put(c);
        if (left && width > 1) w.Pad(width - 1, u' ');
        continue;
      }
      case u'u':
        std::snprintf(number, sizeof number, "%u", va_arg(args, uint32_t));
        break;
      case u'd':
      case u'i':
        std::snprintf(number, sizeof number, "%d", va_arg(args, int32_t));
        break;
      case u'x':
        std::snprintf(number, sizeof number, "%x", va_arg(args, uint32_t));
        break;
      case u'X':
        std::snprintf(number, sizeof number, "%X", va_arg(args, uint32_t));
        break;
      case u'f':
        // Without a precision the usual six decimals apply; %1.3f turns 2.5 into "2.500". A longer
        // result is cut to the 95 characters that fit `number`.
        std::snprintf(number, sizeof number, "%.*f", precision < 0 ? 6 : precision, va_arg(args, double));
        break;
      default:
        // Unknown conversion: print it as written and consume no argument.
        for (const char16_t* q = start; q <= p && *q; ++q) w.Put(*q);
        // Here the format ended inside a conversion. Going on would let the loop step `p` past the
        // terminator.
        if (*p == 0) return;
        continue;
    }
    size_t len = std::char_traits<char>::length(number);
    if (width > len && !left) {
      bool negative = number[0] == '-';
      // Zeros go between the sign and the digits: %05d with -42 has len 3, so it writes "-", two
      // zeros and "42", giving "-0042". The '-' flag wins over '0', because left alignment takes
      // the other branch.
      if (zero) {
        if (negative) w.Put(u'-');
        w.Pad(width - len, u'0');
        w.PutAscii(number + (negative ? 1 : 0));
      } else {
        w.Pad(width - len, u' ');
        w.PutAscii(number);
      }
    } else {
      w.PutAscii(number);
      if (width > len) w.Pad(width - len, u' ');
    }
  }
  // Only a full string can have been cut, so a shorter one keeps its last unit whatever it is.
  if (out.size() >= maxUnits) DropDanglingSurrogate(out);
}

}  // namespace

std::u16string FormatWide(size_t maxUnits, const char16_t* format, ...) {
  std::u16string out;
  va_list args;
  va_start(args, format);
  Format(out, maxUnits, format, args);
  va_end(args);
  return out;
}

void LogError(const char16_t* format, ...) {
  std::u16string message;
  va_list args;
  va_start(args, format);
  Format(message, kMaxLogUnits, format, args);
  va_end(args);

  static constexpr char16_t kTag[] = u"[KAZ][ERROR]";
  constexpr size_t kTagUnits = sizeof(kTag) / sizeof(kTag[0]) - 1;
  // The line keeps its line feed: a long message is cut so that tag, message and "\n" fit.
  size_t room = kMaxLogUnits - kTagUnits - 1;
  // The tag takes 12 units and the line feed one, which leaves 1023 - 12 - 1 = 1010 for the
  // message.
  if (message.size() > room) {
    message.resize(room);
    DropDanglingSurrogate(message);
  }
  std::u16string line;
  line.reserve(kTagUnits + message.size() + 1);
  line.append(kTag, kTagUnits);
  line.append(message);
  line.push_back(u'\n');
  platform::WriteDebugOutput(line);
}

}  // namespace kaz
