/*
 * Turns the command line into Options, splits the listen address, and loads the JSON settings
 * served through the ConfigProvider interface. Bad input surfaces as std::invalid_argument with a
 * text meant for the user. FileConfig reads its file in the constructor and afterwards hands out
 * copies under a lock, so later edits of the file have no effect on a running exporter.
 */
#include "dedar/exporter/Options.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "dedar/DEDAR.h"

namespace dedar::exporter {

namespace {

constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1024 * 1024;

}  // namespace

std::string usage() {
  return std::string("usage: dedar-exporter --targets FILE [--listen ADDRESS:PORT] [--config FILE] [--all] [--debug]\n"
                     "       dedar-exporter -h|--help|--version\n"
                     "Serves the power readings of the rings in the targets file to Prometheus:\n"
                     "  /probe?target=IP  every unit of the ring behind that interface\n"
                     "  /metrics          the exporter's own metrics (with --all, every ring too)\n"
                     "  /                 the targets, with links\n"
                     "Listens on ") +
         DEFAULT_LISTEN + " unless --listen says otherwise.\n";
}

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  // Moves n on to the value, so the loop does not take it for an option. The value is not
  // examined: "--targets --all" sets targets to "--all".
  auto value = [&](size_t& n) -> const std::string& {
    if (n + 1 >= arguments.size()) throw std::invalid_argument("option '" + arguments[n] + "' needs a value");
    return arguments[++n];
  };
  for (size_t n = 0; n < arguments.size(); ++n) {
    const std::string& argument = arguments[n];
    if (argument == "--targets") {
      options.targets = value(n);
    } else if (argument == "--listen") {
      options.listen = value(n);
    } else if (argument == "--config") {
      options.config = value(n);
    } else if (argument == "--all") {
      options.all = true;
    } else if (argument == "--debug") {
      options.debug = true;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else {
      throw std::invalid_argument("unknown option '" + argument + "'");
    }
  }
  // Help and version need no targets, but they do not end the parsing: an unknown option beside
  // them still throws.
  if (!options.help && !options.version && options.targets.empty())
    throw std::invalid_argument("--targets FILE is required");
  // Called for its check alone, so that a bad address is reported with the other usage errors; the
  // result is dropped.
  parseListenAddress(options.listen);
  return options;
}

ListenAddress parseListenAddress(const std::string& text) {
  // The last colon separates the port, as IPv6 addresses contain colons too: "[::1]:9853" splits
  // at index 5 into "[::1]" and "9853".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument("--listen wants ADDRESS:PORT (such as " + std::string(DEFAULT_LISTEN) + "), not " +
                                text);
  ListenAddress address;
  address.host = text.substr(0, colon);
  // The host is not empty here, since a colon at index 0 was refused. A lone "[" fails the test
  // for the closing bracket, so at least two characters are left to cut.
  if (address.host.front() == '[') {
    if (address.host.back() != ']') throw std::invalid_argument("--listen: an IPv6 address goes in brackets: " + text);
    address.host = address.host.substr(1, address.host.size() - 2);
  } else if (address.host.find(':') != std::string::npos) {
    throw std::invalid_argument("--listen: write an IPv6 address in brackets, as [::1]:9853");
  }
  const std::string port = text.substr(colon + 1);
  // The order matters: at most five characters, all digits, means std::stoi sees no more than
  // 99999 and cannot throw. "70000" gets that far and fails the range check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535)
    throw std::invalid_argument("--listen: the port must be a number from 1 to 65535, not " + port);
  address.port = std::stoi(port);
  return address;
}

FileConfig::FileConfig(const std::string& path) : config_(defaultConfig()) {
  if (path.empty()) return;
  // The command line's rules, except that a file that does not parse stops the exporter
  // rather than leaving it on the defaults.
  if (auto refusal = configFileRefusal(path)) throw std::invalid_argument(*refusal);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the configuration file " + path + ": " + std::strerror(errno));
  // One byte more than the limit is asked for: a file of exactly 1048576 bytes passes, while a
  // longer one fills the extra byte and is refused without being read to its end.
  std::string text(MAX_CONFIG_FILE_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early and sets the stream's fail state, so
  // gcount, not the stream, tells how much arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > MAX_CONFIG_FILE_BYTES)
    throw std::invalid_argument("the configuration file " + path + " is too big for one");
  Json loaded;
  try {
    loaded = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // Only the position: the message would quote the file, which may hold a key.
    throw std::invalid_argument("the configuration file " + path + " is not valid JSON (at byte " +
                                std::to_string(error.byte) + ")");
  }
  // A file can be valid JSON and still be a list, a number or null, none of which can be laid over
  // the defaults.
  if (!loaded.is_object())
    throw std::invalid_argument("the configuration file " + path + " must hold a JSON object of settings");
  config_ = withDefaults(std::move(loaded));
}

std::optional<Json> FileConfig::getConfig(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = config_.find(key);
  if (found == config_.end()) return std::nullopt;
  return *found;
}

Json FileConfig::getConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// Returning false tells the caller that nothing was stored.
bool FileConfig::writeConfig(const Json&) { return false; }

}  // namespace dedar::exporter
