// Bytes from the network: a WEBAPI reply body through the form parser, the channel
// sort and the value parsing of every register kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/communication/WebForm.h"
#include "dedar/tkdm/RegisterHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<dedar::Register> registers = dedar::mnemonicsToRegisters(
      {"stdvnm", "stimcm", "stomcm", "idmaca", "etsip4", "etcp61", "stpkdr", "hounad", "uspswd"});
  const auto fields = dedar::parseFormBody(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)dedar::WEBAPIProtocol::_dictChannelSort(fields, registers);
  return 0;
}
