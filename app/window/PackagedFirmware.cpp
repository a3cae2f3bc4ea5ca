/*
 * Chooses the folder that firmware images are read from and sorts the parsed files into two
 * generations. A folder named in the settings wins over the packaged one, and the window hands the
 * result to get_packaged_firmware_binaries.
 */
#include "app/window/PackagedFirmware.h"

#include <QDir>
#include <QFileInfo>

#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"

namespace tkmt {

QString packagedFirmwareFolder() { return QDir(applicationPath()).filePath("resources/firmware"); }

QString firmwareFolder(const Settings& settings) {
  const QString chosen = settings.value(FIRMWARE_FOLDER_KEY).toString();
  return chosen.isEmpty() ? packagedFirmwareFolder() : chosen;
}

std::map<std::string, std::vector<dedar::Firmware>> get_packaged_firmware_binaries(const QString& folder) {
  // Both keys exist from the start, so a caller finds them even when the folder is empty or
  // missing.
  std::map<std::string, std::vector<dedar::Firmware>> binaries{{"classic", {}}, {"hybrid", {}}};
  const QDir dir(folder.isEmpty() ? packagedFirmwareFolder() : folder);
  for (const QFileInfo& file : dir.entryInfoList(QDir::Files, QDir::Name)) {
    auto firmware = dedar::Helper::parseFirmwareFile(file.absoluteFilePath().toStdString());
    if (!firmware) continue;
    // Version 199 is filed under "classic", 200 under "hybrid".
    binaries[firmware->version < 200 ? "classic" : "hybrid"].push_back(std::move(*firmware));
  }
  return binaries;
}

}  // namespace tkmt
