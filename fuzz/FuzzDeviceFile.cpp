// A device file is outside input: whatever it holds, loading it fails cleanly.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"

// Writes the fuzzer's bytes to a file named after the process id, so parallel runs do not
// overwrite each other, loads it into a fresh DeviceManager and reads one value from each device
// it yields, reaching the read path too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/dedar-fuzz-devices-" + std::to_string(getpid()) + ".json";
  static dedar::DEDAR config("/nonexistent");
  spdlog::set_level(spdlog::level::off);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  dedar::DeviceManager manager(&config);
  manager.loadFile(path);
  for (const auto& device : manager.devices()) (void)device->readValue("stdvnm");
  return 0;
}
