/*
 * Decides which values a register accepts and turns typed-in values into the kind its type needs.
 * The check refuses a wrong kind instead of converting it, so text meant for a number register has
 * to go through formatData before checkWriteInput; both work through a list channel by channel.
 * The masking functions for logs and messages all rely on isSecretRegister. Lookups read the
 * shared catalogue, and nothing here alters it.
 */
#include "dedar/tkdm/RegisterHelper.h"

#include <algorithm>
#include <unordered_set>

#include "dedar/Utf8.h"

namespace dedar {

std::optional<std::string> return_type_as_text(RegisterType type) {
  switch (type) {
    case RegisterType::INT:
      return "INT";
    case RegisterType::ASCII:
      return "ASCII";
    case RegisterType::FD:
      return "FD";
    case RegisterType::IPV4:
      return "IPV4";
    case RegisterType::IPV6:
      return "IPV6";
  }
  return std::nullopt;
}

std::optional<std::string> register_name_comparison(const std::string& mnemonic) {
  const Register* reg = registerLookup(mnemonic);
  if (!reg) return std::nullopt;
  return reg->Name;
}

uint64_t intSizeToMax(uint32_t length) {
  // A length of 2 gives 65535 and 4 gives 4294967295; the 64-bit one keeps the shift by 32
  // defined.
  if (length < 1 || length > 4) return 0;
  return (uint64_t{1} << (8 * length)) - 1;
}

std::vector<Register> mnemonicsToRegisters(const std::vector<std::string>& mnemonics) {
  std::unordered_set<std::string> wanted(mnemonics.begin(), mnemonics.end());
  std::vector<Register> result;
  for (const auto& reg : Registers()) {
    // erase both tests and removes the mnemonic, so a later catalogue entry with the same mnemonic
    // is skipped, in line with registerLookup, which also takes the first.
    if (wanted.erase(reg.Mnemonic) > 0) result.push_back(reg);
  }
  return result;
}

bool isValidUnitAddress(const Value& value) {
  auto number = value.toWhole();
  return number && *number >= 0 && *number <= 65535;
}

const std::string& invalidNewUnitAddressReason() {
  // Built once and kept for the whole run, so the returned reference stays valid.
  static const std::string reason = "invalid input: a whole number from 1 to " + std::to_string(kHighestNewUnitAddress);
  return reason;
}

bool isValidNewUnitAddress(const Value& value) {
  auto number = value.toWhole();
  // The 256 addresses from 65280 to 65535 pass isValidUnitAddress but are refused here.
  return number && *number >= 1 && *number <= kHighestNewUnitAddress;
}

size_t characterCount(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx): "é" is C3 A9, only
  // C3 counts, so the result is 1.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool validateUserPass(const std::string& name, const std::string& password) {
  // Devices keep 16 bytes of UTF-8, not 16 characters.
  return name.size() <= 16 && password.size() <= 16;
}

std::optional<std::string> validateIPAPIKey(const std::string& key) {
  if (characterCount(key) != 16 || !parseWholeText(key)) return std::nullopt;
  return key;
}

bool writableByUser(const Register& reg, const std::optional<std::string>& user) {
  const std::string& access = reg.WriteAccess;
  // Tested before the user, so "-" refuses even super and an absent user.
  if (access == "-") return false;
  if (!user) return true;
  if (*user == "super") return true;
  // Each role also covers the ones below it: admin, power, user. Any other access text is left to
  // super or an absent user, and an unknown role may write nothing.
  if (*user == "admin") return access == "admin" || access == "power" || access == "user";
  if (*user == "power") return access == "power" || access == "user";
  if (*user == "user") return access == "user";
  return false;
}

namespace {

// Checks one value against the register's kind and limit without converting: the text "5" is a
// wrong data type for an INT register.
std::optional<std::string> checkChannel(const Register& reg, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Whole:
      if (reg.Type != RegisterType::INT) return "wrong data type";
      // With 2 bytes 65535 passes and 65536 is refused. A length outside 1 to 4 gives a maximum of
      // 0, hence the separate wording.
      if (value.whole() < 0 || static_cast<uint64_t>(value.whole()) > intSizeToMax(reg.RegisterLength))
        return intSizeToMax(reg.RegisterLength) == 0
                   ? std::string("invalid data length: only 0")
                   : "invalid data length: 0 to " + std::to_string(intSizeToMax(reg.RegisterLength));
      return std::nullopt;
    case Value::Kind::Text:
      if (reg.Type != RegisterType::ASCII && reg.Type != RegisterType::IPV4 && reg.Type != RegisterType::IPV6)
        return "wrong data type";
      // The device keeps the UTF-8 bytes: a character outside ASCII takes two to four.
      if (reg.Type == RegisterType::ASCII && value.text().size() > reg.RegisterLength) {
        const std::string limit = "invalid register length: at most " + std::to_string(reg.RegisterLength);
        // Equal counts mean pure ASCII, where bytes and characters agree. With a limit of 16, nine
        // "é" are only 9 characters but 18 bytes, so the message has to speak of bytes.
        if (characterCount(value.text()) == value.text().size()) return limit + " characters";
        return limit + " bytes (a character outside ASCII takes two to four)";
      }
      return std::nullopt;
    case Value::Kind::Decimal:
      if (reg.Type != RegisterType::FD) return "wrong data type";
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too.
      if (!(value.decimal() >= 0 && value.decimal() <= 3276.8)) return "invalid register length: 0 to 3276.8";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Value> convertChannel(RegisterType type, const Value& value) {
  switch (type) {
    case RegisterType::INT:
      if (auto number = value.toWhole()) return Value(*number);
      return std::nullopt;
    case RegisterType::FD:
      if (auto number = value.toDecimal()) return Value(*number);
      return std::nullopt;
    // The text types ASCII, IPV4 and IPV6 share this conversion.
    default:
      if (auto text = value.toText()) return Value(std::move(*text));
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> checkWriteInput(const Register& catalogueEntry, const Value& value,
                                           const RegisterOverrides* overrides) {
  const Register* reg = &catalogueEntry;
  if (overrides) {
    auto found = overrides->find(catalogueEntry.Mnemonic);
    // The device's record replaces the catalogue entry completely, including its type, length and
    // channel count.
    if (found != overrides->end()) reg = &found->second;
  }
  if (reg->Repeats == 1) return checkChannel(*reg, value);
  // An Extension register with 3 repeats needs 6 values, both layers in one list.
  if (!value.isList() || value.list().size() != reg->channelCount())
    return "invalid repeat length: " + std::to_string(reg->channelCount()) + " values";
  for (const auto& channel : value.list()) {
    if (auto failure = checkChannel(*reg, channel)) return failure;
  }
  return std::nullopt;
}

std::optional<Value> formatData(const Register& reg, const Value& value) {
  if (reg.Repeats == 1) return convertChannel(reg.Type, value);
  if (!value.isList() || value.list().size() != reg.channelCount()) return std::nullopt;
  Value::List converted;
  converted.reserve(value.list().size());
  for (const auto& channel : value.list()) {
    auto item = convertChannel(reg.Type, channel);
    // One channel that fails discards the whole list, so a caller never gets a partly converted
    // value.
    if (!item) return std::nullopt;
    converted.push_back(std::move(*item));
  }
  return Value(std::move(converted));
}

bool isSecretRegister(const std::string& mnemonic) {
  // The match is exact and the entries are lower case, so typed-in names have to be lowered first,
  // as shownPair and shownPairs do.
  static const std::unordered_set<std::string> secrets = {"iarc4k", "uspswd", "uspsea", "uspseb",
                                                          "sncmpb", "sncmpr", "sncmtr"};
  return secrets.count(mnemonic) > 0;
}

std::string loggableValue(const std::string& mnemonic, const Value& value) {
  if (isSecretRegister(mnemonic)) return "***";
  return dumpCompact(value.toJson());
}

namespace {

std::string trimmedName(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  // Leaves early for an empty or blank text, so the search from the end below is sure to find a
  // character.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::string shownPair(const std::string& pair) {
  const auto equals = pair.find('=');
  if (equals == std::string::npos || !isSecretRegister(asciiLower(trimmedName(pair.substr(0, equals))))) return pair;
  // Cuts at the first "=", so a secret that itself contains "=" is masked whole; the name keeps
  // its typed form: " USPSWD =a=b" becomes " USPSWD =***".
  return pair.substr(0, equals + 1) + "***";
}

std::string shownPairs(const std::string& list) {
  std::string shown;
  bool afterSecret = false;
  size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto equals = piece.find('=');
    // Without "=" the position is npos, and the whole piece is taken as the name.
    const std::string name = trimmedName(piece.substr(0, equals));
    // A piece after a secret that names no register may be the rest of the secret.
    if (!(afterSecret && (equals == std::string::npos || !registerLookup(name)))) {
      shown += (start == 0 ? "" : ",") + shownPair(piece);
      // Not updated for a piece that is left out, so several fragments in a row all disappear:
      // "uspswd=a,b,c" is shown as "uspswd=***".
      afterSecret = equals != std::string::npos && isSecretRegister(asciiLower(name));
    }
    if (comma == std::string::npos) return shown;
    start = comma + 1;
  }
}

}  // namespace dedar
