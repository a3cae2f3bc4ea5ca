/*
 * Keeps the configuration in memory behind a mutex and stores it as one JSON file. Construction
 * sets the defaults first and then replaces them with the file's content, if the file is accepted
 * and parses; otherwise the defaults stay in force. Readers get copies, and a write merges, then
 * saves the whole configuration under the same lock, so two saves from one object cannot overlap.
 */
#include "dedar/DEDAR.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dedar/Files.h"

namespace dedar {

// Returns nullopt both for an acceptable file and for one that stat cannot read. For a file of the
// user's own, mode 0644 passes and 0664 is refused. stat follows links, so the target's owner and
// mode count.
std::optional<std::string> configFileRefusal(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // As ssh does: root's files are trusted too, so a service's own user can read a
  // configuration in /etc.
  const bool trustedOwner = info.st_uid == ::getuid() || info.st_uid == 0;
  if (trustedOwner && !(info.st_mode & (S_IWGRP | S_IWOTH))) return std::nullopt;
  return path + (!trustedOwner ? " belongs to another user" : " is writable by other users") +
         ": it is not used (anyone who can change it could make this program trust their certificates). "
         "Make it your own and writable by you alone (chmod go-w " + path + ").";
}

// Fills in top-level keys only: a file with its own "presets" keeps exactly those, and keys
// without a default are kept too.
Json withDefaults(Json loaded) {
  for (const auto& [key, value] : defaultConfig().items()) {
    if (!loaded.contains(key)) {
      spdlog::debug("DEDAR config key, {}, does not exist in local config, copying from defaults...", key);
      loaded[key] = value;
    }
  }
  return loaded;
}

DEDAR::DEDAR(std::string configPath) : configPath_(std::move(configPath)) {
  resetConfig();
  readFile();
}

std::string DEDAR::filePath() const {
  if (configPath_.empty()) return DEDAR_CONFIG_FILE_NAME;
  return (std::filesystem::path(configPath_) / DEDAR_CONFIG_FILE_NAME).string();
}

void DEDAR::resetConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = defaultConfig();
}

void DEDAR::readFile() {
  const std::string path = filePath();
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return;
  refusal_ = configFileRefusal(path);
  if (refusal_) {
    spdlog::error("{}", *refusal_);
    return;
  }
  // Parsed into a local value, so a broken file leaves config_ untouched and the lock is held only
  // for the replacement.
  Json loaded;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
    loaded = Json::parse(in);
    if (!loaded.is_object()) throw std::runtime_error("the file does not hold a JSON object");
  } catch (const std::exception& error) {
    spdlog::debug("Could not load DEDAR config data file: {}", describeFailure(error));
    return;
  }
  spdlog::debug("Loaded config data file.");
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = withDefaults(std::move(loaded));
}

std::optional<Json> DEDAR::getConfig(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = config_.find(key);
  if (found == config_.end()) return std::nullopt;
  return *found;
}

Json DEDAR::getConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// The merged values stay in memory even when saving fails; false speaks only of the file.
bool DEDAR::writeConfig(const Json& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = dictMerge(config_, data);
  return saveLocked();
}

bool DEDAR::writeConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return saveLocked();
}

// The caller must already hold mutex_. Locking it here again would be undefined, as std::mutex is
// not recursive.
bool DEDAR::saveLocked() {
  spdlog::debug("Writing config...");
  try {
    writeFileAtomically(filePath(), dumpPretty(config_));
  } catch (const std::exception& error) {
    spdlog::error("Could not save DEDAR config data file: {}", error.what());
    return false;
  }
  spdlog::debug("Saved config data file.");
  return true;
}

}  // namespace dedar
