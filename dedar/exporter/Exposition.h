#pragma once
// Prometheus's text exposition format: metric families with their help and type, and
// samples whose label values come from devices (so they are cut and escaped here, once).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dedar/OrderedMap.h"

namespace dedar::exporter {

// Device texts (names, serial numbers) are short; anything longer is cut to this.
constexpr std::size_t MAX_LABEL_VALUE_BYTES = 128;

// A label value as the format needs it: valid UTF-8 of at most maxBytes, control
// characters other than the line feed as blanks, then backslash, quote and line feed
// escaped. Leading and trailing blanks (device padding) are dropped.
std::string escapeLabelValue(std::string_view text, std::size_t maxBytes = MAX_LABEL_VALUE_BYTES);

// A sample value: whole numbers exactly, others in their shortest form.
std::string formatSampleValue(double value);

using Labels = std::vector<std::pair<std::string, std::string>>;  // name, raw value

enum class MetricType { Gauge, Counter, Summary, Untyped };

class Exposition {
 public:
  // Declares a family (the first declaration holds); samples of one family are written
  // together under its HELP and TYPE lines, whatever the order they were added in.
  void family(const std::string& name, const std::string& help, MetricType type);
  // Adds a sample of a declared family; a suffix such as "_sum" goes on the family's name.
  void sample(const std::string& name, const Labels& labels, double value, const std::string& suffix = "");
  // Adds every family and sample of another exposition.
  void merge(const Exposition& other);
  std::string text() const;
  bool empty() const { return families_.empty(); }

 private:
  struct Family {
    std::string help;
    MetricType type = MetricType::Untyped;
    std::vector<std::string> lines;  // name, escaped labels and value
  };
  OrderedMap<Family> families_;
};

}  // namespace dedar::exporter
