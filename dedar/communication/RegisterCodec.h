#pragma once
// Register values as IPAPI bytes, and back. Shared by the client and the simulator.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dedar/OrderedMap.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

using RegisterValues = OrderedMap<Value>;

// Writes never carry 3-byte INT values (those registers are read only); a device's
// replies do.
enum class ByteDirection { ToDevice, FromDevice };

// RegisterLength bytes for one channel; nullopt when the value has no byte form for
// the register (wrong kind, out of range, text too long, IPV6, 32-byte INT).
std::optional<std::string> serializeChannel(const Register& reg, const Value& value,
                                            ByteDirection direction = ByteDirection::ToDevice);

// One channel from its bytes; a null Value when the bytes do not decode.
Value deserializeChannel(const Register& reg, std::string_view bytes);

// Bytes cut into RegisterLength pieces (the last may be shorter), each deserialised.
std::vector<Value> deserializeChannels(const Register& reg, std::string_view bytes);

// The layer buffers of one register's value: layer 0 holds channels 1 to Repeats,
// layer 1 (Extension registers only) the rest. nullopt when any channel fails.
std::optional<std::vector<std::string>> composeRegister(const Register& reg, const Value& value,
                                                        ByteDirection direction = ByteDirection::ToDevice);

// One value for a single value, a list otherwise.
Value collapseChannels(std::vector<Value> values);

// A group as IPAPI reads it: the reply's bytes from the group's first register on, one
// block per layer. Kept as they came, a group costs its bytes; a value is decoded
// when it is asked for.
struct GroupBlock {
  uint32_t start = 0;
  std::string layer0;
  std::optional<std::string> layer1;  // groups with an Extension register
};

// One member's value as the whole group's read gives it: the layer-0 channels, and for
// an Extension register the layer-1 ones after them; null (or an empty list) when the
// block ends before the register.
Value decodeMember(const Register& reg, const GroupBlock& block);
// The catalogue member of the group with this mnemonic; nullptr when there is none.
const Register* groupMember(const std::string& group, const std::string& mnemonic);
// Every catalogue member of the group, by address.
RegisterValues decodeGroup(const std::string& group, const GroupBlock& block);

}  // namespace dedar
