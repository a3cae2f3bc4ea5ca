/*
 * Checks the pure building blocks of the web protocol without a network: the URLs and login tokens
 * that go out, and the form bodies, register values and status codes that come back. Replies are
 * followed in the order they are processed, from form body to fields, from numbered fields to
 * channel lists, and from a single text to a typed value. Registers come from the real register
 * table, so expected lengths and channel counts depend on its entries. Time comes from a manual
 * clock, which makes the tokens repeatable.
 */
#include <gtest/gtest.h>

#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/communication/WebForm.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/support/ManualClock.h"

using namespace dedar;

namespace {
// The mnemonic must exist in the register table, as the lookup result is dereferenced directly.
const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }
}  // namespace

TEST(WebApiUrls, SchemeFollowsThePortAndIPv6GetsBrackets) {
  EXPECT_EQ(WEBAPIProtocol::urlFor("10.0.0.5", 443, "/userid"), "https://10.0.0.5/userid");
  EXPECT_EQ(WEBAPIProtocol::urlFor("10.0.0.5", 80, "/userid"), "http://10.0.0.5:80/userid");
  EXPECT_EQ(WEBAPIProtocol::urlFor("fe80::1", 8080, "/userid"), "http://[fe80::1]:8080/userid");
  // The two 3s are unrelated: the first is the argument of the bridge prefix, the last comes from
  // the register, as the 54 of stomcm does. A register such as stdvnm gets no number.
  EXPECT_EQ(WEBAPIProtocol::_get_bridge_prefix(3) + WEBAPIProtocol::_prepRegUrl(reg("stimcm")),
            "/databus/3/register/stimcm/3");
  EXPECT_EQ(WEBAPIProtocol::_prepRegUrl(reg("stomcm")), "/register/stomcm/54");
  EXPECT_EQ(WEBAPIProtocol::_prepRegUrl(reg("stdvnm")), "/register/stdvnm");
}

TEST(WebApiTokens, MessageSignatureAndClock) {
  // The first eight digits are the message in hex: 100 * 8 + 2 = 802 = 0x322. The password shows
  // only in the other eight.
  EXPECT_EQ(WebApiSync::token_raw(100, 2, "admin", "secret").substr(0, 8), "00000322");
  EXPECT_EQ(WebApiSync::token_raw(100, 2, "admin", "secret").size(), 16u);
  EXPECT_NE(WebApiSync::token_raw(100, 2, "admin", "secret"), WebApiSync::token_raw(100, 2, "admin", "other"));

  testing_support::ManualClock clock;
  WebApiSync sync(100, 2, "admin", "secret", clock);
  const std::string first = sync.token();
  clock.advance(0.4);
  EXPECT_EQ(sync.token(), first) << "same second, same token";
  clock.advance(1);
  const auto message = [](const std::string& token) { return std::stoul(token.substr(0, 8), nullptr, 16); };
  // The clock is now 1.4 s on, which counts as one whole second, and a second is worth 8 in the
  // message.
  EXPECT_EQ(message(sync.token()), message(first) + 8);
  EXPECT_EQ(basic_auth("admin", "secret"), "Basic YWRtaW46c2VjcmV0");
}

TEST(WebApiReplies, FormBodiesKeepEmptyValuesAndLastWins) {
  auto fields = parseFormBody("result=OK&a=1&empty=&bare&a=2&sp=x+y%21&bad=%zz&utf=%ff");
  EXPECT_EQ(fields.size(), 7u);
  // Fields keep the order of the body; a sorted map would put "a" first.
  EXPECT_EQ(fields.begin()->first, "result");
  EXPECT_EQ(fields.at("a"), "2");
  EXPECT_EQ(fields.at("empty"), "");
  EXPECT_EQ(fields.at("bare"), "");
  EXPECT_EQ(fields.at("sp"), "x y!");
  EXPECT_EQ(fields.at("bad"), "%zz");
  // A lone 0xff byte is not valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(fields.at("utf"), "\xEF\xBF\xBD");
  EXPECT_EQ(formEncode(FormData{{"k", Value("a b&c")}, {"n", Value(16.0)}, {"w", Value(3)}}), "k=a+b%26c&n=16.0&w=3");
}

TEST(WebApiReplies, ChannelSortAndDeserialisation) {
  auto data = parseFormBody("stimcm_2=16.0&stimcm_1=10.0&stimcm_3=32.0&other_1=5&stimcm_x=1");
  // Channels are ordered by the number after the underscore, not by arrival. Keys of registers not
  // asked for and suffixes that are no number are left out.
  auto values = WEBAPIProtocol::_dictChannelSort(data, {reg("stimcm"), reg("stdvnm")});
  EXPECT_EQ(values.at("stimcm"), Value(Value::List{10.0, 16.0, 32.0}));
  EXPECT_EQ(values.at("stdvnm"), Value()) << "no keys for it";

  // The length 9 keeps the NUL and the text behind it in the input; the value ends at the NUL.
  EXPECT_EQ(WEBAPIProtocol::_deserialize(std::string("Rack\0junk", 9), reg("stdvnm")), Value("Rack"));
  // A faulty unit's endless name is cut to the 16 bytes the register holds, never
  // inside a character.
  EXPECT_EQ(WEBAPIProtocol::_deserialize(std::string(1000000, 'n'), reg("stdvnm")), Value(std::string(16, 'n')));
  // The limit counts bytes: the four accented letters take two each, so these 12 characters fill
  // 16 bytes. In the next check the final letter would need bytes 16 and 17 and is dropped whole.
  EXPECT_EQ(WEBAPIProtocol::_deserialize("Ünïcödé 16 chars", reg("stdvnm")), Value("Ünïcödé 16 c"));
  EXPECT_EQ(WEBAPIProtocol::_deserialize("aaaaaaaaaaaaaaaé", reg("stdvnm")), Value("aaaaaaaaaaaaaaa"));
  EXPECT_EQ(WEBAPIProtocol::_deserialize("00:1A:2B:3C:4D:5E", reg("idmaca")), Value("00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(WEBAPIProtocol::_deserialize("fe80::1", reg("etcp61")), Value("fe80::1"));
  // Texts in address registers are addresses, bounded like names, or nothing.
  const std::vector<std::pair<std::string, std::string>> notAddresses = {
      {std::string(100000, '1'), "etcip4"}, {"10.0.0.1\x1b[2J", "etcip4"}, {"fe80::1", "etcip4"},
      {"10.0.0.300", "etcip4"},             {"fe80::1/1290", "etcp61"},     {"fe80::1/", "etcp61"},
      {"00:1a:2b:3c:4d:5e:6f", "idmaca"},   {std::string(100000, 'a'), "idmaca"}, {"00:1a:2b:3c:4d:zz", "idmaca"}};
  for (const auto& [text, mnemonic] : notAddresses)
    EXPECT_EQ(WEBAPIProtocol::_deserialize(text, reg(mnemonic.c_str())), Value()) << mnemonic << " " << text.substr(0, 40);
  EXPECT_EQ(WEBAPIProtocol::_deserialize("10.0.0.1", reg("etcip4")), Value("10.0.0.1"));
  EXPECT_EQ(WEBAPIProtocol::_deserialize("fe80::1/64", reg("etcp61")), Value("fe80::1/64"));
  EXPECT_EQ(WEBAPIProtocol::_deserialize("12", reg("stpkdr")), Value(12));
  // Text that is no number gives an empty value, not zero, so it can't pass for a reading.
  EXPECT_EQ(WEBAPIProtocol::_deserialize("x", reg("stpkdr")), Value());
  EXPECT_EQ(WEBAPIProtocol::_deserialize("16.5", reg("stnmcm")), Value(16.5));
  EXPECT_EQ(WEBAPIProtocol::_deserialize(std::nullopt, reg("stnmcm")), Value());
  EXPECT_EQ(resultCodeOfStatus(422), "ERR_REJECTED");
  EXPECT_EQ(resultCodeOfStatus(418), "ERR_INTERNAL");
}
