/*
 * Redraws one status text in place: show() builds the text, compares it with the one on screen and
 * writes only a change, and the destructor erases what was drawn.
 */
#include "dedar/cli/ProgressLine.h"

#include <cmath>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace dedar::cli {

namespace {
// Back to the start of the line, and erase what is left of an older, longer text.
constexpr const char* kRewrite = "\r";
constexpr const char* kEraseRest = "\033[K";
}  // namespace

ProgressLine::ProgressLine(std::FILE* out, std::string what, Clock& clock)
    : out_(out), what_(std::move(what)), clock_(clock), started_(clock.now()) {}

// Writes nothing when show() never drew a line, so short runs leave no control characters behind.
ProgressLine::~ProgressLine() {
  if (!out_ || shown_.empty()) return;
  std::fprintf(out_, "%s%s", kRewrite, kEraseRest);
  std::fflush(out_);
}

void ProgressLine::show(int64_t done, int64_t total) {
  if (!out_) return;
  const std::string now = text(what_, done, total, clock_.now() - started_);
  // Elapsed time is in whole seconds, so frequent calls with unchanged counts redraw about once a
  // second.
  if (now == shown_) return;
  shown_ = now;
  std::fprintf(out_, "%s%s%s", kRewrite, now.c_str(), kEraseRest);
  std::fflush(out_);
}

std::FILE* ProgressLine::terminalStderr(bool silent) {
  if (silent || !isatty(fileno(stderr))) return nullptr;
  return stderr;
}

std::string ProgressLine::text(const std::string& what, int64_t done, int64_t total, double elapsedSeconds) {
  // 3.9 s shows as 3; a clock that went backwards shows 0.
  const auto seconds = static_cast<int64_t>(std::floor(std::max(0.0, elapsedSeconds)));
  return what + ": " + std::to_string(done) + "/" + std::to_string(total) + " done, " + std::to_string(seconds) + " s";
}

}  // namespace dedar::cli
