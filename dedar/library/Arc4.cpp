/*
 * Shuffles a 256-byte table with the key, then XORs each text byte with one byte drawn from that
 * table.
 */
#include "dedar/library/Arc4.h"

#include <stdexcept>
#include <utility>

namespace dedar {

Arc4::Arc4(std::string_view key) {
  // An empty key would make the modulo below divide by zero, and bytes past the 256th would never
  // be mixed in.
  if (key.empty() || key.size() > 256) throw std::invalid_argument("RC4 key must be 1 to 256 bytes");
  for (int n = 0; n < 256; ++n) state_[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state_[n] + static_cast<uint8_t>(key[n % key.size()]));
    std::swap(state_[n], state_[j]);
  }
}

std::string Arc4::translate(std::string_view text) {
  std::string out(text.size(), '\0');
  for (size_t n = 0; n < text.size(); ++n) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    uint8_t keyByte = state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
    out[n] = static_cast<char>(static_cast<uint8_t>(text[n]) ^ keyByte);
  }
  return out;
}

}  // namespace dedar
