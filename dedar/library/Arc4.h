#pragma once
// RC4 (ARCFOUR): standard key schedule and generator, no bytes discarded. The state
// carries over between translate calls; encryption and decryption are the same.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dedar {

class Arc4 {
 public:
  // One key byte per character; 1 to 256 bytes. Copying a fresh object is the cheap
  // way to start another message from the beginning of the key stream.
  explicit Arc4(std::string_view key);
  std::string translate(std::string_view text);

 private:
  std::array<uint8_t, 256> state_;
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace dedar
