/*
 * Builds an RC4 permutation from the key, then XORs text with the key stream it yields. Both
 * indices and the permutation persist between calls, so translating a message in pieces gives the
 * same bytes as one call, as long as the pieces come in order.
 */
#include "dedar/library/Arc4.h"

#include <stdexcept>
#include <utility>

namespace dedar {

Arc4::Arc4(std::string_view key) {
  if (key.empty() || key.size() > 256) throw std::invalid_argument("RC4 key must be 1 to 256 bytes");
  for (int n = 0; n < 256; ++n) state_[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    // The casts wrap at 256, so 250 + 10 becomes 4 and j stays a valid index; a short key repeats.
    j = static_cast<uint8_t>(j + state_[n] + static_cast<uint8_t>(key[n % key.size()]));
    std::swap(state_[n], state_[j]);
  }
}

std::string Arc4::translate(std::string_view text) {
  std::string out(text.size(), '\0');
  // Indices in locals: stores to out may alias the state, members would be reloaded per byte.
  uint8_t* state = state_.data();
  uint8_t i = i_, j = j_;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* to = reinterpret_cast<uint8_t*>(out.data());
  for (size_t n = 0; n < text.size(); ++n) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = state[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = state[j];
    state[i] = sj;
    state[j] = si;
    to[n] = static_cast<uint8_t>(in[n] ^ state[static_cast<uint8_t>(si + sj)]);
  }
  i_ = i;
  j_ = j;
  return out;
}

}  // namespace dedar
