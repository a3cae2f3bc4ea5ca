#pragma once
// Rules for working with registers: lookups, the write check, conversion of typed-in
// values to a register's type, and checks of addresses, credentials, keys and roles.
// None of them throws: lookups give nullptr or nullopt, checks false or a reason.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

// "INT", "ASCII", "FD", "IPV4" or "IPV6".
std::optional<std::string> return_type_as_text(RegisterType type);

// The Name of the register with this mnemonic.
std::optional<std::string> register_name_comparison(const std::string& mnemonic);

// Largest unsigned value of 1 to 4 bytes; 0 for any other length.
uint64_t intSizeToMax(uint32_t length);

// The first catalogue entry with exactly this mnemonic (case-sensitive), or nullptr.
// The pointer stays valid until the catalogue is altered.
const Register* registerLookup(const std::string& mnemonic);

// Known mnemonics of the collection, once each, in catalogue order.
std::vector<Register> mnemonicsToRegisters(const std::vector<std::string>& mnemonics);

bool isValidUnitAddress(const Value& value);
// An address a unit may be given: 0 reaches no unit on its own, and the addresses
// above the highest stay free for the renumbering's temporary addresses.
constexpr int64_t kHighestNewUnitAddress = 65279;
bool isValidNewUnitAddress(const Value& value);
// Why a new unit address is refused when isValidNewUnitAddress is false.
const std::string& invalidNewUnitAddressReason();
bool validateUserPass(const std::string& name, const std::string& password);

// The key unchanged when it is 16 characters that read as a whole decimal number.
std::optional<std::string> validateIPAPIKey(const std::string& key);

// Whether a WEBAPI account of that name may write the register; an absent user may.
bool writableByUser(const Register& reg, const std::optional<std::string>& user);

// Why the value may not be written to the register, or nullopt when it may: "wrong data
// type", or "invalid repeat length", "invalid data length" or "invalid register length"
// followed by the limit ("invalid data length: 0 to 65535"). With overrides, a
// device's own record for the mnemonic is checked instead.
std::optional<std::string> checkWriteInput(const Register& reg, const Value& value,
                                           const RegisterOverrides* overrides = nullptr);

// The value converted channel by channel to the register's type; nullopt when the
// channel count is wrong or any channel does not convert.
std::optional<Value> formatData(const Register& reg, const Value& value);

// Number of characters (code points) of a UTF-8 text.
size_t characterCount(const std::string& text);

// Registers whose values are secrets (keys, passwords, SNMP communities): their values
// never reach a log line.
bool isSecretRegister(const std::string& mnemonic);

// The value for a log line: "***" for secret registers.
std::string loggableValue(const std::string& mnemonic, const Value& value);

// NAME=VALUE pairs as messages show them: the value of a secret register becomes "***",
// so no message repeats a password. A list is shown pair by pair; a piece after a secret
// that names no register may be the rest of the secret, cut at a ",", and is left out.
std::string shownPair(const std::string& pair);
std::string shownPairs(const std::string& list);

}  // namespace dedar
