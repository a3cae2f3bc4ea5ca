#include "dedar/exporter/Exporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "dedar/TargetsFile.h"
#include "dedar/Utf8.h"

namespace dedar::exporter {

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadlineAfter(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string urlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ipOf(const std::string& key) { return key.substr(0, key.find('#')); }

}  // namespace

Exporter::Exporter(const ConfigProvider* config, const TargetMap& targets, Clock& clock) {
  if (targets.empty()) throw std::invalid_argument("the targets file lists no targets");
  for (const auto& [key, params] : targets) {
    if (isSubnetTarget(key) || key.find('*') != std::string::npos)
      throw std::invalid_argument("the target " + key +
                                  " is a wildcard; list the address of each interface to probe instead");
    order_.push_back(key);
    rings_[key] = std::make_unique<RingReader>(config, key, params, clock);
    stats_[key];
  }
}

double Exporter::probeTimeout(const std::string& header) {
  double scrapeTimeout = 10;
  try {
    if (!header.empty()) scrapeTimeout = std::stod(header);
  } catch (const std::exception&) {
  }
  if (!(scrapeTimeout > 0)) scrapeTimeout = 10;
  // Half a second to send the answer, or a fifth of a very short time-out.
  return std::min(MAX_PROBE_SECONDS, std::max(scrapeTimeout - 0.5, scrapeTimeout * 0.8));
}

RingReader* Exporter::find(const std::string& target) const {
  if (auto found = rings_.find(target); found != rings_.end()) return found->second.get();
  for (const auto& key : order_) {
    if (ipOf(key) == target) return rings_.at(key).get();
  }
  return nullptr;
}

void Exporter::addScrapeMetrics(Exposition& out, const RingReader& ring, const ProbeResult& result, double seconds,
                                bool labelled) {
  out.family("tkmt_scrape_duration_seconds", "How long the probe of the ring took.", MetricType::Gauge);
  out.family("tkmt_scrape_errors", "Units that did not answer the probe, and 1 when the ring did not.",
             MetricType::Gauge);
  const Labels labels = labelled ? Labels{{"target", ring.target()}} : Labels{};
  out.sample("tkmt_scrape_duration_seconds", labels, seconds);
  out.sample("tkmt_scrape_errors", labels, static_cast<double>(result.errors));
  std::lock_guard<std::mutex> lock(statsMutex_);
  auto& stats = stats_[ring.target()];
  ++stats.probes;
  if (result.errors > 0) ++stats.failed;
  stats.seconds += seconds;
}

std::optional<std::string> Exporter::probe(const std::string& target, double timeoutSeconds) {
  RingReader* ring = find(target);
  if (!ring) return std::nullopt;
  const auto start = SteadyClock::now();
  ProbeResult result = ring->probe(deadlineAfter(timeoutSeconds));
  addScrapeMetrics(result.metrics, *ring, result, secondsSince(start), false);
  return result.metrics.text();
}

std::string Exporter::metrics(bool all, double timeoutSeconds) {
  Exposition out;
  if (all) {
    const auto start = SteadyClock::now();
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::vector<std::pair<RingReader*, RingReader::ReadPtr>> reads;
    for (const auto& key : order_) reads.emplace_back(rings_.at(key).get(), rings_.at(key)->begin());
    for (const auto& [ring, read] : reads) {
      ProbeResult result = ring->finish(read, deadline);
      addScrapeMetrics(result.metrics, *ring, result, secondsSince(start), true);
      out.merge(result.metrics);
    }
  }
  addOwnMetrics(out);
  return out.text();
}

void Exporter::addOwnMetrics(Exposition& out) const {
  out.family("tkmt_exporter_targets", "Targets in the targets file.", MetricType::Gauge);
  out.family("tkmt_exporter_open_connections", "HTTP connections open to the exporter.", MetricType::Gauge);
  out.family("tkmt_exporter_probes_total", "Probes of a target.", MetricType::Counter);
  out.family("tkmt_exporter_probe_errors_total", "Probes of a target in which a unit or the ring did not answer.",
             MetricType::Counter);
  out.family("tkmt_exporter_probe_duration_seconds", "Time spent probing a target.", MetricType::Summary);
  out.sample("tkmt_exporter_targets", {}, static_cast<double>(rings_.size()));
  out.sample("tkmt_exporter_open_connections", {}, static_cast<double>(openConnections_.load()));
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (const auto& key : order_) {
    const auto& stats = stats_.at(key);
    const Labels labels = {{"target", key}};
    out.sample("tkmt_exporter_probes_total", labels, static_cast<double>(stats.probes));
    out.sample("tkmt_exporter_probe_errors_total", labels, static_cast<double>(stats.failed));
    out.sample("tkmt_exporter_probe_duration_seconds", labels, stats.seconds, "_sum");
    out.sample("tkmt_exporter_probe_duration_seconds", labels, static_cast<double>(stats.probes), "_count");
  }
}

Exporter::~Exporter() {
  for (const auto& [key, ring] : rings_) ring->stop();
}

void Exporter::startAll() {
  for (const auto& key : order_) rings_.at(key)->begin();
}

std::string Exporter::indexPage() const {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>dedar-exporter</title></head><body>\n"
      "<h1>dedar-exporter</h1>\n<p><a href=\"/metrics\">The exporter's own metrics</a></p>\n"
      "<h2>Targets</h2>\n<ul>\n";
  for (const auto& key : order_) {
    page += fmt::format("<li><a href=\"/probe?target={}\">{}</a></li>\n", escapeHtml(urlEncoded(key)),
                        escapeHtml(key));
  }
  page += "</ul>\n</body></html>\n";
  return page;
}

}  // namespace dedar::exporter
