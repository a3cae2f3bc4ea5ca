#include "app/common/AppLog.h"

#include <spdlog/pattern_formatter.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "dedar/Helper.h"
#include "dedar/LogText.h"

namespace tkmt {

namespace {

// Python-style level names: WARNING rather than spdlog's "warning".
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "NOTSET";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> makeLogFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*')
      .add_flag<dedar::InertMessageFlag>('&')
      .set_pattern("%Y-%m-%d %H:%M:%S,%e %* - %&");
  return formatter;
}

std::string withDetails(const std::string& message, const std::string& details) {
  return details.empty() ? message : message + "\n" + details;
}

RotatingLogSink::RotatingLogSink(std::string path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {
  set_formatter(makeLogFormatter());
  file_ = openFile();
  if (!file_) throw std::runtime_error("Cannot open log file " + path_ + ": " + std::strerror(errno));
  std::error_code error;
  const auto size = std::filesystem::file_size(path_, error);
  size_ = error ? 0 : size;
}

RotatingLogSink::~RotatingLogSink() {
  if (file_) std::fclose(file_);
}

std::FILE* RotatingLogSink::openFile() const {
  // The log names devices and users: for its owner alone.
  if (!dedar::Helper::createPrivateFile(path_)) return nullptr;
  return std::fopen(path_.c_str(), "ab");
}

// The old file stays open until the new one is: when the new one cannot be opened (no
// file handles left, the directory gone), records go on into the renamed file and the
// next record tries again.
void RotatingLogSink::rotate() {
  std::error_code ignored;
  std::filesystem::rename(path_, path_ + ".1", ignored);
  std::FILE* fresh = openFile();
  if (!fresh) return;
  std::fclose(file_);
  file_ = fresh;
  const auto size = std::filesystem::file_size(path_, ignored);
  size_ = ignored ? 0 : size;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t record;
  formatter_->format(msg, record);
  if (size_ > 0 && size_ + record.size() > maxBytes_) rotate();
  std::fwrite(record.data(), 1, record.size(), file_);
  size_ += record.size();
}

void RotatingLogSink::flush_() { std::fflush(file_); }

}  // namespace tkmt
