#include "dedar/communication/Envelope.h"


namespace dedar {

namespace {

uint32_t byteSum(std::string_view bytes) {
  uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  return sum;
}

void appendBigEndian(std::string& out, uint32_t value, size_t size) {
  for (size_t n = size; n-- > 0;) out += static_cast<char>((value >> (8 * n)) & 0xFF);
}

uint32_t readBigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (unsigned char c : bytes) value = (value << 8) | c;
  return value;
}

}  // namespace

// fresh_ is built from key_, so key_ must stay declared first in the class.
MessageCipher::MessageCipher(std::string key) : key_(std::move(key)), fresh_(key_) {}

std::string wrapMessage(const std::string& key, std::string_view frameBytes) {
  return MessageCipher(key).wrap(frameBytes);
}

std::optional<std::string> unwrapMessage(const std::string& key, std::string_view message) {
  // An empty key gives nullopt before the cipher, which needs at least one byte, is built.
  if (key.empty()) return std::nullopt;
  return MessageCipher(key).unwrap(message);
}

std::string MessageCipher::wrap(std::string_view frameBytes) const {
  std::string plaintext = key_.substr(0, 4);
  plaintext += frameBytes;
  // The sum is taken before its four bytes are appended, so it covers prefix and frame but not
  // itself.
  appendBigEndian(plaintext, byteSum(plaintext), 4);
  if (plaintext.size() > 0xFFFF) throw IPAPIError("frame too long for one message");
  std::string message(kEnvelopeMagic);
  appendBigEndian(message, static_cast<uint32_t>(plaintext.size()), 2);
  message += Arc4(fresh_).translate(plaintext);
  return message;
}

size_t payloadLengthFromHeader(std::string_view header) {
  if (header.size() < 6) throw IPAPIError("Invalid message length");
  return readBigEndian(header.substr(4, 2));
}

std::optional<std::string> MessageCipher::unwrap(std::string_view message) const {
  if (message.substr(0, 4) != kEnvelopeMagic) throw IPAPIError("Invalid TKBUS message");
  const size_t length = payloadLengthFromHeader(message);
  if (length < 8) throw IPAPIError("Invalid message length");
  std::string_view ciphertext = message.substr(6, length);
  if (ciphertext.size() < length) return std::nullopt;
  std::string plaintext = Arc4(fresh_).translate(ciphertext);
  std::string_view body(plaintext);
  if (body.substr(0, 4) != std::string_view(key_).substr(0, 4)) return std::nullopt;
  if (byteSum(body.substr(0, body.size() - 4)) != readBigEndian(body.substr(body.size() - 4))) return std::nullopt;
  // The frame in place: no second copy of a reply of hundreds of bytes.
  plaintext.resize(plaintext.size() - 4);
  plaintext.erase(0, 4);
  return plaintext;
}

}  // namespace dedar
