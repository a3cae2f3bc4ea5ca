// The command line's targets file is outside input: anything fails with a reason.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dedar/Helper.h"
#include "dedar/TargetsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto targets = dedar::parseTargets(std::string(reinterpret_cast<const char*>(data), size));
    (void)dedar::Helper::organizeInterfaces(targets);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
