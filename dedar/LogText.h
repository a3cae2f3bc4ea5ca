#pragma once
// Log records carry outside text (device replies, file names, cells): a message flag
// that writes it inert, its control characters escaped (line ends kept, since records
// with details span lines), for the log file and every console.
#include <spdlog/pattern_formatter.h>

#include <memory>

namespace dedar {

class InertMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<InertMessageFlag>(); }
};

// A formatter of the pattern with "%&" standing for the inert message.
std::unique_ptr<spdlog::formatter> inertFormatter(const std::string& pattern);

}  // namespace dedar
