#include <gtest/gtest.h>

#include "dedar/communication/Envelope.h"
#include "dedar/communication/RegisterCodec.h"
#include "dedar/tkdm/RegisterHelper.h"

using namespace dedar;

namespace {

const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace

TEST(RegisterCodec, FixedDecimals) {
  const std::pair<double, std::string> cases[] = {{16.5, bytes({0x72, 0x06})},
                                                  {327.67, bytes({0xff, 0x7f})},
                                                  {400.0, bytes({0x9f, 0x8f})},
                                                  {3276.8, bytes({0xff, 0xff})},
                                                  {0.0, bytes({0, 0})}};
  for (const auto& [value, wire] : cases) {
    EXPECT_EQ(serializeChannel(reg("stnmcm"), value), wire) << value;
    EXPECT_EQ(deserializeChannel(reg("stnmcm"), wire), Value(value)) << value;
  }
  EXPECT_EQ(serializeChannel(reg("stnmcm"), 16), bytes({0x40, 0x06})) << "whole numbers are numbers too";
  EXPECT_EQ(serializeChannel(reg("stnmcm"), 3276.9), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("stnmcm"), -1.0), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("stnmcm"), "16.5"), std::nullopt);
}

TEST(RegisterCodec, WholeNumbersAddressesAndMac) {
  EXPECT_EQ(serializeChannel(reg("stpkdr"), 0x1234), bytes({0x34, 0x12}));
  EXPECT_EQ(serializeChannel(reg("stpkdr"), 65536), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("stpkdr"), 5.0), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("rsboot"), 1), bytes({1}));
  EXPECT_EQ(deserializeChannel(reg("usacrd"), bytes({1, 2, 3, 4})), Value(0x04030201));
  // 3-byte counters are read only: devices send them, writes never carry them.
  EXPECT_EQ(deserializeChannel(reg("imkwht"), bytes({1, 0, 1})), Value(65537));
  EXPECT_EQ(serializeChannel(reg("imkwht"), 1), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("imkwht"), 1, ByteDirection::FromDevice), bytes({1, 0, 0}));
  EXPECT_EQ(serializeChannel(reg("uspsea"), 0), std::nullopt);

  EXPECT_EQ(deserializeChannel(reg("etsip4"), bytes({0x0a, 0x01, 0xa8, 0xc0})), Value("192.168.1.10"));
  EXPECT_EQ(serializeChannel(reg("etsip4"), "192.168.1.10"), bytes({0x0a, 0x01, 0xa8, 0xc0}));
  EXPECT_EQ(serializeChannel(reg("etsip4"), "192.168.1"), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("etcp61"), "::1"), std::nullopt) << "IPV6 travels over WEBAPI only";

  EXPECT_EQ(deserializeChannel(reg("idmaca"), bytes({0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})), Value("00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(serializeChannel(reg("idmaca"), "00:1A:2b:3c:4d:5e"), bytes({0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(serializeChannel(reg("idmaca"), "00:1a:2b"), std::nullopt);
}

TEST(RegisterCodec, Texts) {
  EXPECT_EQ(serializeChannel(reg("stdvnm"), "Rack 12"), std::string("Rack 12") + std::string(9, '\0'));
  EXPECT_EQ(serializeChannel(reg("stdvnm"), std::string(17, 'x')), std::nullopt);
  EXPECT_EQ(serializeChannel(reg("stdvnm"), "ÄÄÄÄÄÄÄÄÄ"), std::nullopt) << "18 bytes in UTF-8";
  EXPECT_EQ(deserializeChannel(reg("stdvnm"), std::string("PDU-A\0\0\0", 8)), Value("PDU-A"));
  EXPECT_EQ(deserializeChannel(reg("stdvnm"), std::string("A\x01" "B\0", 4)), Value("AB"));
  EXPECT_EQ(deserializeChannel(reg("stdvnm"), "\xff\xfe"), Value());
  EXPECT_EQ(deserializeChannel(reg("stdvnm"), "\xc3"), Value()) << "truncated sequence";
  EXPECT_EQ(deserializeChannel(reg("stdvnm"), "\xed\xa0\x80"), Value()) << "surrogate";
}

TEST(RegisterCodec, ComposeSplitsLayers) {
  Value::List outlets;
  for (int n = 0; n < 54; ++n) outlets.push_back(Value(double(n)));
  auto layers = composeRegister(reg("stomcm"), Value(outlets));
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 2u);
  EXPECT_EQ((*layers)[0].size(), 54u);
  EXPECT_EQ(deserializeChannels(reg("stomcm"), (*layers)[1]).front(), Value(27.0));
  outlets.pop_back();
  EXPECT_EQ(composeRegister(reg("stomcm"), Value(outlets)), std::nullopt);
}

TEST(Envelope, RoundTripAndRefusals) {
  const std::string key = "1234567890123456";
  const std::string frame = bytes({2, 1, 1, 0, 1, 0, 0x66, 0, 2, 0, 0xca, 0xce, 3});
  std::string message = wrapMessage(key, frame);
  EXPECT_EQ(message.substr(0, 4), "SAPI");
  EXPECT_EQ(payloadLengthFromHeader(message), frame.size() + 8);
  EXPECT_EQ(unwrapMessage(key, message), frame);
  EXPECT_EQ(unwrapMessage("6543210987654321", message), std::nullopt) << "another key";

  std::string tampered = message;
  tampered.back() ^= 1;  // breaks the sum
  EXPECT_EQ(unwrapMessage(key, tampered), std::nullopt);
  EXPECT_THROW(unwrapMessage(key, "SAPJ" + message.substr(4)), IPAPIError);
  EXPECT_THROW(unwrapMessage(key, bytes({'S', 'A', 'P', 'I', 0, 7, 1, 2, 3, 4, 5, 6, 7})), IPAPIError);
  EXPECT_EQ(unwrapMessage(key, message.substr(0, message.size() - 1)), std::nullopt) << "short ciphertext";
}
