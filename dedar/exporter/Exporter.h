#pragma once
// dedar-exporter's work without the HTTP server: the rings of the targets file, probes
// of one or all of them in the exposition format, the exporter's own metrics and the
// index page.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/exporter/RingReader.h"

namespace dedar::exporter {

class Exporter {
 public:
  // Below Prometheus's default scrape time-out of 10 s.
  static constexpr double MAX_PROBE_SECONDS = 9;

  // One ring per target key; throws std::invalid_argument for an empty map or a
  // wildcard key (the exporter probes known interfaces only).
  Exporter(const ConfigProvider* config, const TargetMap& targets, Clock& clock = Clock::system());
  // Stops every ring at once before waiting for any.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The probe's time-out for Prometheus's X-Prometheus-Scrape-Timeout-Seconds header
  // (empty when absent): a little under it, and never above MAX_PROBE_SECONDS.
  static double probeTimeout(const std::string& scrapeTimeoutHeader);

  // The exposition of one target's ring; nullopt when the target is not in the file
  // (by key, or by the IP of a key).
  std::optional<std::string> probe(const std::string& target, double timeoutSeconds);
  // The exporter's own metrics, and with all, every ring probed at once.
  std::string metrics(bool all, double timeoutSeconds);
  std::string indexPage() const;
  // Starts a read of every ring without waiting for it.
  void startAll();

  void connectionOpened() { ++openConnections_; }
  void connectionClosed() { --openConnections_; }
  size_t targetCount() const { return rings_.size(); }

 private:
  struct Stats {
    uint64_t probes = 0;
    uint64_t failed = 0;  // probes with at least one error
    double seconds = 0;
  };
  RingReader* find(const std::string& target) const;
  void addScrapeMetrics(Exposition& out, const RingReader& ring, const ProbeResult& result, double seconds,
                        bool labelled);
  void addOwnMetrics(Exposition& out) const;

  std::map<std::string, std::unique_ptr<RingReader>> rings_;  // by target key
  std::vector<std::string> order_;                            // target keys as in the file
  mutable std::mutex statsMutex_;
  std::map<std::string, Stats> stats_;
  std::atomic<int64_t> openConnections_{0};
};

}  // namespace dedar::exporter
