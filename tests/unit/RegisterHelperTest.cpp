#include <gtest/gtest.h>

#include "dedar/tkdm/RegisterHelper.h"

using namespace dedar;

namespace {

const Register& reg(const std::string& mnemonic) {
  const Register* found = registerLookup(mnemonic);
  if (!found) throw std::runtime_error("no register " + mnemonic);
  return *found;
}

Value repeated(Value item, size_t count) { return Value(Value::List(count, item)); }

}  // namespace

TEST(RegisterLookup, IsCaseSensitiveAndKeepsCatalogueOrder) {
  EXPECT_EQ(registerLookup("IDFWVS"), nullptr);
  ASSERT_NE(registerLookup("idfwvs"), nullptr);
  EXPECT_EQ(registerLookup("idfwvs")->RegisterStart, 102u);
  EXPECT_EQ(register_name_comparison("stdvnm"), "deviceName");
  EXPECT_EQ(register_name_comparison("xxxxxx"), std::nullopt);

  auto registers = mnemonicsToRegisters({"stdvnm", "idfwvs", "xxxxxx", "idfwvs"});
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0].Mnemonic, "idfwvs");
  EXPECT_EQ(registers[1].Mnemonic, "stdvnm");
}

TEST(RegisterRules, TypeNamesAndIntLimits) {
  EXPECT_EQ(return_type_as_text(RegisterType::IPV6), "IPV6");
  EXPECT_EQ(return_type_as_text(RegisterType::FD), "FD");
  const std::pair<uint32_t, uint64_t> limits[] = {{1, 255}, {2, 65535}, {3, 16777215}, {4, 4294967295}, {0, 0}, {6, 0}};
  for (auto [length, max] : limits) EXPECT_EQ(intSizeToMax(length), max) << length;
}

struct WriteCase {
  const char* mnemonic;
  Value value;
  std::optional<std::string> expected;
};

TEST(CheckWriteInput, Table) {
  const WriteCase cases[] = {
      {"stomcm", repeated(16.0, 54), std::nullopt},
      {"stomcm", repeated(16.0, 27), "invalid repeat length: 54 values"},
      {"stomcm", 16.0, "invalid repeat length: 54 values"},
      {"stdvnm", std::string(16, 'a'), std::nullopt},
      {"stdvnm", std::string(17, 'a'), "invalid register length: at most 16 characters"},
      // The device keeps 16 bytes: 16 characters of which four take two bytes do not fit.
      {"stdvnm", "Ünïcödé 16 chars",
       "invalid register length: at most 16 bytes (a character outside ASCII takes two to four)"},
      {"stdvnm", "ÄÖÜäöüßé", std::nullopt},
      {"stdvnm", 5, "wrong data type"},
      {"stpkdr", 65535, std::nullopt},
      {"stpkdr", 65536, "invalid data length: 0 to 65535"},
      {"stpkdr", -1, "invalid data length: 0 to 65535"},
      {"stpkdr", 250.0, "wrong data type"},
      {"stimcm", Value(Value::List{16.0, 16.0, 3276.8}), std::nullopt},
      {"stimcm", Value(Value::List{16.0, 16.0, 3276.9}), "invalid register length: 0 to 3276.8"},
      {"stimcm", Value(Value::List{16.0, 16, 16.0}), "wrong data type"},
      {"stimcm", Value(Value::List{-0.5, 16.0, 16.0}), "invalid register length: 0 to 3276.8"},
      {"etsip4", "10.0.0.1", std::nullopt},
      {"etsip4", 10, "wrong data type"},
      {"stdvnm", Value(), std::nullopt},
      {"idmaca", 0, std::nullopt},
      {"idmaca", 1, "invalid data length: only 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkWriteInput(reg(c.mnemonic), c.value), c.expected) << c.mnemonic;
  }
}

TEST(CheckWriteInput, DeviceOverrideIsCheckedInsteadOfCatalogue) {
  Register wider = reg("stdvnm");
  wider.RegisterLength = 32;
  RegisterOverrides overrides{{"stdvnm", wider}};
  EXPECT_EQ(checkWriteInput(reg("stdvnm"), std::string(20, 'x')), "invalid register length: at most 16 characters");
  EXPECT_EQ(checkWriteInput(reg("stdvnm"), std::string(20, 'x'), &overrides), std::nullopt);
}

TEST(FormatData, ConvertsToTheRegisterType) {
  EXPECT_EQ(formatData(reg("stdvnm"), 12), Value("12"));
  EXPECT_EQ(formatData(reg("stdvnm"), 16.0), Value("16.0"));
  EXPECT_EQ(formatData(reg("stpkdr"), " 250 "), Value(250));
  EXPECT_EQ(formatData(reg("stpkdr"), "250.5"), std::nullopt);
  EXPECT_EQ(formatData(reg("stpkdr"), 5.9), Value(5));
  EXPECT_EQ(formatData(reg("stimcm"), "16"), std::nullopt) << "3 channels need a list";
  EXPECT_EQ(formatData(reg("stimcm"), Value(Value::List{"16.5", 16, " 3 "})), Value(Value::List{16.5, 16.0, 3.0}));
  EXPECT_EQ(formatData(reg("stimcm"), Value(Value::List{"16.5", "x", 1})), std::nullopt);
  EXPECT_EQ(formatData(reg("stpkdr"), Value()), std::nullopt);
}

TEST(UnitAddress, Table) {
  const std::pair<Value, bool> cases[] = {{"0", true},   {65535, true}, {65536, false}, {-1, false},
                                          {"abc", false}, {Value(), false}, {12.7, true}, {"12.0", false},
                                          {" 12 ", true}, {"0x0C", false}};
  for (const auto& [value, valid] : cases) EXPECT_EQ(isValidUnitAddress(value), valid) << value.toJson().dump();
}

TEST(Credentials, UserPassLengthsAndIpapiKeys) {
  EXPECT_TRUE(validateUserPass("", ""));
  EXPECT_TRUE(validateUserPass(std::string(16, 'u'), std::string(16, 'p')));
  EXPECT_FALSE(validateUserPass(std::string(17, 'u'), "p"));
  EXPECT_FALSE(validateUserPass("u", std::string(17, 'p')));
  EXPECT_FALSE(validateUserPass("Ünïcödé 16 chars", "p")) << "16 characters, 20 bytes";

  EXPECT_EQ(validateIPAPIKey("1234567890123456"), "1234567890123456");
  EXPECT_EQ(validateIPAPIKey("0000000000000000"), "0000000000000000");
  EXPECT_EQ(validateIPAPIKey("123456789012345"), std::nullopt);
  EXPECT_EQ(validateIPAPIKey("12345678901234567"), std::nullopt);
  EXPECT_EQ(validateIPAPIKey("123456789012345a"), std::nullopt);
}

TEST(WritableByUser, RoleMatrix) {
  const char* users[] = {"super", "admin", "power", "user", nullptr, "viewer"};
  const std::pair<const char*, std::array<bool, 6>> rows[] = {
      {"stdvnm" /* admin */, {true, true, false, false, true, false}},
      {"stpkdr" /* power */, {true, true, true, false, true, false}},
      {"stblsu" /* user */, {true, true, true, true, true, false}},
      {"idfwvs" /* - */, {false, false, false, false, false, false}},
  };
  for (const auto& [mnemonic, expected] : rows) {
    for (size_t i = 0; i < 6; ++i) {
      std::optional<std::string> user = users[i] ? std::optional<std::string>(users[i]) : std::nullopt;
      EXPECT_EQ(writableByUser(reg(mnemonic), user), expected[i]) << mnemonic << " " << (users[i] ? users[i] : "absent");
    }
  }
  EXPECT_FALSE(writableByUser(reg("stdvnm"), std::string("Admin")));
}
