#include "dedar/exporter/Exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "dedar/Utf8.h"

namespace dedar::exporter {

std::string escapeLabelValue(std::string_view text, std::size_t maxBytes) {
  std::string clean = sanitizeUtf8(text);
  for (char& c : clean) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) c = ' ';
  }
  const auto first = clean.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  clean = clean.substr(first, clean.find_last_not_of(" \n") - first + 1);
  const std::string_view bounded = utf8Prefix(clean, maxBytes);
  std::string escaped;
  escaped.reserve(bounded.size() + 8);
  for (char c : bounded) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

namespace {

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Counter:
      return "counter";
    case MetricType::Summary:
      return "summary";
    default:
      return "untyped";
  }
}

// Help texts are ours, but the format still wants backslashes and line feeds escaped.
std::string escapeHelp(const std::string& help) {
  std::string escaped;
  for (char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

void Exposition::family(const std::string& name, const std::string& help, MetricType type) {
  if (families_.count(name)) return;
  auto& entry = families_[name];
  entry.help = help;
  entry.type = type;
}

void Exposition::sample(const std::string& name, const Labels& labels, double value, const std::string& suffix) {
  auto found = families_.find(name);
  if (found == families_.end()) throw std::logic_error("metric family not declared: " + name);
  std::string line = name + suffix;
  if (!labels.empty()) {
    line += '{';
    bool first = true;
    for (const auto& [label, raw] : labels) {
      if (!first) line += ',';
      first = false;
      line += label;
      line += "=\"";
      line += escapeLabelValue(raw);
      line += '"';
    }
    line += '}';
  }
  line += ' ';
  line += formatSampleValue(value);
  found->second.lines.push_back(std::move(line));
}

void Exposition::merge(const Exposition& other) {
  for (const auto& [name, theirs] : other.families_) {
    family(name, theirs.help, theirs.type);
    auto& ours = families_.at(name);
    ours.lines.insert(ours.lines.end(), theirs.lines.begin(), theirs.lines.end());
  }
}

std::string Exposition::text() const {
  std::string out;
  for (const auto& [name, entry] : families_) {
    if (entry.lines.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(entry.help), name, typeName(entry.type));
    for (const auto& line : entry.lines) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace dedar::exporter
