// Bytes from the network: the IPAPI message decoder, the frame unpacker and the
// register byte forms must fail cleanly on anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dedar/communication/Envelope.h"
#include "dedar/communication/Frame.h"
#include "dedar/communication/RegisterCodec.h"
#include "dedar/tkdm/Registers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::string key = "1234567890123456";
  try {
    if (auto frame = dedar::unwrapMessage(key, input)) dedar::MessageFramer::UnpackFrame(*frame);
  } catch (const dedar::IPAPIError&) {
  } catch (const dedar::FrameError&) {
  }
  try {
    dedar::Frame frame = dedar::MessageFramer::UnpackFrame(input);
    (void)frame.toString();
  } catch (const dedar::FrameError&) {
  }
  if (size > 0) {
    const auto& registers = dedar::Registers();
    const auto& reg = registers[data[0] % registers.size()];
    (void)dedar::deserializeChannels(reg, input.substr(1));
    // A group's reply bytes of any length: each member decodes alone as in the whole group.
    const auto& members = dedar::groupMembers(reg.Group);
    if (!members.empty()) {
      const std::string_view bytes = input.substr(1);
      dedar::GroupBlock block{members.front()->RegisterStart, std::string(bytes.substr(0, bytes.size() / 2)),
                              std::string(bytes.substr(bytes.size() / 2))};
      if (dedar::groupMember(reg.Group, reg.Mnemonic) == &reg &&
          dedar::decodeMember(reg, block) != dedar::decodeGroup(reg.Group, block).at(reg.Mnemonic))
        __builtin_trap();
    }
  }
  return 0;
}
