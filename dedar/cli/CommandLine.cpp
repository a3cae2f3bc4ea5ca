#include "dedar/cli/CommandLine.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/FileLimit.h"
#include "dedar/LogLevel.h"
#include "dedar/Helper.h"
#include "dedar/NetworkScanner.h"
#include "dedar/cli/FirmwareCommand.h"
#include "dedar/cli/Options.h"
#include "dedar/cli/ProgressLine.h"
#include "dedar/communication/Communicator.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/managers/RenumberPDUs.h"
#include "dedar/managers/ResetManager.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace dedar::cli {

namespace {

using namespace std::chrono_literals;

// The program's own lines (information, input errors, the result) and the library's
// log share one console stream, one record per line.
class Console {
 public:
  Console(bool silent, bool debug) : silent_(silent) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%v");
    own_ = std::make_shared<spdlog::logger>("dedar", sink);
    own_->set_level(spdlog::level::info);
    own_->flush_on(spdlog::level::info);
    spdlog::drop("dedar");
    spdlog::register_logger(own_);
    auto library = std::make_shared<spdlog::logger>("library", sink);
    library->set_level(debug ? debugLogLevel() : silent ? spdlog::level::off : spdlog::level::info);
    library->flush_on(spdlog::level::debug);
    spdlog::set_default_logger(library);
  }

  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    if (!silent_) own_->info(format, std::forward<Args>(args)...);
  }
  void error(const std::string& line) { own_->error(line); }
  void critical(const std::string& line) { own_->critical(line); }
  void result(const std::string& json) { own_->info(json); }
  bool silent() const { return silent_; }

 private:
  bool silent_;
  std::shared_ptr<spdlog::logger> own_;
};

Json failure(const std::string& message) {
  Json result = Json::object();
  result["status"] = "fail";
  result["message"] = message;
  result["unknown_devices"] = nullptr;
  result["renumber_devices"] = nullptr;
  return result;
}

int returnResult(Console& console, const Json& result, bool pretty) {
  console.result(pretty ? dumpPretty(result) : dumpCompact(result));
  // The result is the last line: what the library says while its workers wind down is dropped.
  spdlog::default_logger()->set_level(spdlog::level::off);
  return 0;
}

std::string pythonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? ", '" : "'") + item + "'";
  return text + "]";
}

Json success(Json data, const Json& unknown, const Json& renumber, const Json& unreachable) {
  Json result = Json::object();
  result["status"] = "ok";
  result["data"] = std::move(data);
  result["unknown_devices"] = unknown;
  result["renumber_devices"] = renumber;
  result["unreachable"] = unreachable;
  return result;
}

// Whether a unit answers its identification at all (a unit that answers but is of no
// known kind is reached; a silent unit or interface is not).
bool unitAnswers(const DEDAR& dedar, const std::string& ip, uint16_t unit, const ConnectionParams& params) {
  try {
    Communicator communicator(&dedar, ip, params, ConfigProvider::DEFAULT_PROTOCOL_ORDER);
    return communicator.read("identification", Scope::Group, unit).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The target keys from which no unit answered. A ring target is reached when any unit
// of it came back (identified, unknown or to be renumbered); a unit target when its unit
// was identified or at least answers.
std::vector<std::string> unreachableTargets(const DEDAR& dedar, const TargetMap& targets,
                                            const std::vector<DevicePtr>& devices,
                                            const std::vector<std::pair<std::string, uint16_t>>& unknown,
                                            const std::vector<std::pair<std::string, std::string>>& renumber) {
  std::vector<std::string> keys;
  for (const auto& target : targets) {
    const std::string& key = target.first;  // a structured binding cannot be captured in C++17
    const ConnectionParams& params = target.second;
    const auto hash = key.find('#');
    const std::string ip = key.substr(0, hash);
    if (hash == std::string::npos) {
      const bool reached =
          std::any_of(devices.begin(), devices.end(), [&](const DevicePtr& d) { return d->ip() == ip; }) ||
          std::any_of(unknown.begin(), unknown.end(), [&](const auto& u) { return u.first == ip; }) ||
          std::any_of(renumber.begin(), renumber.end(), [&](const auto& r) { return r.first == key; });
      if (!reached) keys.push_back(key);
      continue;
    }
    const auto unit = parseWholeText(key.substr(hash + 1));
    if (!unit || *unit < 0 || *unit > 65535) continue;
    const auto address = static_cast<uint16_t>(*unit);
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const DevicePtr& d) { return d->ip() == ip && d->unitAddress() == address; }))
      continue;
    if (!unitAnswers(dedar, ip, address, params)) keys.push_back(key);
  }
  return keys;
}

// Why the one unit address asked for may not be written, or nullopt: it is taken on
// the ring (by the device manager's units, or by any unit a ring scan finds now), or the
// ring's addresses cannot be read.
std::optional<std::string> unitAddressConflict(const WriteValidation& validation) {
  for (const auto& [uid, checked] : validation) {
    for (const auto& [label, reason] : checked.not_writable) {
      if (label == "unitAddress" && reason != "invalid input")
        return "The unit address cannot be written to " + uid + ": " + reason + ". Nothing was written.";
    }
    auto address = checked.data.find("idaddr");
    if (address == checked.data.end()) continue;
    const auto wanted = address->second.toWhole();
    const std::string& ip = checked.device->ip();
    const auto ring = scanRingAddresses(*checked.device);
    if (!ring) return "The unit addresses of the ring at " + ip + " could not be read. Nothing was written.";
    // A unit listed by hardware id has address 0 or shares its address: which
    // addresses are held is not known.
    if (!ring->unaddressed.empty())
      return "The ring at " + ip + " has units to renumber first (address 0 or shared). Nothing was written.";
    if (wanted && ring->held.count(static_cast<uint16_t>(*wanted)))
      return "The unit address " + std::to_string(*wanted) + " is already held by another unit of the ring at " + ip +
             ". Nothing was written.";
  }
  return std::nullopt;
}

// Each device's statuses as asked (refused values false) and what was refused and why,
// found by device, since a new unit address moves an entry to a new uid.
Json writeResult(const OrderedMap<Value>& writes, const WriteValidation& validation, const MultiResult& written) {
  MultiResult combined;
  std::map<std::string, const ValidatedWrite*> checkedByUid;
  std::unordered_map<const AbstractDevice*, const std::pair<std::string, DeviceResult>*> writtenByDevice;
  for (const auto& entry : written) writtenByDevice[entry.second.device.get()] = &entry;  // the last one counts
  for (const auto& [uid, checked] : validation) {
    std::string key = uid;
    Json statuses = Json::object();
    auto found = writtenByDevice.find(checked.device.get());
    if (found != writtenByDevice.end()) {
      key = found->second->first;
      statuses = found->second->second.data;
    }
    combined[key] = DeviceResult{checked.device, writeStatuses(writes, checked.data, statuses)};
    checkedByUid[key] = &checked;
  }
  makeOrdered(combined);
  Json json = resultToJson(combined);
  for (auto& [uid, entry] : json.items()) {
    Json refused = Json::array();
    for (const auto& [label, reason] : checkedByUid.at(uid)->not_writable) refused.push_back(Json::array({label, reason}));
    entry["not_writable"] = refused;
  }
  return json;
}

Json toJsonList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

void showPercentage(ProgressManager& progress, bool silent, const std::string& what) {
  auto console = spdlog::get("dedar");
  auto print = [&](int percentage) {
    if (!silent && console) console->info("{}%", percentage);
  };
  progress.waitForInit();
  print(0);
  int last = 0;
  {
    ProgressLine line(what.empty() ? nullptr : ProgressLine::terminalStderr(silent), what);
    while (progress.isRunning()) {
      auto status = progress.getStatus();
      if (status) line.show(status->progress, status->target);
      if (status && status->percentage > last + 10) {
        last = status->percentage;
        print(last);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  print(100);
  progress.closeThreads();
}

namespace {

// What a write of the plan would do, compared with the devices as they are now: per
// device the values that would change and the refusals, and the unit-address moves.
// Reads only: nothing is written or renumbered.
Json dryRun(Console& console, const DEDAR& dedar, const WritePlan& plan) {
  MultiResult current;
  if (!plan.registers().empty()) {
    console.info("Reading the current values...");
    MultiReadWrite reader(&dedar, plan.devices());
    reader.startReadAll(plan.registers());
    showPercentage(*reader.progress(), console.silent());
    if (reader.progress()->isAborted() || reader.progress()->isError())
      return failure("An error occured in MultiReadWrite.");
    current = reader.result();
  }
  Json data = Json::object();
  for (const auto& [uid, row] : plan.rows) {
    auto read = current.find(uid);
    Json entry = Json::object();
    entry["device"] = row.device->toJson();
    entry["changes"] = changesToJson(compareWithDevice(row, read != current.end() ? &read->second.data : nullptr));
    Json refused = Json::array();
    for (const auto& [label, reason] : row.not_writable) refused.push_back(Json::array({label, reason}));
    entry["not_writable"] = refused;
    data[uid] = std::move(entry);
  }
  Helper::makeOrdered(data);
  Json moves = Json::array();
  for (const auto& entry : plan.renumber) {
    if (entry.OriginalAddr == entry.NewUnitAddress) continue;
    moves.push_back(Json{{"ip", entry.ip}, {"hardware_id", entry.HWaddr}, {"current", entry.OriginalAddr},
                         {"new", entry.NewUnitAddress}});
  }
  Json outcome = Json::object();
  outcome["status"] = "ok";
  outcome["dry_run"] = true;
  outcome["data"] = std::move(data);
  outcome["unit_address_moves"] = std::move(moves);
  outcome["not_in_selection"] = toJsonList(plan.notInSelection);
  outcome["not_in_workbook"] = toJsonList(plan.notInWorkbook);
  return outcome;
}

// A workbook written to the loaded devices as the write dialog does it: plan, write,
// reboot (when asked), read-back, renumbering. The result's data, or a failure.
Json writeWorkbook(Console& console, const DEDAR& dedar, DeviceManager& manager, const TargetMap& targets,
                   const Options& options) {
  auto [workbook, problem] = XLSXFile(manager).importFile(*options.writeXlsx);
  if (!workbook) return failure(problem);
  const auto devices = manager.devices();
  WritePlan plan = planWrite(std::move(*workbook), devices, manager);
  if (plan.error) return failure(*plan.error);
  if (options.dryRun) return dryRun(console, dedar, plan);
  const WriteModel model = plan.model();

  MultiResult result;
  for (const auto& [uid, row] : plan.rows) result[uid] = DeviceResult{row.device};
  const bool renumbering = !plan.renumber.empty();
  if (plan.writesRegisters()) {
    console.info("Writing...");
    MultiReadWrite writer(&dedar, devices);
    writer.startWriteAll(model);
    showPercentage(*writer.progress(), console.silent(), "Writing");
    if (writer.progress()->isAborted() || writer.progress()->isError())
      return failure("An error occured in MultiReadWrite.");
    MultiResult written = writer.result();
    makeOrdered(written);
    process_result(result, written, renumbering, true);

    auto rebootList = plan.rebootList();
    if (options.reboot && !rebootList.empty()) {
      console.info("Rebooting {} devices whose new settings need it...", rebootList.size());
      ResetManager resetManager(&dedar, rebootList);
      resetManager.reboot(true);
    }
    console.info("Reading the written values back...");
    MultiReadWrite reader(&dedar, devices);
    reader.startReadBack(writtenValues(result, model));
    showPercentage(*reader.progress(), console.silent(), "Reading back");
    applyReadBack(result, model, reader.result());
  }

  std::optional<std::string> renumberError;
  if (renumbering) {
    console.info("Renumbering {} units...", plan.renumber.size());
    std::vector<std::string> keys;
    for (const auto& [uid, row] : plan.rows) keys.push_back(uid);
    RenumberPDUs renumberer(plan.renumber, keys, manager, targets);
    renumberer.setHandlers({{},
                            [&](const MultiResult& renumbered) {
                              process_result(result, renumbered, true, plan.writesRegisters());
                            },
                            [&](const std::string& error) { renumberError = error; }});
    renumberer.run();
  }

  // Every row appears, also one whose every value was refused (nothing was written, so
  // no status came back for it), with what was refused and why.
  std::unordered_set<const AbstractDevice*> resultDevices;
  for (const auto& entry : result) resultDevices.insert(entry.second.device.get());
  for (const auto& [uid, row] : plan.rows) {
    if (!result.count(uid) && !resultDevices.count(row.device.get())) result[uid] = DeviceResult{row.device};
  }
  makeOrdered(result);
  Json data = resultToJson(result);
  std::unordered_map<const AbstractDevice*, const PlannedWrite*> plannedByDevice;
  for (const auto& [key, row] : plan.rows) plannedByDevice.emplace(row.device.get(), &row);  // the first one counts
  for (auto& [uid, entry] : data.items()) {
    const PlannedWrite* planned = plan.rows.count(uid) ? &plan.rows.at(uid) : nullptr;
    if (!planned) {
      auto found = plannedByDevice.find(result.at(uid).device.get());
      if (found != plannedByDevice.end()) planned = found->second;
    }
    Json refused = Json::array();
    for (size_t n = 0; planned && n < planned->not_writable.size(); ++n)
      refused.push_back(Json::array({planned->not_writable[n].first, planned->not_writable[n].second}));
    entry["not_writable"] = refused;
  }
  Json outcome = Json::object();
  outcome["status"] = renumberError ? "fail" : "ok";
  if (renumberError) outcome["message"] = *renumberError;
  outcome["data"] = std::move(data);
  outcome["not_in_selection"] = toJsonList(plan.notInSelection);
  outcome["not_in_workbook"] = toJsonList(plan.notInWorkbook);
  return outcome;
}

}  // namespace

int commandLine(const std::vector<std::string>& arguments) {
  auto options = parseOptions(arguments);
  Console console(options && options->silent, options && options->debug);
  raiseOpenFileLimit();
  if (!options) {
    console.error("Invalid arguments");
    return 0;
  }
  if (options->help) {
    std::fputs(kHelp, stdout);
    return 0;
  }

  TargetMap targets;
  try {
    if (!options->targets) throw std::invalid_argument("no targets file given (-t)");
    const TargetMap given = readTargetsFile(*options->targets);
    targets = Helper::organizeInterfaces(given);
    console.info("Filtered out {} interfaces (duplicate entries)", given.size() - targets.size());
  } catch (const std::exception& error) {
    console.critical("Input JSON error");
    console.error(error.what());
    return 0;
  }

  if (int{options->read.has_value()} + int{options->write.has_value()} + int{options->writeXlsx.has_value()} +
          int{options->firmware.has_value()} !=
      1) {
    console.error("Invalid Read/Write input");
    return 0;
  }
  if (options->reboot && !options->writeXlsx) {
    console.error("--reboot goes with a workbook write (--write-xlsx)");
    return 0;
  }
  if (options->dryRun && !options->firmware && (!options->writeXlsx || options->reboot)) {
    console.error("--dry-run goes with a workbook write (--write-xlsx) and without --reboot, or with --firmware");
    return 0;
  }
  if (options->xlsx && !options->read) {
    console.error("--xlsx goes with a read (-r)");
    return 0;
  }
  if (options->noBroadcast && !options->firmware) {
    console.error("--no-broadcast goes with a firmware update (--firmware)");
    return 0;
  }
  std::optional<FirmwareRequest> firmware;
  if (options->firmware) {
    auto checked = checkFirmwareImage(*options->firmware);
    if (auto* problem = std::get_if<std::string>(&checked)) return returnResult(console, failure(*problem), options->pretty);
    firmware = FirmwareRequest{std::get<Firmware>(checked), options->noBroadcast, options->dryRun};
  }
  std::vector<std::string> mnemonics;
  OrderedMap<Value> writes;
  if (options->read) {
    mnemonics = parseReadInput(*options->read);
  } else if (options->writeXlsx || options->firmware) {
    // Read and checked once the devices are known.
  } else if (auto parsed = parseWriteInput(*options->write)) {
    writes = std::move(*parsed);
  } else {
    console.error("Could not parse input");
    return 0;
  }

  if (writes.count("idaddr")) {
    if (auto problem = unitAddressTargetProblem(targets)) return returnResult(console, failure(*problem), options->pretty);
  }

  DEDAR dedar;
  std::vector<std::string> foundAddresses;
  std::vector<std::pair<std::string, ConnectionParams>> wildcards;
  for (const auto& [key, params] : targets) {
    if (key.find('*') != std::string::npos) wildcards.emplace_back(key, params);
  }
  for (const auto& [key, params] : wildcards) {
    console.info("Scanning (network) {}", key);
    NetworkScanner scanner(&dedar, key, params.webapi_port, params.webapi_user, params.dontUse);
    if (!scanner.inputAccepted()) break;
    scanner.startScan();
    showPercentage(*scanner.progress(), console.silent());
    if (scanner.progress()->isAborted() || scanner.progress()->isError())
      return returnResult(console, failure("An error occured while network scanning."), options->pretty);
    const auto found = scanner.getResult().value_or(std::vector<std::string>{});
    console.info("{} -> {}", key, pythonList(found));
    foundAddresses.insert(foundAddresses.end(), found.begin(), found.end());
  }
  Helper::subnetsToIPs(targets, foundAddresses);

  DeviceManager manager(&dedar);
  manager.startLoadInterfaces(targets);
  console.info("Identifying / scanning (databus) {} targets", targets.size());
  showPercentage(*manager.progress(), console.silent(), "Identifying");
  if (manager.progress()->isAborted() || manager.progress()->isError())
    return returnResult(console, failure("An error occured during device identification."), options->pretty);

  const auto devices = manager.devices();
  const auto loadResult = manager.result().value_or(LoadResult{});
  Json unknown = Json::array();
  for (const auto& [ip, unit] : manager.unknownDevices()) unknown.push_back(ip + "#" + std::to_string(unit));
  Json renumber = Json::array();
  for (const auto& [key, hwid] : loadResult.renumber) renumber.push_back(key + "#" + hwid);
  console.info("Found {} devices", devices.size());
  if (!renumber.empty()) {
    Json result = failure("Some devices could not be identified or need to be renumbered.");
    result["unknown_devices"] = unknown;
    result["renumber_devices"] = renumber;
    return returnResult(console, result, options->pretty);
  }

  Json unreachable = Json::array();
  for (const auto& key : unreachableTargets(dedar, targets, devices, manager.unknownDevices(), loadResult.renumber))
    unreachable.push_back(key);

  if (options->writeXlsx) {
    Json outcome = writeWorkbook(console, dedar, manager, targets, *options);
    if (outcome["status"] == "ok" || outcome.contains("data")) {
      outcome["unknown_devices"] = unknown;
      outcome["renumber_devices"] = renumber;
      outcome["unreachable"] = unreachable;
    }
    return returnResult(console, outcome, options->pretty);
  }

  if (firmware) {
    Json outcome = firmwareFromCommandLine(&dedar, manager, targets, *firmware, console.silent());
    outcome["unknown_devices"] = unknown;
    outcome["renumber_devices"] = renumber;
    outcome["unreachable"] = unreachable;
    return returnResult(console, outcome, options->pretty);
  }

  if (options->read) {
    console.info("Executing...");
    MultiReadWrite operation(&dedar, devices);
    operation.startReadAll(mnemonics);
    showPercentage(*operation.progress(), console.silent(), "Reading");
    if (operation.progress()->isAborted() || operation.progress()->isError())
      return returnResult(console, failure("An error occured in MultiReadWrite."), options->pretty);
    MultiResult data = operation.result();
    makeOrdered(data);
    if (options->xlsx && !XLSXFile(manager).exportFile(*options->xlsx, data))
      return returnResult(console, failure("Could not write the workbook " + *options->xlsx + "."), options->pretty);
    return returnResult(console, success(resultToJson(data), unknown, renumber, unreachable), options->pretty);
  }

  // A value that did not convert for its register is refused as such, not as an empty cell.
  OrderedMap<Value> convertible;
  std::vector<std::pair<std::string, std::string>> unconverted;
  for (const auto& [mnemonic, value] : writes) {
    if (value.isNull()) {
      unconverted.emplace_back(mnemonic == "idaddr" ? "unitAddress" : registerLookup(mnemonic)->Name, "invalid input");
    } else {
      convertible[mnemonic] = value;
    }
  }
  WriteScheme scheme;
  for (const auto& device : devices) scheme[device->getUid().value_or("")] = SchemeEntry{device, convertible};
  WriteValidation validation = MultiReadWrite::validateWrite(scheme, manager);
  for (auto& [uid, checked] : validation)
    checked.not_writable.insert(checked.not_writable.begin(), unconverted.begin(), unconverted.end());
  if (writes.count("idaddr")) {
    if (auto problem = unitAddressConflict(validation))
      return returnResult(console, failure(*problem), options->pretty);
  }
  WriteModel model;
  for (const auto& [uid, checked] : validation) {
    if (!checked.data.empty()) model[uid] = checked.data;
  }
  console.info("Executing...");
  MultiReadWrite operation(&dedar, devices);
  operation.startWriteAll(model);
  showPercentage(*operation.progress(), console.silent(), "Writing");
  if (operation.progress()->isAborted() || operation.progress()->isError())
    return returnResult(console, failure("An error occured in MultiReadWrite."), options->pretty);
  return returnResult(console, success(writeResult(writes, validation, operation.result()), unknown, renumber, unreachable),
                      options->pretty);
}

}  // namespace dedar::cli
