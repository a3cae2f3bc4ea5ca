#pragma once
// The IPAPI message envelope: "SAPI", the big-endian ciphertext length, and the RC4
// encryption (fresh state per message) of the key's first four characters, the frame
// and the big-endian 32-bit sum of those bytes.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dedar/library/Arc4.h"

namespace dedar {

// A failed exchange: bytes that are not a message, or a message refused.
class IPAPIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kEnvelopeMagic = "SAPI";

// Wraps and unwraps messages under one key; the key schedule is done once.
class MessageCipher {
 public:
  // The key must be 1 to 256 bytes (IPAPI keys are 16).
  explicit MessageCipher(std::string key);

  std::string wrap(std::string_view frameBytes) const;
  // The frame bytes of a whole message; nullopt when the key prefix or the sum do not
  // match. Throws IPAPIError for a message without "SAPI" or with a length below 8.
  std::optional<std::string> unwrap(std::string_view message) const;

 private:
  std::string key_;
  Arc4 fresh_;
};

std::string wrapMessage(const std::string& key, std::string_view frameBytes);
std::optional<std::string> unwrapMessage(const std::string& key, std::string_view message);

// L from a 6-byte header; throws IPAPIError when the header is short.
size_t payloadLengthFromHeader(std::string_view header);

}  // namespace dedar
