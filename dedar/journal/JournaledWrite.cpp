/*
 * Turns the steps of a device write or a firmware update into journal records. A write plan or
 * model becomes a list of JournaledDevice; the values those devices hold are read and saved as a
 * snapshot, and after the write each value is judged by its acknowledgement and its read-back.
 * WriteJournal carries this through the hooks it hands out, keeping the earlier values in before_
 * from one hook to the next. Firmware takes a separate path: the plan gives the units and their
 * versions, progress lines are resolved to one outcome per unit, and journalFirmware() records
 * those.
 */
#include "dedar/journal/JournaledWrite.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_set>

#include "dedar/Helper.h"
#include "dedar/communication/Communicator.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace dedar {

namespace {

// Matches on the device object and not on the map's key, so the entry is found whatever uid it is
// filed under. The pointer refers into `result` and is good only as long as that map lives.
const DeviceResult* entryOf(const MultiResult& result, const DevicePtr& device) {
  for (const auto& [uid, entry] : result) {
    if (entry.device == device) return &entry;
  }
  return nullptr;
}

// A missing device, data that is no object and a missing register all come back as null, which is
// why callers can compare the result with true straight away.
Json valueIn(const DeviceResult* entry, const std::string& mnemonic) {
  if (!entry || !entry->data.is_object() || !entry->data.contains(mnemonic)) return nullptr;
  return entry->data.at(mnemonic);
}

std::string labelMnemonic(const std::string& label) {
  const Register* reg = refusedRegister(label);
  return reg ? reg->Mnemonic : label;
}

// Secret texts never reach the journal's reasons either.
std::string shownValue(const std::string& mnemonic, const Json& value) {
  return isSecretRegister(mnemonic) ? std::string("***") : dumpCompact(value);
}

}  // namespace

std::string journalDirectory(const ConfigProvider& config) {
  auto configured = config.getConfig("journal_dir");
  if (configured && configured->is_string() && !configured->get<std::string>().empty())
    return configured->get<std::string>();
  return defaultJournalDirectory();
}

std::vector<JournaledDevice> journaledDevices(
    const WriteModel& model, const std::vector<DevicePtr>& devices,
    const OrderedMap<std::vector<std::pair<std::string, std::string>>>& refusals) {
  std::vector<JournaledDevice> journaled;
  for (const auto& device : devices) {
    const std::string uid = device->getUid().value_or("");
    auto values = model.find(uid);
    auto refused = refusals.find(uid);
    // A device with neither values nor refusals gets no entry. One with refusals alone is kept: it
    // is journaled, but readValuesBefore() does not read it.
    if (values == model.end() && refused == refusals.end()) continue;
    JournaledDevice entry{device, uid, device->hardwareId().value_or(""), {}, {}, std::nullopt};
    if (values != model.end()) entry.values = values->second;
    if (refused != refusals.end()) entry.refused = refused->second;
    journaled.push_back(std::move(entry));
  }
  return journaled;
}

std::vector<JournaledDevice> journaledRows(const WritePlan& plan) {
  std::vector<JournaledDevice> journaled;
  for (const auto& [uid, row] : plan.rows) {
    JournaledDevice entry{row.device, uid, row.device->hardwareId().value_or(""), row.data, plan.refusals(row),
                          std::nullopt};
    // Set only for a real move: a row that repeats the unit's current address leads to no address
    // record.
    if (row.unitAddress && row.device->unitAddress() != row.unitAddress) entry.newAddress = row.unitAddress;
    journaled.push_back(std::move(entry));
  }
  return journaled;
}

bool snapshotCanHold(const std::string& mnemonic) { return mnemonic != "login" && canBeReadBack(mnemonic); }

MultiResult readValuesBefore(const ConfigProvider* provider, const std::vector<JournaledDevice>& devices,
                             const std::function<bool()>& stopped) {
  std::vector<std::string> mnemonics;
  std::vector<DevicePtr> reached;
  for (const auto& entry : devices) {
    if (entry.values.empty() && !entry.newAddress) continue;
    reached.push_back(entry.device);
    if (entry.newAddress && std::find(mnemonics.begin(), mnemonics.end(), "idaddr") == mnemonics.end())
      mnemonics.push_back("idaddr");
    for (const auto& [mnemonic, value] : entry.values) {
      // The registers form one shared list: if one unit writes a and another writes b, both are
      // read from both units. The result can therefore hold registers that a unit does not write.
      if (snapshotCanHold(mnemonic) && std::find(mnemonics.begin(), mnemonics.end(), mnemonic) == mnemonics.end())
        mnemonics.push_back(mnemonic);
    }
  }
  if (reached.empty() || mnemonics.empty()) return {};
  mnemonics = Helper::sortMnemonics(mnemonics);
  // The values as the devices hold them now, not as a read some minutes ago left them.
  for (const auto& device : reached) {
    for (const auto& mnemonic : mnemonics) device->clearFromCache(mnemonic);
  }
  MultiReadWrite reader(provider, reached);
  if (!stopped) return reader.readAll(mnemonics).value_or(MultiResult{});
  reader.startReadAll(mnemonics);
  reader.progress()->waitForInit();
  // The loop goes on after an abort until the reading has ended, so the result is not picked up
  // while the read is still running.
  while (reader.progress()->isRunning()) {
    if (stopped()) reader.progress()->abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.progress()->closeThreads();
  MultiResult before = reader.result();
  makeOrdered(before);
  return before;
}

Json Snapshot::toJson() const {
  Json list = Json::array();
  for (const auto& mnemonic : notSaved) list.push_back(mnemonic);
  return Json{{"path", path}, {"not_saved", list}};
}

std::string snapshotNote(const std::vector<std::string>& notSaved) {
  if (notSaved.empty()) return "";
  std::string names;
  for (const auto& name : notSaved) names += (names.empty() ? "" : ", ") + name;
  return "Not in this snapshot (they cannot be read back; a restore leaves them alone): " + names;
}

std::optional<Snapshot> saveSnapshot(const JournalRun& run, const DeviceManager& manager,
                                     const std::vector<JournaledDevice>& devices, const MultiResult& before) {
  Snapshot snapshot{run.snapshotPath(), {}};
  std::set<std::string> unreadable;
  for (const auto& entry : devices) {
    for (const auto& [mnemonic, value] : entry.values) {
      if (!snapshotCanHold(mnemonic)) unreadable.insert(mnemonic == "login" ? "usname, uspswd" : mnemonic);
    }
  }
  snapshot.notSaved.assign(unreadable.begin(), unreadable.end());
  MultiResult rows;
  for (const auto& entry : devices) {
    auto read = before.find(entry.uid);
    if (read == before.end()) continue;
    // The row is filed under the address the unit has after the write: unit "ip#3" moving to 7 is
    // saved as "ip#7", so the snapshot names it as it is found from then on. The entry's new
    // address comes first, then a written "idaddr"; with neither, or with one that is no whole
    // number, the uid stays.
    std::optional<int64_t> after = entry.newAddress;
    if (!after && entry.values.count("idaddr")) after = entry.values.at("idaddr").toWhole();
    const std::string key = after ? entry.device->ip() + "#" + std::to_string(*after) : entry.uid;
    rows[key] = read->second;
  }
  // No earlier values, no snapshot. Neither this nor a failed export throws: saveBefore() just
  // keeps the empty result.
  if (rows.empty()) return std::nullopt;
  if (!XLSXFile(manager).exportFile(snapshot.path, rows, snapshotNote(snapshot.notSaved), true)) {
    spdlog::error("The snapshot {} could not be written", snapshot.path);
    return std::nullopt;
  }
  return snapshot;
}

std::string protocolOf(const DevicePtr& device) {
  if (!device || !device->communicator()) return "";
  const auto order = device->communicator()->whichProtocols();
  return order.empty() ? "" : protocolName(order.front());
}

void journalWrite(JournalRun& run, const std::vector<JournaledDevice>& devices, const MultiResult& before,
                  const MultiResult& acknowledged, const MultiResult& readBack) {
  for (const auto& entry : devices) {
    auto read = before.find(entry.uid);
    const DeviceResult* beforeEntry = read == before.end() ? nullptr : &read->second;
    const DeviceResult* ackEntry = entryOf(acknowledged, entry.device);
    const DeviceResult* backEntry = entryOf(readBack, entry.device);
    const std::string protocol = protocolOf(entry.device);
    for (const auto& [label, reason] : entry.refused) {
      const std::string mnemonic = labelMnemonic(label);
      run.record({"write", entry.uid, entry.hardwareId, mnemonic, valueIn(beforeEntry, mnemonic), nullptr,
                  ChangeOutcome::Refused, reason, ""});
    }
    for (const auto& [mnemonic, value] : entry.values) {
      JournalChange change{"write", entry.uid, entry.hardwareId, mnemonic, valueIn(beforeEntry, mnemonic),
                           value.toJson(), ChangeOutcome::Failed, "", protocol};
      // The checks run from least to most known. Without an acknowledgement the change is failed,
      // even if a read-back exists; a register that cannot be read back, or whose read-back did
      // not come, is unverified. With 5 requested, a read-back of 5 is applied, and one of 7 is
      // not applied, with the reason "reads back 7".
      if (valueIn(ackEntry, mnemonic) != true) {
        change.reason = "the device did not confirm the write";
      } else if (!canBeReadBack(mnemonic)) {
        change.outcome = ChangeOutcome::Unverified;
        change.reason = "it cannot be read back";
      } else {
        const Json held = valueIn(backEntry, mnemonic);
        const auto heldValue = held.is_null() ? std::nullopt : Value::fromJson(held);
        if (!heldValue || heldValue->isNull()) {
          change.outcome = ChangeOutcome::Unverified;
          change.reason = "no read-back came";
        } else if (sameRegisterValue(value, *heldValue)) {
          change.outcome = ChangeOutcome::Applied;
        } else {
          change.outcome = ChangeOutcome::NotApplied;
          change.reason = "reads back " + shownValue(mnemonic, held);
        }
      }
      run.record(change);
    }
  }
}

void journalUnitAddresses(JournalRun& run, const std::vector<JournaledDevice>& devices, const MultiResult& renumbered) {
  for (const auto& entry : devices) {
    if (!entry.newAddress) continue;
    const auto hash = entry.uid.find('#');
    // The old address is the number after '#' in the uid: "ip#3" gives 3, and a uid without '#'
    // gives null. Text there that does not start with a number would make stoi throw.
    const Json before = hash == std::string::npos ? Json(nullptr) : Json(std::stoi(entry.uid.substr(hash + 1)));
    if (before == Json(*entry.newAddress)) continue;
    auto found = renumbered.find(entry.uid);
    const bool moved = found != renumbered.end() && valueIn(&found->second, "idaddr") == true;
    run.record({"unit_address", entry.uid, entry.hardwareId, "idaddr", before, *entry.newAddress,
                moved ? ChangeOutcome::Applied : ChangeOutcome::Failed,
                moved ? "" : "the unit was not found at its new address", protocolOf(entry.device)});
  }
}

void journalReboot(JournalRun& run, const std::vector<DevicePtr>& devices) {
  for (const auto& device : devices) {
    run.record({"reboot", device->getUid().value_or(""), device->hardwareId().value_or(""), "", nullptr, nullptr,
                ChangeOutcome::Unverified, "a restart is not reported back", protocolOf(device)});
  }
}

void journalFirmware(JournalRun& run, const Json& data, const std::vector<DevicePtr>& devices) {
  if (!data.is_object()) return;
  for (const auto& [uid, row] : data.items()) {
    DevicePtr device;
    for (const auto& candidate : devices) {
      if (candidate->getUid() == uid) device = candidate;
    }
    // The change starts as failed with the status as its reason, so a status not named below is
    // journaled as a failure in its own words. Success needs the version too: with target 412,
    // "Done" counts only when `after` is 412, not when it is null.
    const std::string status = row.value("status", "");
    JournalChange change{"firmware", uid, device ? device->hardwareId().value_or("") : "", "idfwvs",
                         row.value("before", Json(nullptr)), row.value("target", Json(nullptr)),
                         ChangeOutcome::Failed, status, protocolName(Protocol::IPAPI)};
    if (status == "Not updated") {
      change.outcome = ChangeOutcome::Refused;
      change.reason = row.value("note", status);
    } else if (status == "Unknown") {
      change.outcome = ChangeOutcome::Unverified;
    } else if ((status == "Success" || status == "Done") && row.value("after", Json(nullptr)) == change.requested) {
      change.outcome = ChangeOutcome::Applied;
      change.reason.clear();
    }
    run.record(change);
  }
}

namespace {

// Every (device, target version, line label) a plan updates.
template <class Visit>
void forEachUpdated(const FirmwarePlan& plan, Visit visit) {
  for (const auto& [ip, interface] : plan) {
    for (const auto& entry : interface.devices) {
      if (!entry.fw || entry.incompatible) continue;
      const int version = static_cast<int>(entry.fw->version);
      const bool broadcast = entry.broadcast.value_or(false);
      // firmwareOutcomes() looks progress up by this label: a broadcast is filed under the ring
      // and version ("ip@412"), a single update under the uid and version ("ip#3@412").
      const std::string line = (broadcast ? ip : entry.device->getUid().value_or("")) + "@" + std::to_string(version);
      // A broadcast is visited through the units it reaches; its own device stands in only when
      // that list is empty, so the update is not lost.
      if (!broadcast || entry.reaches.empty()) visit(entry.device, version, line);
      for (const auto& reached : entry.reaches) visit(reached, version, line);
    }
  }
}

}  // namespace

std::vector<DevicePtr> firmwareUpdatedDevices(const FirmwarePlan& plan) {
  std::vector<DevicePtr> devices;
  std::unordered_set<const AbstractDevice*> seen;
  forEachUpdated(plan, [&](const DevicePtr& device, int, const std::string&) {
    if (seen.insert(device.get()).second) devices.push_back(device);
  });
  return devices;
}

// Has to run before the update, as it reports what the devices hold at the time of the call. A
// version that cannot be read is stored as null, not left out.
OrderedMap<Json> firmwareVersionsBefore(const FirmwarePlan& plan) {
  OrderedMap<Json> before;
  forEachUpdated(plan, [&](const DevicePtr& device, int, const std::string&) {
    // Identification read it: the cache answers.
    const auto read = device->readValue("idfwvs");
    const auto version = read ? read->toWhole() : std::nullopt;
    before[device->getUid().value_or("")] = version ? Json(*version) : Json(nullptr);
  });
  return before;
}

Json firmwareOutcomes(const FirmwarePlan& plan, const FirmwareProgressMap& lines, const OrderedMap<Json>& before) {
  Json data = Json::object();
  forEachUpdated(plan, [&](const DevicePtr& device, int version, const std::string& line) {
    const std::string uid = device->getUid().value_or("");
    auto own = lines.find(uid + "@" + std::to_string(version));
    auto shared = lines.find(line);
    // The unit's own line comes first, then the line it shares; with neither it counts as not
    // updated. Say the ring's line "ip@412" is "Unknown" because of one silent unit: that unit has
    // its own "Unknown" line, while a neighbour without one is turned to "Done" below.
    std::string status = own != lines.end() ? own->second.status : shared != lines.end() ? shared->second.status : "Not updated";
    // After a broadcast each unit not at the target has a line of its own; the others
    // were found at the target, whatever the ring's line says of the worst unit.
    if (own == lines.end() && line != uid + "@" + std::to_string(version) &&
        (status == "Update or reboot failed" || status == "Unknown"))
      status = "Done";
    // This decides `after`: the target version for "Success" and for a "Done" that did not come
    // from the unit's own line, null otherwise. journalFirmware() compares it with the target.
    const bool atTarget = status == "Success" || (status == "Done" && own == lines.end());
    auto was = before.find(uid);
    data[uid] = Json{{"status", status},
                     {"target", version},
                     {"before", was != before.end() ? was->second : Json(nullptr)},
                     {"after", atTarget ? Json(version) : Json(nullptr)},
                     {"note", status == "Not updated" ? "the update did not reach it" : ""}};
  });
  return data;
}

// Keeps references to the run and the manager and a plain pointer to the provider, so all three
// must outlive this object; the device list is its own.
WriteJournal::WriteJournal(JournalRun& run, const ConfigProvider* provider, const DeviceManager& manager,
                           std::vector<JournaledDevice> devices)
    : run_(run), provider_(provider), manager_(manager), devices_(std::move(devices)) {}

// Has to run before the first write: it fills before_, from which journalWrite() takes the old
// values. Without it those would be journaled as null.
void WriteJournal::saveBefore(const std::function<bool()>& stopped) {
  before_ = readValuesBefore(provider_, devices_, stopped);
  snapshot_ = saveSnapshot(run_, manager_, devices_, before_);
}

// The hooks capture this object by pointer, so it must stay alive and in place as long as they may
// be called.
WriteHooks WriteJournal::hooks() {
  return WriteHooks{[this](const std::function<bool()>& stopped) { saveBefore(stopped); },
                    [this](const std::vector<DevicePtr>& devices) { journalReboot(run_, devices); },
                    [this](const MultiResult& acknowledged, const MultiResult& readBack) {
                      journalWrite(run_, devices_, before_, acknowledged, readBack);
                    },
                    [this](const MultiResult& renumbered) { journalUnitAddresses(run_, devices_, renumbered); }};
}

}  // namespace dedar
