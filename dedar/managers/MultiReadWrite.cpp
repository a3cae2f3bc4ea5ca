/*
 * Reads, writes and reads back registers on many devices, and checks the values before a write.
 * run() bundles the devices by communicator and queues the bundles; each worker takes one bundle
 * at a time and handles its devices in turn. Workers fill result_ under mutex_ and count one step
 * of progress per register. A blocking call waits for them and returns an ordered copy, while a
 * non-blocking one leaves result() and the progress to be polled. validateWrite() stands apart
 * from the workers: it sorts a scheme into accepted values and refusals with reasons.
 */
#include "dedar/managers/MultiReadWrite.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <thread>

#include "dedar/Helper.h"
#include "dedar/RingTasks.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/Utf8.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

std::string wrapKey(const std::string& key) { return "\"" + key + "\""; }

std::string unwrapKey(const std::string& text) {
  // The length test matters for a lone quote, whose front and back are the same character. Only
  // the outer pair goes: a key wrapped twice keeps its inner quotes.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

namespace {

// An empty cell: nothing, empty text, or the text "none" in any case.
bool isEmptyCell(const Value& value) {
  return value.isNull() || (value.isText() && (value.text().empty() || asciiLower(value.text()) == "none"));
}

// Registers by address; names that are not registers are dropped.
RegisterValues registersByAddress(const RegisterValues& data) {
  std::vector<std::string> mnemonics;
  for (const auto& [mnemonic, value] : data) mnemonics.push_back(mnemonic);
  RegisterValues ordered;
  // The map keeps insertion order, so filling it in sorted order also fixes the order in which the
  // registers are written.
  for (const auto& mnemonic : Helper::sortMnemonics(mnemonics)) {
    if (registerLookup(mnemonic)) ordered[mnemonic] = data.at(mnemonic);
  }
  return ordered;
}

}  // namespace

void makeOrdered(MultiResult& result) {
  // An insertion-ordered map cannot be sorted by assigning to its keys, so a second map is filled
  // in uid order and then replaces the first.
  std::vector<std::string> uids;
  for (const auto& [uid, entry] : result) uids.push_back(uid);
  MultiResult ordered;
  for (const auto& uid : Helper::uidOrder(uids)) {
    DeviceResult entry = result.at(uid);
    entry.data = Helper::orderDictByMnemonics(entry.data);
    ordered[uid] = std::move(entry);
  }
  result = std::move(ordered);
}

Json resultToJson(const MultiResult& result) {
  Json json = Json::object();
  // The uids are unique already: appending skips the ordered object's linear key search.
  auto& object = json.get_ref<Json::object_t&>();
  object.reserve(result.size());
  for (const auto& [uid, entry] : result) {
    Json item = Json::object();
    item["device"] = entry.device ? entry.device->toJson() : Json(nullptr);
    item["data"] = entry.data;
    object.Container::emplace_back(uid, std::move(item));
  }
  return json;
}

MultiReadWrite::MultiReadWrite(const ConfigProvider* dedar, std::vector<DevicePtr> devices,
                               std::shared_ptr<ProgressManager> progress)
    : dedar_(dedar), devices_(std::move(devices)), progress_(std::move(progress)) {
  if (!progress_) progress_ = Helper::createProgressManager(const_cast<ConfigProvider*>(dedar), "MultiReadWrite");
}

MultiReadWrite::~MultiReadWrite() {
  // Stop the workers without touching the progress, so a finished operation stays done
  // (a parent task counts on its children being done); only an unfinished one is aborted.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  // The workers reach this object through a captured this, so they have to end before its members
  // go. A worker checks stopping_ between registers, so one in the middle of a register finishes
  // that one first. Only after this does isRunning() tell whether work was left undone.
  progress_->closeThreads();
  if (progress_->isRunning()) progress_->abort();
}

MultiResult MultiReadWrite::result() const {
  // The copy is made under the lock, so a caller polling during a run gets entries that no worker
  // is changing at that moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

// Workers call this between registers. It takes mutex_ itself, which is not recursive, so call it
// only with the mutex released.
bool MultiReadWrite::stopped() {
  if (!stopping_ && !progress_->isAborted() && !progress_->isError()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();  // the other workers stop too
  return true;
}

template <class Work>
void MultiReadWrite::run(int64_t target, Work work, bool block) {
  auto bundles = bundleDevicesByCommunicator(devices_);
  {
    // The old results go and the queue is filled before a worker starts; a worker that found the
    // queue empty would return at once.
    std::lock_guard<std::mutex> lock(mutex_);
    result_.clear();
    queue_.assign(bundles.begin(), bundles.end());
  }
  progress_->reset();
  progress_->setTarget(target);
  // With nothing to count, as when a model names none of the devices, no worker starts and the
  // result stays empty.
  if (target > 0) {
    startRingWorkers(*progress_, planRingWorkers(dedar_, bundles.size()), [this, work] {
      for (;;) {
        std::vector<DevicePtr> bundle;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The test and the removal share one lock, so two workers cannot take the same bundle.
          // The lock is released before work() runs, as that talks to devices and locks mutex_
          // again for its results.
          if (queue_.empty() || !progress_->isRunning() || stopping_) return;
          bundle = std::move(queue_.front());
          queue_.pop_front();
        }
        work(bundle);
      }
    });
  }
  if (block) progress_->closeThreads();
}

std::optional<MultiResult> MultiReadWrite::readAll(const std::vector<std::string>& mnemonics, bool block) {
  spdlog::debug("Starting {} threads for mass read of {} registers on {} devices.",
                bundleDevicesByCommunicator(devices_).size(), mnemonics.size(), devices_.size());
  // Three registers on four devices make a target of 12. readBundle counts a register even when
  // its read gave nothing, so unread values do not keep the progress from reaching the target.
  run(static_cast<int64_t>(mnemonics.size() * devices_.size()),
      [this, mnemonics](const std::vector<DevicePtr>& bundle) { readBundle(bundle, mnemonics); }, block);
  if (!block) return std::nullopt;
  MultiResult ordered = result();
  makeOrdered(ordered);
  return ordered;
}

void MultiReadWrite::startReadAll(const std::vector<std::string>& mnemonics) { readAll(mnemonics, false); }

void MultiReadWrite::readBundle(const std::vector<DevicePtr>& bundle, const std::vector<std::string>& mnemonics) {
  // Held in a local until the method returns, so it spans the ring head read and every device of
  // the bundle.
  auto connection = bundle.front()->communicator()->holdIpapiConnection();
  if (ringHeadRead_ && !stopped()) ringHeadRead_(bundle.front());
  for (const auto& device : bundle) {
    const std::string uid = device->getUid().value_or(device->ip());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry is made before the first read, so a device whose reads are cut short still
      // appears in the result with what it gave.
      result_[uid] = DeviceResult{device};
    }
    for (const auto& mnemonic : mnemonics) {
      if (stopped()) return;
      // The read runs without the mutex, so a slow device does not hold up the workers of other
      // rings.
      auto value = device->readValue(mnemonic);
      // Quoted, so a spreadsheet keeps all sixteen digits of the key as text.
      if (mnemonic == "iarc4k" && value && !value->isNull()) value = Value(wrapKey(value->toText().value_or("")));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        result_[uid].data[mnemonic] = value ? value->toJson() : Json(nullptr);
      }
      progress_->addProgress(1);
    }
  }
  spdlog::debug("Read {} registers of {} devices at {}", mnemonics.size(), bundle.size(), bundle.front()->ip());
}

namespace {

// Each device's data becomes the bare value of its one entry.
MultiResult extractSingle(MultiResult result) {
  for (auto& [uid, entry] : result) entry.data = Helper::extract(entry.data);
  return result;
}

}  // namespace

// Blocking is the default of readAll, so the optional holds a result here.
MultiResult MultiReadWrite::readSingle(const std::string& mnemonic) { return extractSingle(*readAll({mnemonic})); }

std::optional<MultiResult> MultiReadWrite::writeAll(const WriteModel& model, bool block) {
  spdlog::debug("Starting {} threads for mass write on {} devices.", bundleDevicesByCommunicator(devices_).size(),
                devices_.size());
  return runModel(model, &MultiReadWrite::writeBundle, block);
}

// The common course of a write and a read-back; work is the bundle method that makes the
// difference.
std::optional<MultiResult> MultiReadWrite::runModel(const WriteModel& model, ModelWork work, bool block) {
  int64_t target = 0;
  for (const auto& device : devices_) {
    auto entry = model.find(device->getUid().value_or(""));
    // Only devices the model names are counted, and the bundle methods skip the same ones. A model
    // with three registers for one listed device and two for a uid not in devices_ gives a target
    // of 3.
    if (entry != model.end()) target += static_cast<int64_t>(entry->second.size());
  }
  // Shared by every worker rather than copied into each.
  auto shared = std::make_shared<const WriteModel>(model);
  // The shared pointer is captured by value, so the model outlives a non-blocking call even when
  // the caller's own copy is gone.
  run(target, [this, shared, work](const std::vector<DevicePtr>& bundle) { (this->*work)(bundle, *shared); }, block);
  if (!block) return std::nullopt;
  MultiResult ordered = result();
  makeOrdered(ordered);
  return ordered;
}

void MultiReadWrite::startWriteAll(const WriteModel& model) { writeAll(model, false); }

std::optional<MultiResult> MultiReadWrite::readBack(const WriteModel& model, bool block) {
  return runModel(model, &MultiReadWrite::readBackBundle, block);
}

void MultiReadWrite::startReadBack(const WriteModel& model) { readBack(model, false); }

void MultiReadWrite::readBackBundle(const std::vector<DevicePtr>& bundle, const WriteModel& model) {
  auto connection = bundle.front()->communicator()->holdIpapiConnection();
  for (const auto& device : bundle) {
    const std::string uid = device->getUid().value_or("");
    auto values = model.find(uid);
    if (values == model.end()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_[uid] = DeviceResult{device};
    }
    for (const auto& [mnemonic, value] : values->second) {
      if (stopped()) return;
      // A name that is no register gets no entry in the result, yet the progress below still
      // counts it, because the target counted every entry of the model.
      if (registerLookup(mnemonic)) {
        auto held = device->readValue(mnemonic, false);
        std::lock_guard<std::mutex> lock(mutex_);
        result_[uid].data[mnemonic] = held ? held->toJson() : Json(nullptr);
      }
      progress_->addProgress(1);
    }
  }
  spdlog::debug("Read back the written registers of {} devices at {}", bundle.size(), bundle.front()->ip());
}

void MultiReadWrite::writeBundle(const std::vector<DevicePtr>& bundle, const WriteModel& model) {
  auto connection = bundle.front()->communicator()->holdIpapiConnection();
  for (const auto& device : bundle) {
    // The model is keyed by the uid from before the write, so the lookup comes first; a register
    // written below may change the uid.
    const std::string before = device->getUid().value_or("");
    auto values = model.find(before);
    if (values == model.end()) continue;
    std::string key = before;  // where this device's entry is kept
    for (const auto& [mnemonic, value] : values->second) {
      if (stopped()) return;
      // No status from the device counts as not written.
      const bool written = device->write(mnemonic, value).value_or(false);
      // Read again after each register, since any of them may have been the unit address.
      const std::string now = device->getUid().value_or("");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceResult entry{device};
        if (auto own = result_.find(key); own != result_.end() && own->second.device == device) {
          // The whole entry is taken out and put back under the current key. If two registers were
          // recorded under uid A and the third write moves the unit to B, all three end up under B
          // and A is gone.
          entry = std::move(own->second);
          result_.erase(own);
        }
        // A new address follows the device, unless another device holds that uid or
        // its entry: two devices never share one entry.
        if (now != key && heldByOther(now, device)) {
          spdlog::warn("{} now has the uid {} of another device; its results stay under {}", before, now, key);
        } else {
          key = now;
        }
        entry.data[mnemonic] = written;
        result_[key] = std::move(entry);
      }
      progress_->addProgress(1);
    }
  }
  spdlog::debug("Wrote to {} devices at {}", bundle.size(), bundle.front()->ip());
}

bool MultiReadWrite::heldByOther(const std::string& uid, const DevicePtr& device) const {
  if (auto entry = result_.find(uid); entry != result_.end() && entry->second.device != device) return true;
  // The result alone is not enough: a device whose turn has not come has no entry yet, but its uid
  // is already taken.
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const DevicePtr& other) { return other != device && other->getUid() == uid; });
}

MultiResult MultiReadWrite::writeSingle(const std::string& mnemonic, const Value& value) {
  WriteModel model;
  for (const auto& device : devices_) model[device->getUid().value_or("")][mnemonic] = value;
  return extractSingle(*writeAll(model));
}

namespace {

// Secrets go over WEBAPI alone; over plain HTTP only where the interface opts in.
std::optional<std::string> plainHttpSecretRefusal(const AbstractDevice& device, const std::string& mnemonic) {
  const auto& communicator = device.communicator();
  auto web = communicator ? communicator->webapi() : nullptr;
  // nullopt means only that this check has no objection, which is also the answer for a device
  // without WEBAPI.
  if (!web || !web->plainHttpSecretProblem(mnemonic)) return std::nullopt;
  return "not sent over plain HTTP: use HTTPS, or allow_plain_http_secrets in the connection parameters";
}

}  // namespace

// Changes the scheme it is given: registers with rules of their own are erased once handled, so
// the general loop at the end does not meet them again. Running it twice on one scheme therefore
// gives different answers. Accepted values are stored in writing order: unit address, unlock,
// login, then the other registers.
WriteValidation MultiReadWrite::validateWrite(WriteScheme& scheme, const DeviceManager& deviceManager) {
  const InterfaceMap rings = generateInterfaceDict(deviceManager.devices());
  // Kept across all entries of the scheme, so a new address accepted for one device is refused for
  // a later one, even at another interface.
  std::vector<int64_t> newAddresses;
  WriteValidation validation;
  for (auto& [uid, entry] : scheme) {
    ValidatedWrite checked{entry.device, {}, {}};
    RegisterValues& data = entry.data;
    if (auto key = data.find("iarc4k"); key != data.end() && key->second.isText()) {
      // A key exported by a read comes back with its added quotes, which must not be written to
      // the device as part of it.
      key->second = Value(unwrapKey(key->second.text()));
    }
    if (auto address = data.find("idaddr"); address != data.end()) {
      std::set<int64_t> onRing;
      if (auto ring = rings.find(entry.device->ip()); ring != rings.end()) {
        for (const auto& member : ring->second.devices) {
          if (auto unit = member.device->unitAddress()) onRing.insert(*unit);
        }
      }
      const auto wanted = address->second.toWhole();
      // With units 1 and 2 on the ring, a wish for 2 is refused as existing, also when unit 2 is
      // to be renumbered in the same run, since the addresses are those held now. If two devices
      // ask for 5, the first gets it and the second is a duplicate. A value that is no whole
      // number passes both tests and meets the validity check.
      if (wanted && onRing.count(*wanted)) {
        checked.not_writable.emplace_back("unitAddress", "address already exists");
      } else if (wanted && std::find(newAddresses.begin(), newAddresses.end(), *wanted) != newAddresses.end()) {
        checked.not_writable.emplace_back("unitAddress", "duplicate unit address");
      } else if (isValidNewUnitAddress(address->second)) {
        checked.data["idaddr"] = Value(*wanted);
        newAddresses.push_back(*wanted);
      } else {
        checked.not_writable.emplace_back("unitAddress", invalidNewUnitAddressReason());
      }
      data.erase("idaddr");
    }
    if (data.erase("swocst")) checked.not_writable.emplace_back("swocst", "outlet state is read-only in TKMT");
    if (auto unlock = data.find("swounl"); unlock != data.end()) {
      if (!isEmptyCell(unlock->second)) {
        checked.data["swounl"] = unlock->second;
      } else {
        checked.not_writable.emplace_back("unlock", "invalid input");
      }
      data.erase(unlock);
    }
    auto names = data.find("usname");
    auto passwords = data.find("uspswd");
    // Handled as a pair only when both are there; one alone stays in data and goes through the
    // general checks below.
    if (names != data.end() && passwords != data.end()) {
      // One name and one password per account level; anything else would change
      // nothing and still be reported as written.
      if (!names->second.isList() || !passwords->second.isList()) {
        checked.not_writable.emplace_back("login", "user names and passwords must both be lists");
      } else {
        const auto& users = names->second.list();
        const auto& secrets = passwords->second.list();
        Value::List pairs;
        // Pairing stops at the shorter list, so an empty list on either side yields no pairs and
        // is refused as empty input.
        for (size_t n = 0; n < std::min(users.size(), secrets.size()); ++n)
          pairs.push_back(Value(Value::List{users[n], secrets[n]}));
        if (pairs.empty()) {
          checked.not_writable.emplace_back("login", "input empty");
        } else if (auto refusal = std::any_of(secrets.begin(), secrets.end(),
                                              [](const Value& p) { return p.isText() && !p.text().empty(); })
                                      ? plainHttpSecretRefusal(*entry.device, "uspswd")
                                      : std::nullopt) {
          checked.not_writable.emplace_back("login", *refusal);
        } else {
          checked.data["login"] = Value(std::move(pairs));
        }
      }
      data.erase("usname");
      data.erase("uspswd");
    }

    RegisterValues ordered = registersByAddress(data);
    // When both are present they move to the end, snisdn before etshnm: erasing and inserting
    // again appends in an insertion-ordered map. So etshnm, x, snisdn becomes x, snisdn, etshnm.
    if (ordered.count("etshnm") && ordered.count("snisdn")) {
      for (const char* last : {"snisdn", "etshnm"}) {
        Value value = ordered.at(last);
        ordered.erase(last);
        ordered[last] = std::move(value);
      }
    }

    for (const auto& [mnemonic, given] : ordered) {
      // The lookup cannot fail here, as registersByAddress kept only names that it finds.
      const Register& reg = *registerLookup(mnemonic);
      // Each register passes the checks in turn and leaves at the first refusal, so it is reported
      // with a single reason.
      if (auto refusal = entry.device->canWriteRegister(reg)) {
        checked.not_writable.emplace_back(reg.Name, *refusal);
        continue;
      }
      if (isSecretRegister(mnemonic)) {
        if (auto refusal = plainHttpSecretRefusal(*entry.device, mnemonic)) {
          checked.not_writable.emplace_back(reg.Name, *refusal);
          continue;
        }
      }
      Value value = given;
      if (value.isList()) {
        const auto& items = value.list();
        // This test comes before the one for some empty channels, because a list with all channels
        // empty would match both. A list without items also counts as empty here, as all_of is
        // true for it.
        if (std::all_of(items.begin(), items.end(), isEmptyCell)) {
          checked.not_writable.emplace_back(reg.Name, "input empty");
          continue;
        }
        // An empty channel means "keep the device's value" (the workbook import fills it
        // in); written as an empty value it would erase that channel.
        if (std::any_of(items.begin(), items.end(), isEmptyCell)) {
          checked.not_writable.emplace_back(reg.Name, "some channels empty");
          continue;
        }
      } else if (isEmptyCell(value)) {
        checked.not_writable.emplace_back(reg.Name, "input empty");
        continue;
      }
      // The device's own overrides go into the check, so the same value may be accepted for one
      // device and refused for another.
      if (auto problem = checkWriteInput(reg, value, &entry.device->deviceSpecificRegisterOverrides())) {
        checked.not_writable.emplace_back(reg.Name, *problem);
        continue;
      }
      checked.data[mnemonic] = std::move(value);
    }
    // Stored even when nothing was accepted, so every uid of the scheme has an entry with its
    // refusals.
    validation[uid] = std::move(checked);
  }
  return validation;
}

}  // namespace dedar
