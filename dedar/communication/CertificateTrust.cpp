/*
 * Decides whether a certificate may be used by a JSON file of pins that is read anew at each look,
 * so a pin changed on disk counts at once. accept compares the shown fingerprint with the stored
 * pin and asks the virtual hooks when they differ. It then either stores the new pin or remembers
 * the refusal for the rest of the run. mutex_ guards the file and the refusals for short spells,
 * while askMutex_ spans a whole question; where both are held, askMutex_ is taken first.
 */
#include "dedar/communication/CertificateTrust.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dedar/Files.h"
#include "dedar/Json.h"

namespace dedar {

std::string certificateFingerprint(const unsigned char* der, size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, length, digest);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  // The high four bits come first, then the low four: byte 0xAB gives "AB". The colon goes before
  // each byte but the first, so the 32 bytes make 95 characters.
  for (unsigned char byte : digest) {
    if (!text.empty()) text += ':';
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

CertificateTrust::CertificateTrust(std::string pinFile) : pinFile_(std::move(pinFile)) {}

std::map<std::string, std::string> CertificateTrust::readPins() const {
  std::map<std::string, std::string> pins;
  std::ifstream file(pinFile_);
  if (!file) return pins;
  std::stringstream text;
  text << file.rdbuf();
  // A pin store that does not parse pins nothing: every certificate counts as new and
  // is refused unless the operator accepts it again.
  Json json = Json::parse(text.str(), nullptr, false);
  if (!json.is_object()) {
    spdlog::error("The certificate pin store {} cannot be read; no certificate counts as pinned", pinFile_);
    return pins;
  }
  // An entry whose value is no string is left out, and its endpoint then counts as having no pin.
  for (const auto& [endpoint, fingerprint] : json.items()) {
    if (fingerprint.is_string()) pins[endpoint] = fingerprint.get<std::string>();
  }
  return pins;
}

std::optional<std::string> CertificateTrust::pinOf(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto pins = readPins();
  auto found = pins.find(endpoint);
  if (found == pins.end()) return std::nullopt;
  return found->second;
}

// Takes mutex_ itself, so the caller must not hold it. The pins are read again under the lock, so
// that those stored for other endpoints since the last look are written back along with the new
// one.
bool CertificateTrust::storePin(const std::string& endpoint, const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto pins = readPins();
  pins[endpoint] = fingerprint;
  Json json = Json::object();
  for (const auto& [key, value] : pins) json[key] = value;
  try {
    std::filesystem::create_directories(std::filesystem::path(pinFile_).parent_path());
    writeFileAtomically(pinFile_, json.dump(4) + "\n");
    return true;
  } catch (const std::exception& error) {
    spdlog::error("Could not save the certificate pin of {}: {}", endpoint, error.what());
    return false;
  }
}

bool CertificateTrust::trustNew(const std::string&, const std::string&) { return false; }

bool CertificateTrust::trustChanged(const std::string&, const std::string&, const std::string&) { return false; }

std::string CertificateTrust::howToAcceptNew() const {
  return "Compare it with the device's certificate and accept it, or name the CA that signed it in webapi_ca_file.";
}

bool CertificateTrust::accept(const std::string& endpoint, const std::string& fingerprint) {
  const std::string decision = endpoint + " " + fingerprint;
  std::optional<std::string> pinned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pins = readPins();
    if (auto found = pins.find(endpoint); found != pins.end()) pinned = found->second;
    // An empty optional equals no string, so an endpoint without a pin goes on to the refusals and
    // the question.
    if (pinned == fingerprint) return true;
    if (refused_.count(decision)) return false;
  }
  // mutex_ is free while the question is open: threads whose certificate is already pinned or
  // refused need not wait for the answer, and a hook may call pinOf.
  std::lock_guard<std::mutex> ask(askMutex_);
  {
    // Another thread may have asked about the same certificate meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_.count(decision)) return false;
    auto pins = readPins();
    if (auto found = pins.find(endpoint); found != pins.end() && found->second == fingerprint) return true;
  }
  const bool accepted = pinned ? trustChanged(endpoint, *pinned, fingerprint) : trustNew(endpoint, fingerprint);
  // An accepted pin that could not be saved is treated as a refusal.
  if (accepted && storePin(endpoint, fingerprint)) {
    spdlog::info("Pinned the HTTPS certificate of {} (SHA-256 {}) in {}", endpoint, fingerprint, pinFile_);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key holds the fingerprint too, so a different certificate at the same endpoint is asked
    // about afresh.
    refused_.insert(decision);
  }
  if (pinned) {
    spdlog::error("The HTTPS certificate of {} has changed: pinned SHA-256 {}, now SHA-256 {}. Nothing is sent to it: "
                  "someone may be intercepting the connection. If the device's certificate was replaced on purpose, "
                  "remove \"{}\" from {}; the new certificate is then treated as a new one.",
                  endpoint, *pinned, fingerprint, endpoint, pinFile_);
  } else {
    spdlog::error("The HTTPS certificate of {} is neither signed by a trusted CA nor pinned (SHA-256 {}); nothing is "
                  "sent to it. {}",
                  endpoint, fingerprint, howToAcceptNew());
  }
  return false;
}

std::string CommandLineCertificateTrust::howToAcceptNew() const {
  return "Compare the fingerprint with the device's certificate, then run again with --trust-new-certificates to "
         "pin it, or name the CA that signed it in webapi_ca_file.";
}

std::string userDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute path counts. A relative or empty one falls through to HOME, and without HOME
  // the folder lies below the current directory.
  if (xdg && *xdg == '/') return (std::filesystem::path(xdg) / "TKMT").string();
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home && *home ? home : ".") / ".local/share/TKMT").string();
}

std::string defaultPinFile() { return (std::filesystem::path(userDataFolder()) / "certificate_pins.json").string(); }

}  // namespace dedar
