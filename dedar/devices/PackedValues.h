#pragma once
// A device's cached group as one compact byte string: a group of a few hundred channel
// values takes about a tenth of the memory its parsed map would, which counts with tens
// of thousands of devices. Values are made again when asked for.
#include <optional>
#include <string>

#include "dedar/OrderedMap.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

using RegisterValues = OrderedMap<Value>;

std::string packValues(const RegisterValues& values);
RegisterValues unpackValues(const std::string& packed);
// The value stored under the mnemonic (null when stored as null); nullopt when not stored.
std::optional<Value> unpackValue(const std::string& packed, const std::string& mnemonic);

}  // namespace dedar
