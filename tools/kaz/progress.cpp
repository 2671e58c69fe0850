/*
 * Draws a progress bar by rewriting one line of standard error with a carriage return. Start sets
 * the label and total and draws at once, Update redraws within a time limit, and Finish fills the
 * bar and ends the line. Clear blanks the line but keeps the bar active, so the next Update brings
 * it back. A disabled bar leaves each of these calls without effect.
 */
#include "progress.h"

#include <cstdio>

#include "system.h"
#include "text.h"

namespace kaztool {

namespace {

int64_t NowMs() { return sys::MonotonicMs(); }

void WriteStderr(const std::string& text) { sys::WriteStderr(text); }

}  // namespace

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled) {
  if (!enabled_) return;
  const int columns = sys::StderrColumns();
  // An unknown width (0) or one below 40 keeps the default of 80.
  if (columns >= 40) width_ = columns;
}

ProgressBar::~ProgressBar() { Clear(); }

bool ProgressBar::StderrIsTerminal() { return sys::StderrIsTerminal(); }

void ProgressBar::Start(const std::string& label, uint64_t total, bool bytes) {
  if (!enabled_) return;
  if (active_) Finish();
  label_ = label;
  total_ = total;
  bytes_ = bytes;
  done_ = 0;
  active_ = true;
  drawn_ = false;
  lastDrawMs_ = 0;
  Draw();
}

void ProgressBar::Update(uint64_t done) {
  if (!enabled_ || !active_) return;
  // Draw relies on this limit: with more done than the total, the filled part would exceed the bar
  // and the count of dots would turn negative.
  done_ = done > total_ ? total_ : done;
  const int64_t now = NowMs();
  // The last step is drawn whatever the time, and so is the first update after Clear.
  if (done_ < total_ && drawn_ && now - lastDrawMs_ < 100) return;
  Draw();
}

void ProgressBar::Clear() {
  if (!enabled_ || !drawn_) return;
  // One column stays free, as in Draw, so that the terminal does not wrap to a new line.
  WriteStderr("\r" + std::string(static_cast<size_t>(width_ - 1), ' ') + "\r");
  drawn_ = false;
}

void ProgressBar::Finish() {
  if (!enabled_ || !active_) return;
  done_ = total_;
  Draw();
  WriteStderr("\n");
  active_ = false;
  drawn_ = false;
}

void ProgressBar::Draw() {
  lastDrawMs_ = NowMs();
  const unsigned percent = total_ == 0 ? 100u : static_cast<unsigned>(done_ * 100 / total_);
  std::string tail;
  char buf[64];
  std::snprintf(buf, sizeof buf, " %3u%%", percent);
  tail = buf;
  if (bytes_) {
    // The count in a field of its widest size, so that the bar keeps its width as it grows.
    const std::string done = HumanBytes(done_);
    tail += "  " + std::string(done.size() < kHumanBytesWidth ? kHumanBytesWidth - done.size() : 0, ' ') + done +
            " / " + HumanBytes(total_);
  }
  std::string label = label_;
  // With width 80, the tail " 42%" padded to 5 characters leaves 80 - 1 - 5 - 3 = 71; the label
  // "pack" then gives a bar of 71 - 4 - 1 = 66.
  const int room = width_ - 1 - static_cast<int>(tail.size()) - 3;
  int barWidth = room - static_cast<int>(label.size()) - 1;
  if (barWidth < 10) {
    barWidth = 10;
    const int labelRoom = room - barWidth - 1;
    if (labelRoom < 4) {
      label.clear();
    } else if (static_cast<int>(label.size()) > labelRoom) {
      // The end of the label is kept: with room for 60 characters, a label of 70 becomes "..." and
      // its last 57.
      label = "..." + label.substr(label.size() - static_cast<size_t>(labelRoom - 3));
    }
  }
  const int filled = total_ == 0 ? barWidth : static_cast<int>(done_ * static_cast<uint64_t>(barWidth) / total_);
  std::string line = "\r" + label + (label.empty() ? "" : " ") + "[";
  line += std::string(static_cast<size_t>(filled), '#');
  line += std::string(static_cast<size_t>(barWidth - filled), '.');
  line += "]" + tail;
  WriteStderr(line);
  drawn_ = true;
}

}  // namespace kaztool
