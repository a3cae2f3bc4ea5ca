#pragma once
// The firmware images shipped with the application, for the firmware update dialog.
#include <QString>

#include <map>
#include <string>
#include <vector>

#include "dedar/Helper.h"

namespace tkmt {

class Settings;

// The setting that points the application at another firmware folder (tests and
// demonstrations bring their own images); absent or empty means the packaged one.
inline const QString FIRMWARE_FOLDER_KEY = "firmware_folder";

// The packaged firmware folder, "resources/firmware" beside the program.
QString packagedFirmwareFolder();
// The folder the settings name, else the packaged one.
QString firmwareFolder(const Settings& settings);

// The folder's firmware files by generation: "classic" (version below 200) and "hybrid",
// each in listing order. Files whose names are no firmware file names are skipped.
std::map<std::string, std::vector<dedar::Firmware>> get_packaged_firmware_binaries(const QString& folder = {});

}  // namespace tkmt
