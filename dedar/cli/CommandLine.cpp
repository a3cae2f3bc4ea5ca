#include "dedar/cli/CommandLine.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <thread>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/Helper.h"
#include "dedar/NetworkScanner.h"
#include "dedar/cli/Options.h"
#include "dedar/managers/MultiReadWrite.h"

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
    library->set_level(debug ? spdlog::level::debug : silent ? spdlog::level::off : spdlog::level::info);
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

}  // namespace

void showPercentage(ProgressManager& progress, bool silent) {
  auto console = spdlog::get("dedar");
  auto print = [&](int percentage) {
    if (!silent && console) console->info("{}%", percentage);
  };
  progress.waitForInit();
  print(0);
  int last = 0;
  while (progress.isRunning()) {
    if (auto status = progress.getStatus(); status && status->percentage > last + 10) {
      last = status->percentage;
      print(last);
    }
    std::this_thread::sleep_for(100ms);
  }
  print(100);
  progress.closeThreads();
}

int commandLine(const std::vector<std::string>& arguments) {
  auto options = parseOptions(arguments);
  Console console(options && options->silent, options && options->debug);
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
    std::ifstream in(*options->targets, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + *options->targets);
    const TargetMap given = parseTargets(std::string(std::istreambuf_iterator<char>(in), {}));
    targets = Helper::organizeInterfaces(given);
    console.info("Filtered out {} interfaces (duplicate entries)", given.size() - targets.size());
  } catch (const std::exception& error) {
    console.critical("Input JSON error");
    console.error(error.what());
    return 0;
  }

  if (options->read.has_value() == options->write.has_value()) {
    console.error("Invalid Read/Write input");
    return 0;
  }
  std::vector<std::string> mnemonics;
  OrderedMap<Value> writes;
  if (options->read) {
    mnemonics = parseReadInput(*options->read);
  } else if (auto parsed = parseWriteInput(*options->write)) {
    writes = std::move(*parsed);
  } else {
    console.error("Could not parse input");
    return 0;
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
  showPercentage(*manager.progress(), console.silent());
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

  console.info("Executing...");
  MultiReadWrite operation(&dedar, devices);
  if (options->read) {
    operation.startReadAll(mnemonics);
  } else {
    WriteModel model;
    for (const auto& device : devices) model[device->getUid().value_or("")] = writes;
    operation.startWriteAll(model);
  }
  showPercentage(*operation.progress(), console.silent());
  if (operation.progress()->isAborted() || operation.progress()->isError())
    return returnResult(console, failure("An error occured in MultiReadWrite."), options->pretty);
  MultiResult data = operation.result();
  makeOrdered(data);
  Json result = Json::object();
  result["status"] = "ok";
  result["data"] = resultToJson(data);
  result["unknown_devices"] = unknown;
  result["renumber_devices"] = renumber;
  return returnResult(console, result, options->pretty);
}

}  // namespace dedar::cli
