#pragma once
// The window application's one log: "output.log" in the application-data directory,
// rotated into "output.log.1", records like "2019-05-01 12:34:56,789 WARNING - message".
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "dedar/Json.h"

namespace tkmt {

constexpr std::uint64_t LOG_MAX_BYTES = 10'000'000;

// Appends to one file; when the next record would take it beyond the limit, the file
// becomes the backup (its name with ".1" appended, replacing an older one) and a fresh
// file begins. spdlog's own rotating sink names the backup differently.
class RotatingLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(std::string path, std::uint64_t maxBytes = LOG_MAX_BYTES);
  ~RotatingLogSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Null when the file cannot be opened.
  std::FILE* openFile() const;
  void rotate();

  std::string path_;
  std::uint64_t maxBytes_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// The record layout shared by the file and the console.
std::unique_ptr<spdlog::formatter> makeLogFormatter();

// Writes a message followed by the failure's details on the next lines.
std::string withDetails(const std::string& message, const std::string& details);

using dedar::describeFailure;

}  // namespace tkmt
