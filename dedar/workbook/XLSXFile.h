#pragma once
// The settings workbook: register values read from many devices written to one sheet,
// and such a sheet (edited in a spreadsheet program) read back as a write plan.
#include <optional>
#include <string>
#include <utility>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"

namespace dedar {

class XLSXFile {
 public:
  explicit XLSXFile(const DeviceManager& device_manager) : device_manager_(device_manager) {}

  // False when data is empty (nothing is written) or the file cannot be saved. A note
  // goes into A2 (which an import passes over); a private file is its owner's alone.
  bool exportFile(const std::string& path, const MultiResult& data, const std::string& note = {},
                  bool privateFile = false) const;
  // The plan (devices by key, registers by address) and an empty message, or nullopt
  // and the error message.
  std::pair<std::optional<WriteScheme>, std::string> importFile(const std::string& path) const;

 private:
  const DeviceManager& device_manager_;
};

// Why the file at path cannot be opened as a workbook at all ("The workbook PATH was not
// found.", a folder, unreadable), or nullopt: the command line checks it before any
// device is contacted.
std::optional<std::string> workbookFileProblem(const std::string& path);

// The text of a workbook's cell A2 (a snapshot's note), bounded and plain; empty when
// there is none or the file cannot be read.
std::string workbookNote(const std::string& path);

// Devices by key, each device's values by register address.
void makeOrdered(WriteScheme& scheme);

}  // namespace dedar
