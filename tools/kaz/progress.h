// A one-line progress bar on standard error, drawn only when standard error is a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace kaztool {

class ProgressBar {
 public:
  // The bar draws only when `enabled` (normally isatty(2)); otherwise every call does nothing.
  explicit ProgressBar(bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // True when standard error is a terminal: the default for the tool's bars.
  static bool StderrIsTerminal();

  // Starts a bar over `total` units (bytes, or percent); `bytes` chooses the size display.
  void Start(const std::string& label, uint64_t total, bool bytes);
  // Moves the bar to `done` units; redraws at most every 100 ms and at the end.
  void Update(uint64_t done);
  void Advance(uint64_t units) { Update(done_ + units); }
  // Erases the bar so that a message can be written to standard error; the next Update draws
  // it again.
  void Clear();
  // Draws the final state and ends the line.
  void Finish();

 private:
  void Draw();

  bool enabled_;
  bool active_ = false;
  bool drawn_ = false;
  bool bytes_ = true;
  std::string label_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  int64_t lastDrawMs_ = 0;
  int width_ = 80;
};

}  // namespace kaztool
