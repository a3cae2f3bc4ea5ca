/*
 * Holds the process-wide register catalogue with two indexes over it, one by mnemonic and one by
 * group. All three are built on first use from the built-in records. The catalogue is a copy, so
 * it can be altered and later restored. The indexes hold positions and pointers into its vector,
 * so each alteration ends with a rebuild of both. Nothing here locks, so alterations must be over
 * before other threads read.
 */
#include "dedar/tkdm/Registers.h"

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

std::vector<Register>& catalogue() {
  static std::vector<Register> registers = builtinRegisters();
  return registers;
}

// Mnemonic -> position of its first entry; lookups happen for every register of
// every device read, so they must not walk the list.
std::unordered_map<std::string, size_t> buildIndex() {
  std::unordered_map<std::string, size_t> index;
  const auto& registers = catalogue();
  // emplace leaves an existing key alone, which is why the first of several entries with one
  // mnemonic wins.
  for (size_t i = 0; i < registers.size(); ++i) index.emplace(registers[i].Mnemonic, i);
  return index;
}

std::unordered_map<std::string, size_t>& mnemonicIndex() {
  static std::unordered_map<std::string, size_t> index = buildIndex();
  return index;
}

using GroupIndex = std::unordered_map<std::string, std::vector<const Register*>>;

// Group -> its registers by address: every group read needs them.
GroupIndex buildGroupIndex() {
  GroupIndex index;
  // These pointers lead into the catalogue's own storage; an append that makes the vector grow
  // would leave them dangling until the rebuild.
  for (const auto& reg : catalogue()) index[reg.Group].push_back(&reg);
  for (auto& [group, members] : index) {
    // A stable sort, so that registers at the same address stay in catalogue order.
    std::stable_sort(members.begin(), members.end(),
                     [](const Register* a, const Register* b) { return a->RegisterStart < b->RegisterStart; });
  }
  return index;
}

GroupIndex& groupIndex() {
  static GroupIndex index = buildGroupIndex();
  return index;
}

// Has to follow every change to the catalogue. Pointers and group lists handed out earlier must
// not be used afterwards.
void rebuildRegisterIndex() {
  mnemonicIndex() = buildIndex();
  groupIndex() = buildGroupIndex();
}

const char* trueFalse(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string Register::toString() const {
  return "Register(" + Mnemonic + ", start=" + std::to_string(RegisterStart) + ")";
}

bool Register::operator==(const Register& o) const {
  // Compares every field of the struct; a field added there has to be added here, or differing
  // records would count as equal.
  return Mnemonic == o.Mnemonic && RegisterStart == o.RegisterStart && RegisterLength == o.RegisterLength &&
         Repeats == o.Repeats && Extension == o.Extension && Type == o.Type && Group == o.Group &&
         Added == o.Added && Read == o.Read && Write == o.Write && WriteAccess == o.WriteAccess &&
         RebootRequired == o.RebootRequired && Name == o.Name && Description == o.Description;
}

const std::vector<Register>& Registers() { return catalogue(); }

const Register* registerLookup(const std::string& mnemonic) {
  const auto& index = mnemonicIndex();
  auto found = index.find(mnemonic);
  return found == index.end() ? nullptr : &catalogue()[found->second];
}

const std::vector<const Register*>& groupMembers(const std::string& group) {
  // Gives an unknown group an empty list to refer to, without adding the group to the index.
  static const std::vector<const Register*> none;
  const auto& index = groupIndex();
  auto found = index.find(group);
  return found == index.end() ? none : found->second;
}

void set_registers(const std::vector<Register>& additional_registers) {
  auto& registers = catalogue();
  for (const auto& record : additional_registers) {
    // Matches by Name, not by mnemonic, so a record can give an entry a new mnemonic. Records
    // appended earlier in the loop are searched too: of two new ones with the same Name, the
    // second replaces the first.
    auto found = std::find_if(registers.begin(), registers.end(),
                              [&](const Register& entry) { return entry.Name == record.Name; });
    if (found != registers.end()) {
      *found = record;
    } else {
      registers.push_back(record);
    }
  }
  // Needed even when nothing was appended, since a replaced entry may have a new mnemonic, group
  // or address.
  rebuildRegisterIndex();
}

void resetRegisters() {
  catalogue() = builtinRegisters();
  rebuildRegisterIndex();
}

void exportCatalogueCsv(std::ostream& out) {
  out << "register,group,mnemonic,name,datatype,bytes,repeats,size,extension,readable by,writable by,"
         "write access,reboot,description,added\n";
  for (const auto& r : Registers()) {
    // The order must match the header line above. The type's text is dereferenced unchecked, so a
    // new RegisterType needs its case in return_type_as_text first. The size is bytes times
    // repeats, 2 bytes and 6 repeats giving 12, and does not double for an Extension register.
    const std::string fields[] = {std::to_string(r.RegisterStart),
                                  r.Group,
                                  r.Mnemonic,
                                  r.Name,
                                  *return_type_as_text(r.Type),
                                  std::to_string(r.RegisterLength),
                                  std::to_string(r.Repeats),
                                  std::to_string(r.RegisterLength * r.Repeats),
                                  trueFalse(r.Extension),
                                  r.Read,
                                  r.Write,
                                  r.WriteAccess,
                                  trueFalse(r.RebootRequired),
                                  r.Description,
                                  std::to_string(r.Added)};
    bool first = true;
    for (const auto& field : fields) {
      if (!first) out << ',';
      first = false;
      out << '"' << field << '"';
    }
    out << '\n';
  }
}

}  // namespace dedar
