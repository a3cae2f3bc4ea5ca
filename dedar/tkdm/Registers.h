#pragma once
// The register catalogue (TKDM): one entry per named register of the devices.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace dedar {

enum class RegisterType { INT, ASCII, FD, IPV4, IPV6 };

struct Register {
  std::string Mnemonic;
  uint32_t RegisterStart = 0;
  uint32_t RegisterLength = 0;
  uint32_t Repeats = 1;
  bool Extension = false;
  RegisterType Type = RegisterType::INT;
  std::string Group;
  uint32_t Added = 0;
  std::string Read;
  std::string Write;
  std::string WriteAccess;
  bool RebootRequired = false;
  std::string Name;
  std::string Description;

  // Number of values in a full value list: both layers of an Extension register.
  uint32_t channelCount() const { return Extension ? 2 * Repeats : Repeats; }

  // "Register(idfwvs, start=102)", for log lines.
  std::string toString() const;

  bool operator==(const Register& other) const;
};

// Device kinds put their own record in place of a catalogue entry, keyed by mnemonic.
using RegisterOverrides = std::map<std::string, Register>;

// The process-wide catalogue, in catalogue order. Altered only by set_registers at
// start-up, before any worker thread exists; read without locks afterwards.
const std::vector<Register>& Registers();

// The catalogue's registers of a group, by address (catalogue order among equals).
const std::vector<const Register*>& groupMembers(const std::string& group);

// Replaces entries with the same Name in place; appends records with a new Name.
void set_registers(const std::vector<Register>& additional_registers);

// Puts the built-in catalogue back (tests that alter it).
void resetRegisters();

// The catalogue as compiled in, before any alteration.
const std::vector<Register>& builtinRegisters();

// Writes the catalogue as CSV: a header line, then one fully quoted line per entry.
void exportCatalogueCsv(std::ostream& out);

}  // namespace dedar
