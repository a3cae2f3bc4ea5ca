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

namespace {

// The settings group's bytes as a unit sends them: stdvnm and the 54 outlet currents
// (27 per layer) in place, everything else zero; each layer cut to its first `length` bytes.
GroupBlock settingsBlock(size_t length) {
  const auto& members = groupMembers("settings");
  const uint32_t start = members.front()->RegisterStart;
  const uint32_t end = members.back()->RegisterStart + members.back()->RegisterLength * members.back()->Repeats;
  GroupBlock block{start, std::string(end - start, '\0'), std::string(end - start, '\0')};
  block.layer0.replace(reg("stdvnm").RegisterStart - start, 7, "Rack 12");
  Value::List currents;
  for (int n = 0; n < 54; ++n) currents.push_back(Value(n / 2.0));
  auto layers = composeRegister(reg("stomcm"), Value(currents));
  block.layer0.replace(reg("stomcm").RegisterStart - start, 54, (*layers)[0]);
  block.layer1->replace(reg("stomcm").RegisterStart - start, 54, (*layers)[1]);
  block.layer0.resize(std::min(length, block.layer0.size()));
  block.layer1->resize(std::min(length, block.layer1->size()));
  return block;
}

}  // namespace

// A register decoded alone from a group's bytes is what the whole group's decoding gives,
// also when the reply ends early.
TEST(RegisterCodec, GroupBlockDecodesOneMemberAtATime) {
  const GroupBlock full = settingsBlock(100000);
  EXPECT_EQ(decodeMember(reg("stdvnm"), full), Value("Rack 12"));
  const Value currents = decodeMember(reg("stomcm"), full);
  ASSERT_TRUE(currents.isList());
  ASSERT_EQ(currents.list().size(), 54u) << "layer 0, then layer 1";
  EXPECT_EQ(currents.list()[1], Value(0.5));
  EXPECT_EQ(currents.list()[53], Value(26.5));
  EXPECT_EQ(decodeMember(reg("stdvlc"), full), Value(""));

  GroupBlock noExtension = full;
  noExtension.layer1.reset();
  EXPECT_EQ(decodeMember(reg("stomcm"), noExtension).list().size(), 27u);

  for (size_t length : {size_t{0}, size_t{10}, size_t{100}, size_t{100000}}) {
    const GroupBlock block = settingsBlock(length);
    const RegisterValues all = decodeGroup("settings", block);
    EXPECT_EQ(all.size(), groupMembers("settings").size());
    for (const Register* member : groupMembers("settings")) {
      EXPECT_EQ(groupMember("settings", member->Mnemonic), member);
      EXPECT_EQ(decodeMember(*member, block), all.at(member->Mnemonic)) << member->Mnemonic << " at " << length;
    }
  }
  const GroupBlock cut = settingsBlock(10);
  EXPECT_EQ(decodeMember(reg("stdvlc"), cut), Value()) << "beyond the reply";
  EXPECT_EQ(decodeMember(reg("stdvnm"), cut), Value("Rack 12")) << "cut inside the text";
  // A number cut inside its bytes is absent, not the value of the bytes that came.
  const GroupBlock firmware{reg("idfwvs").RegisterStart, std::string("\x34", 1), std::nullopt};
  EXPECT_EQ(decodeMember(reg("idfwvs"), firmware), Value());
  EXPECT_EQ(decodeMember(reg("idfwvs"), GroupBlock{firmware.start, "\x34\x12", std::nullopt}), Value(0x1234));
  EXPECT_EQ(groupMember("settings", "idfwvs"), nullptr) << "another group's register";
  EXPECT_EQ(groupMember("settings", "nosuch"), nullptr);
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
