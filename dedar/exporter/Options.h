#pragma once
// dedar-exporter's command line and its configuration file.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/ConfigProvider.h"

namespace dedar::exporter {

constexpr const char* DEFAULT_LISTEN = "127.0.0.1:9853";

struct Options {
  std::string targets;
  std::string listen = DEFAULT_LISTEN;
  std::string config;  // empty: the library's defaults
  bool all = false;
  bool debug = false;
  bool help = false;
  bool version = false;
};

// Throws std::invalid_argument with the message for the user.
Options parseOptions(const std::vector<std::string>& arguments);
std::string usage();

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
};
// "ADDRESS:PORT", an IPv6 address in brackets; throws std::invalid_argument.
ListenAddress parseListenAddress(const std::string& text);

// The library's defaults overlaid by a JSON file of the same keys ("dedar_config.json"
// form), read once; never written.
class FileConfig : public ConfigProvider {
 public:
  // An empty path gives the defaults. A file that cannot be read, is not a JSON object,
  // belongs to another user or is writable by others throws std::invalid_argument
  // saying so.
  explicit FileConfig(const std::string& path);
  std::optional<Json> getConfig(const std::string& key) const override;
  Json getConfig() const override;
  bool writeConfig(const Json& data) override;

 private:
  mutable std::mutex mutex_;
  Json config_;
};

}  // namespace dedar::exporter
