#pragma once
// A configuration provider that keeps everything in memory: the library's defaults
// with whatever a test overrides.
#include <mutex>

#include "dedar/ConfigProvider.h"
#include "dedar/Json.h"

namespace testing_support {

class MemoryConfig : public dedar::ConfigProvider {
 public:
  explicit MemoryConfig(const dedar::Json& overrides = dedar::Json::object())
      : config_(dedar::dictMerge(dedar::defaultConfig(), overrides)) {}

  std::optional<dedar::Json> getConfig(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = config_.find(key);
    // An absent key gives nullopt, not a JSON null.
    if (found == config_.end()) return std::nullopt;
    return *found;
  }
  dedar::Json getConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is released.
    return config_;
  }
  bool writeConfig(const dedar::Json& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = dedar::dictMerge(config_, data);
    return true;
  }

 private:
  // Mutable because the const getters lock it too.
  mutable std::mutex mutex_;
  dedar::Json config_;
};

}  // namespace testing_support
