#include "app/table/TableData.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace tkmt {

namespace {

const QString NOT_AVAILABLE = "N/A";

// Recurses into nested lists and quotes strings, so the JSON list ["a", true, [3]] becomes ['a',
// 1, [3]]. Null and objects inside a list read "N/A".
std::string listElementText(const dedar::Json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  if (value.is_array()) {
    std::string text = "[";
    for (size_t n = 0; n < value.size(); ++n) {
      if (n > 0) text += ", ";
      text += listElementText(value[n]);
    }
    return text + "]";
  }
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return dedar::decimalToText(value.get<double>());
  return NOT_AVAILABLE.toStdString();
}

// The number after the first `marker` of a text, up to a second one.
std::optional<int64_t> numberAfter(const std::string& text, const std::string& marker) {
  auto start = text.find(marker);
  if (start == std::string::npos) return std::nullopt;
  start += marker.size();
  // With marker "_PL", "A_PL12_PL7" gives 12: the search resumes behind the first marker and stops
  // at the second. Without a second marker the whole rest of the text is parsed.
  const auto end = text.find(marker, start);
  return dedar::parseWholeText(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

QString statusImage(StatusState state) {
  switch (state) {
    case StatusState::Online:
      return "status_green.png";
    case StatusState::Offline:
      return "status_red.png";
    case StatusState::Warning:
      return "status_orange.png";
    case StatusState::NoIpapi:
      return "status_no_ipapi.png";
    case StatusState::NoWebapi:
      return "status_no_webapi.png";
  }
  // Reached only for a value outside the enumerators; the caller then gets an empty file name.
  return {};
}

void tableHeader(const std::vector<dedar::Register>& registers, QStringList& labels, QStringList& tooltips) {
  // Four fixed columns come first, so register n sits in column 4 + n. Both lists are replaced,
  // not extended, and stay equal in length.
  labels = QStringList{"", "Type", "IP", "Unit"};
  tooltips = QStringList{"Status", "Device type", "Network IP address", "Unit address"};
  for (const auto& reg : registers) {
    labels << QString::fromStdString(reg.Name);
    tooltips << QString::fromStdString(reg.Description);
  }
}

DeviceStatus deviceStatus(bool hasProtocol, bool answering, const std::vector<std::string>& protocols, bool portal,
                          const std::function<bool()>& latestFirmware) {
  if (!hasProtocol) return {StatusState::Offline, "Device offline"};
  if (!answering) return {StatusState::Offline, kNotAnswering};
  DeviceStatus status{StatusState::Online, "Device online"};
  if (!latestFirmware()) {
    status.state = StatusState::Warning;
    status.text += "\nA firmware update is available!";
  }
  auto has = [&](const char* name) { return std::find(protocols.begin(), protocols.end(), name) != protocols.end(); };
  if (!has("IPAPI")) {
    status.state = StatusState::NoIpapi;
    status.text +=
        "\nNo IPAPI connection. Some features such as firmware updating,"
        "\nwriting settings and reading databus information will not work.";
  } else if (!has("WEBAPI") && !portal) {
    status.state = StatusState::NoWebapi;
    status.text +=
        "\nNo WEBAPI connection. Some features such as reading/writing network,"
        "\ncommunication, SNMP and login settings will not work.";
  }
  return status;
}

QString kindText(const std::string& devType, bool ringMaster) {
  QString text = devType == "kelvo" ? QString("PDU") : QString::fromStdString(devType).toUpper();
  if (ringMaster) text += " (master)";
  return text;
}

QVariant cellValue(const dedar::Json& value) {
  // Booleans and whole numbers stay numeric in the variant; decimals, strings and lists become
  // text.
  if (value.is_boolean()) return qlonglong(value.get<bool>() ? 1 : 0);
  if (value.is_number_unsigned()) return qlonglong(value.get<uint64_t>());
  if (value.is_number_integer()) return qlonglong(value.get<int64_t>());
  if (value.is_number_float()) return QString::fromStdString(dedar::decimalToText(value.get<double>()));
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_array()) return QString::fromStdString(listElementText(value));
  return NOT_AVAILABLE;
}

QVariant cellValue(const dedar::Json* data, const std::string& mnemonic) {
  if (!data || !data->is_object()) return NOT_AVAILABLE;
  const auto found = data->find(mnemonic);
  if (found == data->end()) return NOT_AVAILABLE;
  return cellValue(*found);
}

TableRow makeRow(DeviceStatus status, const QString& kind, const std::string& ip, int64_t unit,
                 const dedar::Json* data, const std::vector<dedar::Register>& registers) {
  TableRow row;
  row.status = std::move(status);
  // Three cells precede the registers, against four header labels, because the status is held
  // apart from the cells: cell n belongs to header column n + 1.
  row.cells.reserve(static_cast<int>(3 + registers.size()));
  row.cells << kind << QString::fromStdString(ip) << qlonglong(unit);
  for (const auto& reg : registers) row.cells << cellValue(data, reg.Mnemonic);
  return row;
}

bool firmwareUpToDate(const std::optional<dedar::Value>& version, const std::optional<dedar::Value>& build,
                      bool portal, const PackagedFirmware& packaged) {
  // Portal devices and those with an unknown version, generation or build count as up to date.
  if (portal || !version) return true;
  const auto generation = dedar::Helper::firmwareToGeneration(*version);
  if (!generation) return true;
  if (!build || build->isNull()) return true;
  const int64_t current = *version->toWhole();  // a generation implies a whole number
  const auto found = packaged.find(*generation);
  if (found == packaged.end()) {
    spdlog::debug("Exception occured: no packaged {} firmware", *generation);
    return true;
  }
  const dedar::Firmware newest = dedar::Helper::latestFWVersion(found->second);
  // The version decides first; builds are compared only when both versions are equal.
  if (current < newest.version) return false;
  if (current > newest.version) return true;
  const auto buildText = build->toText().value_or("");
  const auto deviceBuild = numberAfter(buildText, "PL");
  // The two texts mark their build differently: "PL" in the device's, "_PL" in the packaged one's.
  // If either yields no number, the device counts as up to date.
  const auto packagedBuild = numberAfter(newest.extra, "_PL");
  if (!deviceBuild || !packagedBuild) {
    spdlog::debug("Exception occured: cannot compare build {} with packaged firmware {}", buildText, newest.extra);
    return true;
  }
  return *deviceBuild >= *packagedBuild;
}

}  // namespace tkmt
