#include "dedar/cli/CommandLine.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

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
#include "dedar/LogText.h"
#include "dedar/communication/CertificateTrust.h"
#include "dedar/DeviceManager.h"
#include "dedar/FileLimit.h"
#include "dedar/LogLevel.h"
#include "dedar/Helper.h"
#include "dedar/NetworkScanner.h"
#include "dedar/Program.h"
#include "dedar/cli/FirmwareCommand.h"
#include "dedar/cli/Options.h"
#include "dedar/cli/ProgressLine.h"
#include "dedar/communication/Communicator.h"
#include "dedar/journal/Journal.h"
#include "dedar/journal/JournaledWrite.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/managers/RenumberPDUs.h"
#include "dedar/managers/ResetManager.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/managers/WriteTask.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace dedar::cli {

namespace {

using namespace std::chrono_literals;

// Log records, the program's own lines and the library's, go to standard error, each
// flushed as it is made so that a pipe shows progress as it happens. Standard output
// carries the one JSON result and nothing else.
class Console {
 public:
  Console(bool silent, bool debug) : silent_(silent) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(inertFormatter("%&"));
    own_ = std::make_shared<spdlog::logger>("dedar", sink);
    own_->set_level(spdlog::level::info);
    own_->flush_on(spdlog::level::trace);
    spdlog::drop("dedar");
    spdlog::register_logger(own_);
    auto library = std::make_shared<spdlog::logger>("library", sink);
    library->set_level(debug ? debugLogLevel() : silent ? spdlog::level::off : spdlog::level::info);
    library->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(library);
  }

  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    if (!silent_) own_->info(format, std::forward<Args>(args)...);
  }
  // Input errors may quote the command line or a file: no control characters.
  void error(const std::string& line) { own_->error(Helper::removeControlChars(line)); }
  void critical(const std::string& line) { own_->critical(Helper::removeControlChars(line)); }
  void result(const std::string& json) {
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  bool silent() const { return silent_; }

 private:
  bool silent_;
  std::shared_ptr<spdlog::logger> own_;
};

// Ctrl+C asks the task under way to stop; the run then ends with a "fail" result that
// keeps what was done. A second Ctrl+C ends the program at once.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
  interrupted = true;
  std::signal(SIGINT, SIG_DFL);
}

class InterruptHandler {
 public:
  InterruptHandler() : previous_(std::signal(SIGINT, onInterrupt)) { interrupted = false; }
  ~InterruptHandler() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  void (*previous_)(int);
};

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// A failure result; reason, when given, says what exactly and what to do.
Json failure(const std::string& message, const std::string& reason = {}) {
  Json result = Json::object();
  result["status"] = "fail";
  result["message"] = message;
  if (!reason.empty()) result["reason"] = reason;
  result["unknown_devices"] = nullptr;
  result["renumber_devices"] = nullptr;
  return result;
}

// Prints the result; the exit status follows its "status". A run the operator aborted
// is no success, whatever it got done before.
void markIfAborted(Json& result) {
  if (!interrupted) return;
  result["status"] = "fail";
  if (!result.contains("message")) result["message"] = "Aborted (Ctrl+C).";
  if (!result.contains("reason")) result["reason"] = "aborted by the operator (Ctrl+C) before the run ended";
  result["aborted"] = true;
}

int returnResult(Console& console, Json result, bool pretty) {
  markIfAborted(result);
  console.result(pretty ? dumpPretty(result) : dumpCompact(result));
  // The result ends the run: what the library says while its workers wind down is dropped.
  spdlog::default_logger()->set_level(spdlog::level::off);
  return result.value("status", "") == "ok" ? kExitOk : kExitFail;
}

// A mistake in the command line: said on standard error with what to do, also as a
// result, and exit status 2.
int usageError(Console& console, const std::string& message, const std::string& reason, bool pretty) {
  console.error(message);
  printUsageError("dedar", reason.empty() ? message : reason);
  returnResult(console, failure(message, reason), pretty);
  return kExitUsage;
}

// An input that cannot be used (the targets file, the read or write list, a workbook):
// said on standard error and as the result; nothing was sent to any device.
int inputError(Console& console, const std::string& message, const std::string& reason, bool pretty) {
  if (message == "Input JSON error")
    console.critical(message);
  else
    console.error(message);
  if (!reason.empty()) console.error(reason);
  return returnResult(console, failure(message, reason), pretty);
}

// What the identification left out, added to a result: units not identified, units to
// renumber, targets that gave nothing (with why) and rings with units missing.
struct LoadLists {
  Json unknown;
  Json renumber;
  Json unreachable;
  Json missing;

  void addTo(Json& result) const {
    result["unknown_devices"] = unknown;
    result["renumber_devices"] = renumber;
    result["unreachable"] = unreachable;
    result["missing_units"] = missing;
  }
};

Json success(Json data, const LoadLists& lists) {
  Json result = Json::object();
  result["status"] = "ok";
  result["data"] = std::move(data);
  lists.addTo(result);
  return result;
}

// Why a unit target's unit gave nothing, or nullopt when it answers its identification
// (a unit that answers but is of no known kind is reached; a silent unit or interface is not).
std::optional<SetupFailure> unitSilence(const DEDAR& dedar, const std::string& ip, uint16_t unit,
                                        const ConnectionParams& params) {
  try {
    Communicator communicator(&dedar, ip, params, ConfigProvider::DEFAULT_PROTOCOL_ORDER);
    if (communicator.read("identification", Scope::Group, unit)) return std::nullopt;
    if (auto failure = combinedFailure(communicator.protocolFailures())) return failure;
  } catch (const std::exception& error) {
    return SetupFailure{"no_reply", error.what()};
  }
  return SetupFailure{"no_reply", "unit " + std::to_string(unit) + " did not answer its identification"};
}

// The targets from which no unit answered, each with why: the reason the device
// manager recorded for its interface, else an empty ring or a silent unit. A ring target
// is reached when any unit of it came back (identified, unknown or to be renumbered); a
// unit target when its unit was identified or at least answers.
Json unreachableTargets(const DEDAR& dedar, const TargetMap& targets, const DeviceManager& manager) {
  const auto devices = manager.devices();
  const auto unknown = manager.unknownDevices();
  const auto renumber = manager.result().value_or(LoadResult{}).renumber;
  const auto failures = manager.failedInterfaces();
  Json list = Json::array();
  auto add = [&](const std::string& key, const std::string& reason, const std::string& message) {
    auto failed = std::find_if(failures.begin(), failures.end(), [&](const auto& f) { return f.target == key; });
    Json entry = Json::object();
    entry["target"] = key;
    entry["reason"] = failed != failures.end() ? failed->reason : reason;
    entry["message"] = failed != failures.end() ? failed->message : message;
    list.push_back(std::move(entry));
  };
  // Looked up per target: a site has thousands of rings and tens of thousands of devices.
  std::unordered_set<std::string> reachedIps, reachedUids, renumberKeys;
  for (const auto& device : devices) {
    reachedIps.insert(device->ip());
    if (const auto unit = device->unitAddress()) reachedUids.insert(device->ip() + "#" + std::to_string(*unit));
  }
  for (const auto& [ip, unit] : unknown) reachedIps.insert(ip);
  for (const auto& entry : renumber) renumberKeys.insert(entry.first);
  for (const auto& target : targets) {
    const std::string& key = target.first;  // a structured binding cannot be captured in C++17
    const ConnectionParams& params = target.second;
    const auto hash = key.find('#');
    const std::string ip = key.substr(0, hash);
    if (hash == std::string::npos) {
      const bool reached = reachedIps.count(ip) > 0 || renumberKeys.count(key) > 0;
      if (!reached) add(key, "no_units", "the ring scan found no unit");
      continue;
    }
    const auto unit = parseWholeText(key.substr(hash + 1));
    if (!unit || *unit < 0 || *unit > 65535) continue;
    const auto address = static_cast<uint16_t>(*unit);
    if (reachedUids.count(ip + "#" + std::to_string(address))) continue;
    if (auto silence = unitSilence(dedar, ip, address, params)) add(key, silence->reason, silence->message);
  }
  return list;
}

// Rings whose scan found fewer units than their own count: the difference is never dropped silently.
Json missingUnitsJson(const DeviceManager& manager) {
  Json list = Json::array();
  for (const auto& missing : manager.missingUnits())
    list.push_back(Json{{"interface", missing.target}, {"expected", missing.expected}, {"found", missing.found}});
  return list;
}

// Why the one unit address asked for may not be written, or nullopt: it is taken on
// the ring (by the device manager's units, or by any unit a ring scan finds now), or the
// ring's addresses cannot be read.
std::optional<std::string> unitAddressConflict(const WriteValidation& validation) {
  for (const auto& [uid, checked] : validation) {
    for (const auto& [label, reason] : checked.not_writable) {
      if (label == "unitAddress" && reason != invalidNewUnitAddressReason())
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

// Refused values as [MNEMONIC, REASON], named as "data" names them, with the long name
// third where the write check named a register by it.
Json refusalsToJson(const std::vector<std::pair<std::string, std::string>>& refusals) {
  Json list = Json::array();
  for (const auto& [label, reason] : refusals) {
    const std::string mnemonic = refusalMnemonic(label);
    list.push_back(mnemonic == label ? Json::array({label, reason}) : Json::array({mnemonic, reason, label}));
  }
  return list;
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
    entry["not_writable"] = refusalsToJson(checkedByUid.at(uid)->not_writable);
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
      if (interrupted) progress.abort();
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

// The journal of a run that changes devices: its records, and the snapshot taken
// before its first write. Null for a run that changes nothing.
struct RunJournal {
  JournalRun* run = nullptr;
  std::optional<Snapshot> snapshot;
};

// Runs a write task as the command line shows every write: a line as each stage begins,
// the percentages of the write and of the read-back; Ctrl+C aborts it. writing: the
// write stage's line.
void followWrite(Console& console, WriteTask& task, const std::string& writing) {
  std::atomic<int> shown{0};  // the percentage last printed in the current stage
  std::atomic<bool> counting{false};
  task.setStageListener([&](WriteStage stage) {
    if (counting.exchange(false)) console.info("100%");
    switch (stage) {
      case WriteStage::Writing:
        console.info("{}", writing);
        break;
      case WriteStage::Rebooting:
        console.info("Rebooting {} devices whose new settings need it...", task.rebootList().size());
        break;
      case WriteStage::ReadingBack:
        console.info("Reading the written values back...");
        break;
      case WriteStage::Renumbering:
        console.info("Renumbering {} units...", task.plan().renumber.size());
        break;
      default:
        return;
    }
    if (stage == WriteStage::Writing || stage == WriteStage::ReadingBack) {
      shown = 0;
      counting = true;
      console.info("0%");
    }
  });
  task.start();
  std::optional<ProgressLine> line;
  WriteStage lined = WriteStage::Waiting;
  while (task.progress()->isRunning()) {
    if (interrupted) task.abort();
    const WriteTaskStatus status = task.status();
    if (status.stage != lined) {
      line.reset();
      lined = status.stage;
      if (lined == WriteStage::Writing || lined == WriteStage::ReadingBack)
        line.emplace(ProgressLine::terminalStderr(console.silent()),
                     lined == WriteStage::Writing ? "Writing" : "Reading back");
    }
    if (line) line->show(status.progress, status.target);
    if (counting && status.percentage > shown + 10) {
      shown = status.percentage;
      console.info("{}%", status.percentage);
    }
    std::this_thread::sleep_for(100ms);
  }
  line.reset();
  task.progress()->closeThreads();
  if (counting.exchange(false)) console.info("100%");
}

// The journal's hooks for a write task; before the first write the values before are
// saved as the snapshot, which the result names.
void journalTask(Console& console, WriteTask& task, RunJournal& journal, std::unique_ptr<WriteJournal>& record,
                 const DEDAR& dedar, const DeviceManager& manager, std::vector<JournaledDevice> devices) {
  if (!journal.run) return;
  record = std::make_unique<WriteJournal>(*journal.run, &dedar, manager, std::move(devices));
  WriteHooks hooks = record->hooks();
  hooks.beforeWrite = [&console, &journal, writeJournal = record.get()](const std::function<bool()>& stopped) {
    console.info("Saving the current values...");
    writeJournal->saveBefore(stopped);
    journal.snapshot = writeJournal->snapshot();
    if (journal.snapshot) console.info("Snapshot {}", journal.snapshot->path);
  };
  task.setHooks(std::move(hooks));
}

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
    entry["not_writable"] = refusalsToJson(plan.refusals(row));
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
  // Columns no device can write, once for the whole workbook rather than on every device.
  outcome["read_only"] = toJsonList(plan.readOnly());
  outcome["data"] = std::move(data);
  outcome["unit_address_moves"] = std::move(moves);
  outcome["not_in_selection"] = toJsonList(plan.notInSelection);
  outcome["not_in_workbook"] = toJsonList(plan.notInWorkbook);
  return outcome;
}

// A workbook written to the loaded devices as the write dialog does it: plan, write,
// reboot (when asked), read-back, renumbering. The result's data, or a failure.
Json writeWorkbook(Console& console, const DEDAR& dedar, DeviceManager& manager, const TargetMap& targets,
                   const Options& options, RunJournal& journal) {
  auto [workbook, problem] = XLSXFile(manager).importFile(*options.writeXlsx);
  if (!workbook) return failure(problem);
  // A snapshot says what it does not hold (passwords never read back): a restore leaves
  // those alone and says so.
  const std::string note = workbookNote(*options.writeXlsx);
  const auto devices = manager.devices();
  WritePlan plan = planWrite(std::move(*workbook), devices, manager);
  if (plan.error) return failure(*plan.error);
  if (options.dryRun) {
    Json outcome = dryRun(console, dedar, plan);
    if (!note.empty()) outcome["note"] = note;
    return outcome;
  }
  WriteTask task(&dedar, manager, plan);
  // Only a register write reboots: new unit addresses alone need none.
  if (options.reboot && plan.writesRegisters()) task.setRebootList(plan.rebootList());
  task.setRenumberInterfaces(targets);
  std::unique_ptr<WriteJournal> record;
  journalTask(console, task, journal, record, dedar, manager, journaledRows(plan));
  followWrite(console, task, "Writing...");
  WriteOutcome outcome = task.outcome();
  if (!outcome.writeCompleted) return failure("An error occured in MultiReadWrite.");
  MultiResult& result = outcome.result;
  const std::optional<std::string>& renumberError = outcome.renumberError;

  // Every row appears, also one whose every value was refused (nothing was written, so
  // no status came back for it), with what was refused and why.
  countRefusals(result, plan);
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
    entry["not_writable"] = planned ? refusalsToJson(planned->not_writable) : Json::array();
  }
  Json json = Json::object();
  json["status"] = renumberError ? "fail" : "ok";
  if (renumberError) json["message"] = *renumberError;
  json["data"] = std::move(data);
  json["not_in_selection"] = toJsonList(plan.notInSelection);
  json["not_in_workbook"] = toJsonList(plan.notInWorkbook);
  if (!note.empty()) json["note"] = note;
  return json;
}

}  // namespace

namespace {

// dedar --journal: the matching records, one JSON object a line, oldest first.
int printJournal(Console& console, const Options& options) {
  JournalFilter filter;
  if (options.since) {
    filter.since = parseJournalTime(*options.since);
    if (!filter.since)
      return usageError(console, "Invalid arguments",
                        "--since takes a UTC time such as 2027-01-02 or 2027-01-02T16:00:00Z, not '" + *options.since +
                            "'",
                        false);
  }
  filter.device = options.device;
  filter.run = options.run;
  DEDAR dedar;
  for (const auto& record : readJournal(journalDirectory(dedar), filter)) console.result(dumpCompact(record));
  return kExitOk;
}

// Writes validated values, reads them back and journals what came of each value; the
// statuses as read back, or nullopt when the write was aborted.
std::optional<MultiResult> writeValidated(Console& console, const DEDAR& dedar, DeviceManager& manager,
                                          const WriteValidation& validation, RunJournal& journal) {
  WriteModel model;
  OrderedMap<std::vector<std::pair<std::string, std::string>>> refusals;
  std::vector<DevicePtr> devices;
  for (const auto& [uid, checked] : validation) {
    devices.push_back(checked.device);
    if (!checked.data.empty()) model[uid] = checked.data;
    if (!checked.not_writable.empty()) refusals[uid] = checked.not_writable;
  }
  WriteTask task(&dedar, manager, planValidatedWrite(validation));
  std::unique_ptr<WriteJournal> record;
  journalTask(console, task, journal, record, dedar, manager, journaledDevices(model, devices, refusals));
  followWrite(console, task, "Executing...");
  WriteOutcome outcome = task.outcome();
  if (!outcome.writeCompleted) return std::nullopt;
  return std::move(outcome.result);
}

// The image a journaled firmware run sent: its --firmware argument.
std::optional<std::string> firmwareImageOf(const Json& runRecord) {
  const Json arguments = runRecord.value("arguments", Json::array());
  for (size_t n = 0; arguments.is_array() && n + 1 < arguments.size(); ++n) {
    if (arguments[n] == "--firmware" && arguments[n + 1].is_string()) return arguments[n + 1].get<std::string>();
  }
  return std::nullopt;
}

Json changeSummary(const Json& record) {
  Json entry = Json::object();
  entry["uid"] = record.value("uid", "");
  entry["hardware_id"] = record.value("hardware_id", "");
  entry["operation"] = record.value("operation", "");
  if (record.contains("register")) entry["register"] = record["register"];
  entry["outcome"] = record.value("outcome", "");
  return entry;
}

// dedar --retry RUN_ID: the run's changes that were not applied, again, on the devices
// of the targets found by hardware id; the result says what was retried and what still
// fails.
Json retryRun(Console& console, const DEDAR& dedar, DeviceManager& manager, const TargetMap& targets,
              const std::string& runId, RunJournal& journal, bool silent) {
  JournalFilter filter;
  filter.run = runId;
  const std::string directory = journalDirectory(dedar);
  const auto records = readJournal(directory, filter);
  const auto runRecord = std::find_if(records.begin(), records.end(),
                                      [](const Json& record) { return record.value("type", "") == "run"; });
  if (runRecord == records.end())
    return failure("No run " + runId + " in the journal.", "dedar --journal lists the runs of " + directory + ".");
  const RetrySet retry = changesToRetry(records);

  std::map<std::string, DevicePtr> byHardwareId;
  for (const auto& device : manager.devices()) {
    if (auto hwid = device->hardwareId()) byHardwareId[*hwid] = device;
  }
  Json notFound = Json::array();
  Json notRetried = Json::array();
  for (const auto& record : retry.secrets) {
    Json entry = changeSummary(record);
    entry["reason"] = "a secret is not journaled; write it again with -w or --write-xlsx";
    notRetried.push_back(entry);
  }
  WriteScheme scheme;
  std::vector<DevicePtr> firmwareDevices;
  for (const auto& record : retry.changes) {
    const std::string hwid = record.value("hardware_id", "");
    const std::string operation = record.value("operation", "");
    auto device = byHardwareId.find(hwid);
    if (device == byHardwareId.end()) {
      Json entry = changeSummary(record);
      entry["reason"] = "no unit with this hardware id among the targets";
      notFound.push_back(entry);
      continue;
    }
    const std::string uid = device->second->getUid().value_or("");
    if (operation == "firmware") {
      if (std::find(firmwareDevices.begin(), firmwareDevices.end(), device->second) == firmwareDevices.end())
        firmwareDevices.push_back(device->second);
      continue;
    }
    const auto value = Value::fromJson(record.value("requested", Json(nullptr)));
    if (operation != "write" || !value || value->isNull()) {
      Json entry = changeSummary(record);
      entry["reason"] = operation == "reboot"         ? "a reboot is not repeated"
                        : operation == "unit_address" ? "unit addresses are renumbered with --write-xlsx"
                                                      : "no value was sent (it was refused)";
      notRetried.push_back(entry);
      continue;
    }
    auto& entry = scheme[uid];
    entry.device = device->second;
    entry.data[record.value("register", "")] = *value;
  }

  Json outcome = Json::object();
  outcome["status"] = "ok";
  outcome["retry_of"] = runId;
  Json data = Json::object();
  if (!scheme.empty()) {
    const WriteValidation validation = MultiReadWrite::validateWrite(scheme, manager);
    auto written = writeValidated(console, dedar, manager, validation, journal);
    if (!written) return failure("An error occured in MultiReadWrite.");
    makeOrdered(*written);
    data = resultToJson(*written);
  }
  if (!firmwareDevices.empty()) {
    const auto image = firmwareImageOf(*runRecord);
    auto checked = image ? checkFirmwareImage(*image) : std::variant<Firmware, std::string>(std::string(
                                                            "the run names no firmware image"));
    if (auto* problem = std::get_if<std::string>(&checked)) {
      for (const auto& device : firmwareDevices)
        notRetried.push_back(Json{{"uid", device->getUid().value_or("")}, {"operation", "firmware"}, {"reason", *problem}});
    } else {
      // Unit by unit: a broadcast would reach the units of the ring that got there already.
      const FirmwareRequest request{std::get<Firmware>(checked), true, false};
      Json firmware = firmwareFromCommandLine(&dedar, manager, targets, request, silent,
                                              [] { return interrupted.load(); }, &firmwareDevices);
      if (journal.run) journalFirmware(*journal.run, firmware["data"], manager.devices());
      for (auto& [uid, entry] : firmware["data"].items()) data[uid] = entry;
    }
  }
  // What was retried, and which of it is still not applied (read from this run's records).
  Json retried = Json::array();
  Json stillFailing = Json::array();
  if (journal.run) {
    JournalFilter own;
    own.run = journal.run->id();
    for (const auto& record : changesToRetry(readJournal(directory, own)).changes) stillFailing.push_back(changeSummary(record));
    for (const auto& record : readJournal(directory, own)) {
      if (record.value("type", "") == "change") retried.push_back(changeSummary(record));
    }
  }
  if (!stillFailing.empty()) {
    outcome["status"] = "fail";
    outcome["message"] = "Some changes are still not applied.";
  }
  outcome["data"] = std::move(data);
  outcome["retried"] = std::move(retried);
  outcome["still_failing"] = std::move(stillFailing);
  outcome["not_found"] = std::move(notFound);
  outcome["not_retried"] = std::move(notRetried);
  return outcome;
}

// Ends the journal's run as the result says; a run that ended by an exception keeps no
// end record, so that it shows as one that did not end cleanly.
class JournalEnd {
 public:
  explicit JournalEnd(RunJournal& journal) : journal_(journal) {}
  ~JournalEnd() {
    if (journal_.run && std::uncaught_exceptions() == 0) journal_.run->end(how_);
  }
  void aborted() { how_ = "aborted"; }
  // The run id and the snapshot, for the result of a run that got as far as changing
  // devices.
  void name(Json& result) const {
    if (!journal_.run || (journal_.run->counts().empty() && !journal_.snapshot)) return;
    result["run"] = journal_.run->id();
    result["snapshot"] = journal_.snapshot ? journal_.snapshot->toJson() : Json(nullptr);
  }

 private:
  RunJournal& journal_;
  std::string how_ = "finished";
};

// What the command line asks for, checked before any device is contacted.
struct Input {
  TargetMap targets;
  std::optional<FirmwareRequest> firmware;
  std::vector<std::string> mnemonics;  // -r
  OrderedMap<Value> writes;            // -w
};

// Reads the targets file and the read or write list; the exit status of a run that ends
// here, or nullopt.
std::optional<int> readInput(Console& console, const Options& options, Input& input) {
  const bool pretty = options.pretty;
  if (!options.targets) return usageError(console, "Input JSON error", "no targets file given (-t FILE)", pretty);
  try {
    const TargetMap given = readTargetsFile(*options.targets);
    input.targets = Helper::organizeInterfaces(given);
    console.info("Filtered out {} interfaces (duplicate entries)", given.size() - input.targets.size());
  } catch (const std::exception& error) {
    return inputError(console, "Input JSON error", error.what(), pretty);
  }
  if (options.firmware) {
    auto checked = checkFirmwareImage(*options.firmware);
    if (auto* problem = std::get_if<std::string>(&checked)) return returnResult(console, failure(*problem), pretty);
    input.firmware = FirmwareRequest{std::get<Firmware>(checked), options.noBroadcast, options.dryRun};
  }
  if (options.read) {
    input.mnemonics = parseReadInput(*options.read);
    if (auto unknown = readInputProblem(input.mnemonics))
      return inputError(console, "Could not parse input", *unknown, pretty);
  } else if (options.writeXlsx) {
    // Read and checked once the devices are known; here only whether there is a file.
    if (auto missing = workbookFileProblem(*options.writeXlsx)) return returnResult(console, failure(*missing), pretty);
  } else if (options.firmware || options.retry) {
    // Planned once the devices are known.
  } else {
    auto parsed = parseWriteValues(*options.write, std::cin,
                                   [](const std::string& warning) { std::fprintf(stderr, "%s\n", warning.c_str()); });
    if (auto* why = std::get_if<std::string>(&parsed)) return inputError(console, "Could not parse input", *why, pretty);
    input.writes = std::move(std::get<OrderedMap<Value>>(parsed));
  }
  if (input.writes.count("idaddr")) {
    if (auto problem = unitAddressTargetProblem(input.targets)) return returnResult(console, failure(*problem), pretty);
  }
  return std::nullopt;
}

// A run that changes devices is journaled from its start; without a journal it does not
// start. The failure that ends the run, or nullopt.
std::optional<Json> beginJournal(JournalRun& journalRun, RunJournal& journal, const Options& options,
                                 const std::vector<std::string>& arguments, const TargetMap& targets) {
  const bool changesDevices = options.write || options.retry || (options.writeXlsx && !options.dryRun) ||
                              (options.firmware && !options.dryRun);
  if (!changesDevices) return std::nullopt;
  JournalRunInfo info{"dedar", programVersion(), arguments, {}};
  for (const auto& [key, params] : targets) info.targets.push_back(key);
  try {
    journalRun.begin(info, options.retry.value_or(""));
  } catch (const JournalError& error) {
    return failure("The journal cannot be written; nothing was changed.", error.what());
  }
  journal.run = &journalRun;
  return std::nullopt;
}

// Scans the subnet targets, identifies every device behind the targets and lists what
// was left out. The failure that ends the run, or nullopt.
std::optional<Json> loadFleet(Console& console, const DEDAR& dedar, TargetMap& targets, DeviceManager& manager,
                              LoadLists& lists) {
  SubnetRules rules;
  rules.stopAtRefusedSubnet = true;
  auto wait = [&](const std::string& subnet, NetworkScanner& scanner) {
    console.info("Scanning (network) {}", subnet);
    showPercentage(*scanner.progress(), console.silent());
    return !scanner.progress()->isAborted() && !scanner.progress()->isError();
  };
  if (!expandSubnets(&dedar, targets, rules, wait)) return failure("An error occured while network scanning.");

  manager.startLoadInterfaces(targets);
  console.info("Identifying / scanning (databus) {} targets", targets.size());
  showPercentage(*manager.progress(), console.silent(), "Identifying");
  if (manager.progress()->isAborted() || manager.progress()->isError())
    return failure("An error occured during device identification.");

  const auto devices = manager.devices();
  const auto loadResult = manager.result().value_or(LoadResult{});
  lists = LoadLists{Json::array(), Json::array(), Json::array(), missingUnitsJson(manager)};
  for (const auto& [key, hwid] : loadResult.renumber) lists.renumber.push_back(key + "#" + hwid);
  console.info("Found {} devices", devices.size());
  lists.unreachable = unreachableTargets(dedar, targets, manager);
  // A unit target that never answered is unreachable, not a unit of unknown kind.
  for (const auto& [ip, unit] : manager.unknownDevices()) {
    const std::string uid = ip + "#" + std::to_string(unit);
    const auto isThisUnit = [&, ip = ip, unit = unit](const Json& entry) {
      const std::string key = entry["target"].get<std::string>();
      const auto hash = key.find('#');
      return hash != std::string::npos && key.substr(0, hash) == ip &&
             parseWholeText(key.substr(hash + 1)) == std::optional<int64_t>(unit);
    };
    const bool silent = std::any_of(lists.unreachable.begin(), lists.unreachable.end(), isThisUnit);
    if (!silent) lists.unknown.push_back(uid);
  }
  if (!lists.renumber.empty()) {
    Json result = failure("Some devices could not be identified or need to be renumbered.");
    lists.addTo(result);
    return result;
  }
  // A run that reached no device did nothing it was asked to: that is no success.
  if (devices.empty()) {
    Json result = failure(lists.unknown.empty()
                              ? "No device answered: every target is unreachable (see \"unreachable\")."
                              : "No device could be identified: the units that answered are of no known kind (see "
                                "\"unknown_devices\").");
    lists.addTo(result);
    return result;
  }
  return std::nullopt;
}

// The loaded fleet and what the run has of it.
struct Fleet {
  const DEDAR& dedar;
  DeviceManager& manager;
  const TargetMap& targets;
  const LoadLists& lists;
  RunJournal& journal;
};

// --write-xlsx
Json workbookMode(Console& console, const Fleet& fleet, const Options& options) {
  Json outcome = writeWorkbook(console, fleet.dedar, fleet.manager, fleet.targets, options, fleet.journal);
  if (outcome["status"] == "ok" || outcome.contains("data")) fleet.lists.addTo(outcome);
  return outcome;
}

// --firmware
Json firmwareMode(Console& console, const Fleet& fleet, const FirmwareRequest& firmware) {
  if (interrupted) return failure("The update was aborted.");
  Json outcome = firmwareFromCommandLine(&fleet.dedar, fleet.manager, fleet.targets, firmware, console.silent(),
                                         [] { return interrupted.load(); });
  if (fleet.journal.run) journalFirmware(*fleet.journal.run, outcome["data"], fleet.manager.devices());
  fleet.lists.addTo(outcome);
  return outcome;
}

// --retry
Json retryMode(Console& console, const Fleet& fleet, const std::string& runId) {
  Json outcome = retryRun(console, fleet.dedar, fleet.manager, fleet.targets, runId, fleet.journal, console.silent());
  fleet.lists.addTo(outcome);
  return outcome;
}

// -r
Json readMode(Console& console, const Fleet& fleet, const Options& options, const std::vector<std::string>& mnemonics) {
  console.info("Executing...");
  MultiReadWrite operation(&fleet.dedar, fleet.manager.devices());
  operation.startReadAll(mnemonics);
  showPercentage(*operation.progress(), console.silent(), "Reading");
  if (operation.progress()->isAborted() || operation.progress()->isError())
    return failure("An error occured in MultiReadWrite.");
  MultiResult data = operation.result();
  makeOrdered(data);
  if (options.xlsx && !XLSXFile(fleet.manager).exportFile(*options.xlsx, data))
    return failure("Could not write the workbook " + *options.xlsx + ".");
  return success(resultToJson(data), fleet.lists);
}

// -w: the same values for every device found.
Json writeMode(Console& console, const Fleet& fleet, const OrderedMap<Value>& writes) {
  // A value that did not convert for its register is refused as such, not as an empty cell.
  OrderedMap<Value> convertible;
  std::vector<std::pair<std::string, std::string>> unconverted;
  for (const auto& [mnemonic, value] : writes) {
    if (value.isNull()) {
      const Register& reg = *registerLookup(mnemonic);
      unconverted.emplace_back(mnemonic == "idaddr" ? "unitAddress" : reg.Name,
                               mnemonic == "idaddr" ? invalidNewUnitAddressReason() : invalidInputReason(reg));
    } else {
      convertible[mnemonic] = value;
    }
  }
  WriteScheme scheme;
  for (const auto& device : fleet.manager.devices())
    scheme[device->getUid().value_or("")] = SchemeEntry{device, convertible};
  WriteValidation validation = MultiReadWrite::validateWrite(scheme, fleet.manager);
  for (auto& [uid, checked] : validation)
    checked.not_writable.insert(checked.not_writable.begin(), unconverted.begin(), unconverted.end());
  if (writes.count("idaddr")) {
    if (auto problem = unitAddressConflict(validation)) return failure(*problem);
  }
  auto written = writeValidated(console, fleet.dedar, fleet.manager, validation, fleet.journal);
  if (!written) return failure("An error occured in MultiReadWrite.");
  return success(writeResult(writes, validation, *written), fleet.lists);
}

Json runMode(Console& console, const Fleet& fleet, const Options& options, const Input& input) {
  if (options.writeXlsx) return workbookMode(console, fleet, options);
  if (input.firmware) return firmwareMode(console, fleet, *input.firmware);
  if (options.retry) return retryMode(console, fleet, *options.retry);
  if (options.read) return readMode(console, fleet, options, input.mnemonics);
  return writeMode(console, fleet, input.writes);
}

int run(const std::vector<std::string>& arguments) {
  std::string problem;
  auto options = parseOptions(arguments, &problem);
  Console console(options && options->silent, options && options->debug);
  raiseOpenFileLimit();
  if (!options) return usageError(console, "Invalid arguments", problem, false);
  if (options->help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (options->version) {
    printVersion("dedar");
    return kExitOk;
  }
  const bool pretty = options->pretty;
  const InterruptHandler interruptHandler;
  // Everything given is checked before any device is contacted.
  if (auto usage = combinationProblem(*options)) return usageError(console, usage->message, usage->reason, pretty);
  if (options->journal) return printJournal(console, *options);
  Input input;
  if (auto ended = readInput(console, *options, input)) return *ended;

  DEDAR dedar;
  if (dedar.refusal()) return returnResult(console, failure(*dedar.refusal()), pretty);
  dedar.setCertificateTrust(
      std::make_shared<CommandLineCertificateTrust>(defaultPinFile(), options->trustNewCertificates));
  JournalRun journalRun(journalDirectory(dedar));
  RunJournal journal;
  if (auto refused = beginJournal(journalRun, journal, *options, arguments, input.targets))
    return returnResult(console, *refused, pretty);
  JournalEnd journalEnd(journal);
  auto finish = [&](Json result) {
    markIfAborted(result);
    journalEnd.name(result);
    if (result.value("aborted", false)) journalEnd.aborted();
    return returnResult(console, result, pretty);
  };

  DeviceManager manager(&dedar);
  LoadLists lists;
  if (auto failed = loadFleet(console, dedar, input.targets, manager, lists)) return finish(*failed);
  return finish(runMode(console, Fleet{dedar, manager, input.targets, lists, journal}, *options, input));
}

}  // namespace

int commandLine(const std::vector<std::string>& arguments) {
  try {
    return run(arguments);
  } catch (const std::exception& error) {
    // A script reading the result still gets one JSON document, and a failure status.
    const std::string reason = Helper::removeControlChars(error.what());
    std::fprintf(stderr, "dedar: internal error: %s\n", reason.c_str());
    const std::string json = dumpCompact(failure("Internal error", reason));
    std::fprintf(stdout, "%s\n", json.c_str());
    std::fflush(stdout);
    return kExitFail;
  }
}

}  // namespace dedar::cli
