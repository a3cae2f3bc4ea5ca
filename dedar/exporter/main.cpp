// dedar-exporter: the power readings of every ring in the targets file, for Prometheus.
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "dedar/Helper.h"
#include "dedar/LogLevel.h"
#include "dedar/Program.h"
#include "dedar/TargetsFile.h"
#include "dedar/exporter/Exporter.h"
#include "dedar/exporter/HttpServer.h"
#include "dedar/exporter/Log.h"
#include "dedar/exporter/Options.h"

namespace {

int fail(const std::string& message) {
  std::cerr << "dedar-exporter: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dedar::exporter;
  Options options;
  try {
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    dedar::printUsageError("dedar-exporter", error.what());
    return 2;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  if (options.version) {
    dedar::printVersion("dedar-exporter");
    return 0;
  }

  // Log records go to standard error (the journal under systemd), one per line. The
  // library's own records would repeat on every scrape of a failing unit: only --debug
  // shows them.
  auto library = std::make_shared<spdlog::logger>("dedar", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  library->set_pattern("%l: %v");
  library->set_level(options.debug ? dedar::debugLogLevel() : spdlog::level::off);
  spdlog::set_default_logger(library);
  if (options.debug) exporterLog()->set_level(spdlog::level::debug);

  // Block the stop signals before any thread starts; one thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<FileConfig> config;
  dedar::TargetMap targets;
  try {
    config = std::make_unique<FileConfig>(options.config);
  } catch (const std::invalid_argument& error) {
    return fail(error.what());
  }
  try {
    targets = dedar::Helper::organizeInterfaces(dedar::readTargetsFile(options.targets));
  } catch (const std::invalid_argument& error) {
    return fail("the targets file " + options.targets + ": " + error.what());
  }

  try {
    auto exporter = std::make_unique<Exporter>(config.get(), targets);
    auto server = std::make_unique<HttpServer>(*exporter, options.all);
    server->bind(parseListenAddress(options.listen));
    std::atomic<bool> finished{false};
    HttpServer* serving = server.get();
    std::thread stopper([serving, &finished, signals] {
      int received = 0;
      sigwait(&signals, &received);
      if (finished) return;
      exporterLog()->info("Stopping");
      serving->stop();
      // A second signal does not wait for the rings' reads to end.
      sigwait(&signals, &received);
      if (finished) return;
      exporterLog()->warn("Stopping at once");
      _exit(128 + received);
    });
    exporterLog()->info("Listening on {} for {} targets", options.listen, exporter->targetCount());
    // Identify every ring now: the first identification waits for the ring scan's quiet period.
    exporter->startAll();
    server->serve();  // its workers have ended when it returns
    exporter.reset();  // aborts the rings' identifications
    // Wake the stopper, which waits for a first or second signal.
    finished = true;
    kill(getpid(), SIGTERM);
    stopper.join();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
