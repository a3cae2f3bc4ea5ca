#include "dedar/cli/FirmwareCommand.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "dedar/firmware/FirmwarePlan.h"
#include "dedar/firmware/FirmwareUpdateManager.h"
#include "dedar/firmware/FirmwareUpdateScheme.h"
#include "dedar/firmware/FirmwareUpdater.h"

namespace dedar::cli {

namespace {

constexpr size_t kMaxShownName = 200;  // a file name is outside text

std::string shown(const std::string& text) {
  // Counts bytes: a text of 250 bytes becomes 200 bytes and three dots, one of exactly 200 stays
  // whole.
  return text.size() <= kMaxShownName ? text : text.substr(0, kMaxShownName) + "...";
}

Json versionJson(const std::optional<int64_t>& version) { return version ? Json(*version) : Json(nullptr); }

// Planning accepts a cached version; after an update the cache is bypassed, or the old version
// could be reported as the new one. A failed read gives nullopt, shown as null.
std::optional<int64_t> versionOf(AbstractDevice& device, bool cache) {
  auto value = device.readValue("idfwvs", cache);
  return value ? value->toWhole() : std::nullopt;
}

// Falls back to the address for a device without a uid, so there is a key for the result and the
// progress line.
std::string uidOf(const DevicePtr& device) { return device->getUid().value_or(device->ip()); }

// One device of the plan as the dialog's overview shows it, and the progress line that
// reports its update.
struct PlanRow {
  DevicePtr device;
  std::optional<int64_t> current;
  int target = 0;
  std::string kind;  // "individual", "broadcast master", "collateral", "incompatible"
  std::string note;
  std::string label;  // "id@version" of its progress line; empty when it is not updated
};

// The id is the ring's address for a broadcast and the device's uid for a single update.
// ProgressPrinter cuts the label at the "@" to get the id back.
std::string label(const std::string& id, int version) { return id + "@" + std::to_string(version); }

// The kept broadcast of the ring at ip that reaches the device (one of its generation).
const FirmwarePlanEntry* broadcastReaching(const FirmwarePlan& filtered, const std::string& ip,
                                           const std::optional<int64_t>& current) {
  // Without a known version the generation cannot be compared, so no broadcast is assumed to reach
  // the device.
  auto ring = filtered.find(ip);
  if (ring == filtered.end() || !current) return nullptr;
  const auto generation = Helper::firmwareToGeneration(Value(*current));
  for (const auto& entry : ring->second.devices) {
    if (entry.broadcast == true && entry.fw && Helper::firmwareToGeneration(Value(int64_t{entry.fw->version})) == generation)
      return &entry;
  }
  return nullptr;
}

bool kept(const FirmwarePlan& filtered, const std::string& ip, const FirmwarePlanEntry& entry) {
  auto ring = filtered.find(ip);
  if (ring == filtered.end()) return false;
  // The filter worked on a copy of the plan, so entries are matched by content. The broadcast flag
  // must match too: an entry whose flag was changed is not the one that was prepared.
  return std::any_of(ring->second.devices.begin(), ring->second.devices.end(), [&](const FirmwarePlanEntry& e) {
    return e.device == entry.device && e.broadcast == entry.broadcast && e.fw == entry.fw;
  });
}

std::vector<PlanRow> planRows(const FirmwarePlan& prepared, const FirmwarePlan& filtered,
                              const std::vector<DevicePtr>& selection, bool noBroadcast) {
  std::vector<PlanRow> rows;
  for (const auto& [ip, record] : prepared) {
    for (const auto& entry : record.devices) {
      PlanRow row{entry.device, versionOf(*entry.device, true), entry.fw ? entry.fw->version : 0, "", "", ""};
      const FirmwarePlanEntry* broadcast = broadcastReaching(filtered, ip, row.current);
      auto reachedByBroadcast = [&, ip = ip](const std::string& why) {
        row.kind = "collateral";
        row.note = why;
        row.target = broadcast->fw->version;
        row.label = label(ip, row.target);
      };
      const bool coveredMaster =
          entry.fast && entry.incompatible && entry.fw && !FirmwareUpdateScheme::whyIncompatible(*entry.device, *entry.fw);
      if (broadcast && (entry.collateral || coveredMaster)) {
        reachedByBroadcast(entry.collateral ? "not among the targets; the broadcast to the ring at " + ip + " updates it"
                                            : "the broadcast to the ring at " + ip + " updates it");
      } else if (entry.incompatible || !entry.fw) {
        row.kind = "incompatible";
        row.note = entry.fw ? FirmwareUpdateScheme::whyIncompatible(*entry.device, *entry.fw).value_or("not planned")
                            : "no firmware for it";
      } else if (kept(filtered, ip, entry)) {
        const bool viaBroadcast = entry.broadcast == true;
        row.kind = viaBroadcast ? "broadcast master" : "individual";
        // Why a unit goes alone: the ring cannot take a broadcast, the operator asked,
        // or a hybrid ring master is updated by itself.
        if (viaBroadcast) {
          row.note = "one broadcast to the ring at " + ip + " updates its units";
        } else if (!record.note.empty()) {
          row.note = record.note;
        } else if (noBroadcast) {
          row.note = "updated on its own, as --no-broadcast asks";
        } else if (entry.fast) {
          row.note = "a hybrid ring master is updated on its own; the other units of its ring keep their firmware";
        } else {
          row.note = "updated on its own";
        }
        row.label = label(viaBroadcast ? ip : uidOf(entry.device), row.target);
      } else if (broadcast) {
        reachedByBroadcast("the broadcast to the ring at " + ip + " updates it");
      } else {
        row.kind = "incompatible";
        row.note = "not planned";
      }
      rows.push_back(std::move(row));
    }
  }
  // A selected device whose version cannot be read leaves the plan; it is still listed.
  for (const auto& device : selection) {
    if (std::any_of(rows.begin(), rows.end(), [&](const PlanRow& row) { return row.device == device; })) continue;
    rows.push_back({device, std::nullopt, 0, "incompatible", "its firmware version could not be read", ""});
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const PlanRow& a, const PlanRow& b) {
    auto order = [&](const PlanRow& row) {
      size_t at = 0;
      for (const auto& [ip, record] : prepared) {
        if (ip == row.device->ip()) break;
        ++at;
      }
      return std::make_pair(at, row.device->unitAddress().value_or(0));
    };
    return order(a) < order(b);
  });
  return rows;
}

// One line per change of an update's line, from whichever updater thread made it.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::FILE* out) : out_(out) {}
  void show(const std::string& label, const FirmwareProgressLine& line) {
    // A null stream means silent. It never changes after construction, so it is tested without the
    // lock.
    if (!out_) return;
    const std::string id = label.substr(0, label.find('@'));
    // Keeps the print and the flush of one line together when several updater threads report at
    // once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.status == "Writing FW") {
      std::fprintf(out_, "%s %d: %s %d%%\n", id.c_str(), line.version, line.status.c_str(), line.percentage);
    } else {
      std::fprintf(out_, "%s %d: %s\n", id.c_str(), line.version, line.status.c_str());
    }
    std::fflush(out_);
  }
  void say(const char* text) {
    if (!out_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", text);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace

std::variant<Firmware, std::string> checkFirmwareImage(const std::string& path) {
  auto firmware = Helper::parseFirmwareFile(path);
  if (!firmware)
    return "The firmware file name " + shown(std::filesystem::path(path).filename().string()) +
           " does not follow the firmware file name format (for example "
           "TKFW-0260-0A1B2C3D-9F8E-231201000042_PL0042.bin: version, checksum, CRC, build); use the file as "
           "delivered.";
  try {
    // A trial split into blocks: the blocks are thrown away, but a file that cannot be read or
    // split is found before any device is touched.
    if (FirmwareUpdater::splitBinFileIntoBlocks(path).blocks.empty())
      return "The firmware file " + shown(path) + " is empty.";
  } catch (const std::exception& error) {
    return "Cannot use the firmware file: " + shown(error.what()) + ".";
  }
  return *firmware;
}

FirmwareCommand::FirmwareCommand(const ConfigProvider* provider, Clock& clock, std::shared_ptr<EchoCheck> echo)
    : provider_(provider), clock_(clock), echo_(std::move(echo)) {}

Json FirmwareCommand::run(const FirmwareRequest& request, const std::vector<DevicePtr>& selection,
                          const std::vector<DevicePtr>& rings,
                          const std::vector<std::pair<std::string, uint16_t>>& unknownUnits, std::FILE* progressOut,
                          const AbortRequested& abortRequested) {
  FirmwarePlan plan = firmwarePlanFor(selection);
  for (auto& [ip, record] : plan) {
    for (auto& entry : record.devices) {
      entry.fw = request.firmware;
      if (request.noBroadcast) entry.broadcast = false;
    }
  }
  FirmwareUpdateScheme scheme(rings.empty() ? selection : rings, unknownUnits);
  scheme.prepareFWUScheme(plan);
  FirmwarePlan filtered = plan;
  scheme.filterFWUScheme(filtered);
  const std::vector<PlanRow> rows = planRows(plan, filtered, selection, request.noBroadcast);

  Json data = Json::object();
  if (request.dryRun) {
    for (const auto& row : rows) {
      data[uidOf(row.device)] = Json{{"device", row.device->toJson()},
                                     {"current", versionJson(row.current)},
                                     {"target", row.target},
                                     {"kind", row.kind},
                                     {"note", row.note}};
    }
    return Json{{"status", "ok"}, {"data", data}};
  }

  bool aborted = false;
  FirmwareProgressMap lines;
  if (plannedEntries(filtered) > 0) {
    spdlog::info("Feeding update scheme into FirmwareUpdate: {}", firmwarePlanToJson(filtered).dump());
    ProgressPrinter printer(progressOut);
    FirmwareUpdateManager manager(provider_, clock_, echo_);
    if (updateTimeout_) manager.setUpdateTimeout(*updateTimeout_);
    manager.setProgressListener(
        [&printer](const std::string& line, const FirmwareProgressLine& now) { printer.show(line, now); });
    if (manager.startFirmwareUpgrade(filtered)) {
      // Updates that sent their last block run to their end after an abort: wait for
      // every thread, not only for the progress.
      while (!manager.threadsEnded()) {
        if (!aborted && abortRequested && abortRequested()) {
          aborted = true;
          printer.say("Aborting: updates that sent their last block finish first. Interrupt again to quit at once.");
          manager.abortAll();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
      }
      lines = manager.progressMap();
    }
  }

  for (const auto& row : rows) {
    auto line = row.label.empty() ? lines.end() : lines.find(row.label);
    const bool updated = line != lines.end();
    std::string status = updated ? line->second.status : std::string("Not updated");
    // After a broadcast each unit not at the target has a line of its own; the others
    // were found at the target, whatever the ring's line says of the worst unit.
    if (updated && row.label != label(uidOf(row.device), row.target)) {
      auto own = lines.find(label(uidOf(row.device), row.target));
      if (own != lines.end()) {
        status = own->second.status;
      } else if (status == "Update or reboot failed" || status == "Unknown") {
        status = "Done";
      }
    }
    data[uidOf(row.device)] = Json{{"device", row.device->toJson()},
                                   {"status", status},
                                   {"target", row.target},
                                   {"before", versionJson(row.current)},
                                   {"after", versionJson(updated ? versionOf(*row.device, false) : row.current)},
                                   {"note", row.note}};
  }
  // A unit that did not end at its target is a failed run, as a failed write is; so is
  // an aborted run, which names every device it left as it was.
  std::vector<std::string> failed;
  std::vector<std::string> notUpdated;
  for (const auto& [uid, row] : data.items()) {
    const std::string status = row["status"].get<std::string>();
    if (status == "Success" || status == "Done") continue;
    if (status == "Not updated" || status == "Aborted")
      notUpdated.push_back(uid);
    else
      failed.push_back(uid);
  }
  auto listed = [](const std::vector<std::string>& uids) {
    std::string units;
    for (const auto& uid : uids) units += (units.empty() ? "" : ", ") + uid;
    return units;
  };
  Json result = Json{{"status", failed.empty() && !aborted ? "ok" : "fail"}};
  if (aborted) {
    result["message"] = "The update was aborted" +
                        (notUpdated.empty() ? std::string() : "; not updated: " + listed(notUpdated)) +
                        (failed.empty() ? std::string() : "; not at the target firmware: " + listed(failed)) + ".";
  } else if (!failed.empty()) {
    result["message"] = "Not at the target firmware after the update: " + listed(failed) + ".";
  }
  result["data"] = data;
  if (aborted) result["aborted"] = true;
  return result;
}

namespace {

// Every unit of the rings behind unit targets: a broadcast reaches them too.
std::pair<std::vector<DevicePtr>, std::vector<std::pair<std::string, uint16_t>>> wholeRings(
    const ConfigProvider* provider, const DeviceManager& manager, const TargetMap& targets) {
  std::vector<DevicePtr> devices = manager.devices();
  auto unknown = manager.unknownDevices();
  TargetMap ringTargets;
  for (const auto& [key, params] : targets) {
    const auto hash = key.find('#');
    // Units 3 and 4 of one ring give a single ring entry. A ring that is itself a target has been
    // loaded already and is not loaded again.
    if (hash != std::string::npos && !targets.count(key.substr(0, hash))) ringTargets[key.substr(0, hash)] = params;
  }
  if (ringTargets.empty()) return {devices, unknown};
  DeviceManager rings(provider);
  rings.startLoadInterfaces(ringTargets);
  rings.progress()->waitForInit();
  while (rings.progress()->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(FirmwareCommand::POLL_MS));
  rings.progress()->closeThreads();
  for (const auto& device : rings.devices()) {
    // A unit already held keeps its first object. The plan compares device pointers, so a second
    // object for the same unit would count as another device.
    const bool known = std::any_of(devices.begin(), devices.end(),
                                   [&](const DevicePtr& d) { return d->getUid() == device->getUid(); });
    if (!known) devices.push_back(device);
  }
  for (const auto& unit : rings.unknownDevices()) {
    if (std::find(unknown.begin(), unknown.end(), unit) == unknown.end()) unknown.push_back(unit);
  }
  return {devices, unknown};
}

}  // namespace

Json firmwareFromCommandLine(const ConfigProvider* provider, const DeviceManager& manager, const TargetMap& targets,
                             const FirmwareRequest& request, bool silent,
                             const FirmwareCommand::AbortRequested& abortRequested, const std::vector<DevicePtr>* only) {
  const auto selection = only ? *only : manager.devices();
  auto [rings, unknown] = request.noBroadcast
                              ? std::make_pair(selection, manager.unknownDevices())
                              : wholeRings(provider, manager, targets);
  return FirmwareCommand(provider).run(request, selection, rings, unknown, silent ? nullptr : stderr, abortRequested);
}

}  // namespace dedar::cli
