#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dedar/cli/ProgressLine.h"
#include "tests/support/ManualClock.h"

using dedar::cli::ProgressLine;

namespace {

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

}  // namespace

TEST(ProgressLine, RewritesOneLineAndClearsItAtTheEnd) {
  testing_support::ManualClock clock;
  std::FILE* out = std::tmpfile();
  {
    ProgressLine line(out, "Reading", clock);
    line.show(0, 40);
    line.show(0, 40);  // unchanged: not written again
    clock.advance(2.6);
    line.show(12, 40);
  }
  EXPECT_EQ(contents(out), "\rReading: 0/40 done, 0 s\033[K\rReading: 12/40 done, 2 s\033[K\r\033[K");
  std::fclose(out);
}

TEST(ProgressLine, NothingWithoutATerminal) {
  testing_support::ManualClock clock;
  { ProgressLine(nullptr, "Reading", clock).show(1, 2); }
  // Tests run with standard error redirected, or asked to be silent.
  EXPECT_EQ(ProgressLine::terminalStderr(true), nullptr);
}
