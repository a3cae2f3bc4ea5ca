#pragma once
// dedar --firmware: the devices of the targets get one firmware image, planned and
// filtered as the firmware dialog does with its default choices.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/Helper.h"
#include "dedar/Json.h"
#include "dedar/managers/ResetManager.h"

namespace dedar::cli {

// The image named on the command line, checked as the dialog checks a picked file, and
// read once to see that it can be sent: the firmware, or why it cannot be used.
std::variant<Firmware, std::string> checkFirmwareImage(const std::string& path);

struct FirmwareRequest {
  Firmware firmware;
  bool noBroadcast = false;  // every entry individual
  bool dryRun = false;       // plan only, nothing is sent
};

class FirmwareCommand {
 public:
  // Polled while the update runs: true once the operator asked to stop.
  using AbortRequested = std::function<bool()>;

  explicit FirmwareCommand(const ConfigProvider* provider, Clock& clock = Clock::system(),
                           std::shared_ptr<EchoCheck> echo = nullptr);

  // selection: the devices of the targets. rings: every known unit of their rings, and
  // unknownUnits the units of no known kind there (a broadcast reaches them all).
  // Progress lines go to progressOut unless it is null. The result's "status" and "data".
  Json run(const FirmwareRequest& request, const std::vector<DevicePtr>& selection, const std::vector<DevicePtr>& rings,
           const std::vector<std::pair<std::string, uint16_t>>& unknownUnits, std::FILE* progressOut,
           const AbortRequested& abortRequested = {});

  // How often the progress is looked at, in real milliseconds.
  static constexpr int POLL_MS = 100;
  // Tests: the update manager's time-out for a simulated unit that reboots.
  void setUpdateTimeout(double seconds) { updateTimeout_ = seconds; }

 private:
  const ConfigProvider* provider_;
  Clock& clock_;
  std::shared_ptr<EchoCheck> echo_;
  std::optional<double> updateTimeout_;
};

// The command line's firmware update of the loaded devices: loads the whole rings of unit
// targets for the broadcast check; abortRequested (the operator's Ctrl+C) aborts it.
// only, when given, narrows the selection to those devices (a retry).
Json firmwareFromCommandLine(const ConfigProvider* provider, const DeviceManager& manager, const TargetMap& targets,
                             const FirmwareRequest& request, bool silent,
                             const FirmwareCommand::AbortRequested& abortRequested,
                             const std::vector<DevicePtr>* only = nullptr);

}  // namespace dedar::cli
