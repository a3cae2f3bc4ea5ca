#include "dedar/LogText.h"

#include <string_view>

#include "dedar/Utf8.h"

namespace dedar {

void InertMessageFlag::format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) {
  const std::string_view text(msg.payload.data(), msg.payload.size());
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find('\n', begin);
    const std::string line = escapeControls(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    dest.append(line.data(), line.data() + line.size());
    if (end == std::string_view::npos) return;
    dest.push_back('\n');
    begin = end + 1;
  }
}

std::unique_ptr<spdlog::formatter> inertFormatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<InertMessageFlag>('&').set_pattern(pattern);
  return formatter;
}

}  // namespace dedar
