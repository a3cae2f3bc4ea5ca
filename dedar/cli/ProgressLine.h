#pragma once
// One status line on a terminal for long command-line work: done/total and the time
// spent, rewritten in place and cleared at the end, so the printed output stays as it is.
#include <cstdint>
#include <cstdio>
#include <string>

#include "dedar/Clock.h"

namespace dedar::cli {

class ProgressLine {
 public:
  // No line at all when out is null.
  ProgressLine(std::FILE* out, std::string what, Clock& clock = Clock::system());
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(int64_t done, int64_t total);

  // Standard error when it is a terminal and the run is not silent; otherwise null.
  static std::FILE* terminalStderr(bool silent);
  static std::string text(const std::string& what, int64_t done, int64_t total, double elapsedSeconds);

 private:
  std::FILE* out_;
  std::string what_;
  Clock& clock_;
  double started_;
  std::string shown_;
};

}  // namespace dedar::cli
