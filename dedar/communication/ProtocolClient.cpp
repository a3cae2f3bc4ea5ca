#include "dedar/communication/ProtocolClient.h"

#include <algorithm>

namespace dedar {

ScanList scanListFromReplies(ScanList list, const std::vector<std::pair<uint16_t, std::string>>& replies) {
  std::vector<std::string> hardwareOf(list.size());  // the reply that gave each entry
  for (const auto& [unit, hwid] : replies) {
    if (unit == 0) {
      list.push_back(ScanEntry::hardware(hwid));
      hardwareOf.push_back(hwid);
      continue;
    }
    auto seen = std::find(list.begin(), list.end(), ScanEntry::unitAt(unit));
    if (seen != list.end()) {
      const size_t position = static_cast<size_t>(seen - list.begin());
      *seen = ScanEntry::hardware(hardwareOf[position]);
      list.push_back(ScanEntry::hardware(hwid));
    } else {
      list.push_back(ScanEntry::unitAt(unit));
    }
    hardwareOf.push_back(hwid);
  }
  return list;
}

}  // namespace dedar
