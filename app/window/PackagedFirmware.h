#pragma once
// The firmware images shipped with the application, for the firmware update dialog.
#include <QString>

#include <map>
#include <string>
#include <vector>

#include "dedar/Helper.h"

namespace tkmt {

// The packaged firmware folder, "resources/firmware" beside the program.
QString packagedFirmwareFolder();

// The folder's firmware files by generation: "classic" (version below 200) and "hybrid",
// each in listing order. Files whose names are no firmware file names are skipped.
std::map<std::string, std::vector<dedar::Firmware>> get_packaged_firmware_binaries(const QString& folder = {});

}  // namespace tkmt
