#include "report/report_text.h"

#include "foundation/path.h"

namespace kaz {

std::string ReportTextToAnsi(const std::u16string& text) {
  std::string ansi = WideToAnsi(text);
  if (ansi.size() <= kMaxReportTextBytes) return ansi;
  static constexpr char kEllipsis[] = "...";
  const size_t budget = kMaxReportTextBytes - (sizeof(kEllipsis) - 1);
  // Every UTF-16 unit needs at least one byte, so the ending starts no earlier than this.
  size_t start = text.size() > budget ? text.size() - budget : 0;
  for (; start < text.size(); ++start) {
    if (text[start] >= 0xDC00 && text[start] <= 0xDFFF) continue;  // inside a surrogate pair
    std::string tail = WideToAnsi(text.substr(start));
    if (tail.size() <= budget) return kEllipsis + tail;
  }
  return kEllipsis;
}

}  // namespace kaz
