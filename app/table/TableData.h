#pragma once
// The device table's contents without any widget: column headers, the status rule, the
// kind text and the cell values. The handler prepares a TableData on a worker thread;
// tests and the benchmark build one directly.
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Helper.h"
#include "dedar/Json.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace tkmt {

// Packaged firmware by generation ("classic", "hybrid").
using PackagedFirmware = std::map<std::string, std::vector<dedar::Firmware>>;

enum class StatusState { Online, Offline, Warning, NoIpapi, NoWebapi };

struct DeviceStatus {
  StatusState state = StatusState::Offline;
  QString text;
};

// One device's row: its status, then one value per further column (kind, IP, unit,
// registers). Whole numbers are qlonglong so the column sorts numerically; everything
// else is text.
struct TableRow {
  DeviceStatus status;
  QVariantList cells;
};

struct TableData {
  QStringList header;
  QStringList header_tooltips;
  int rows = 0;
  int cols = 0;
  std::vector<TableRow> data;
};

constexpr int STATUS_COLUMN = 0;
constexpr int IP_COLUMN = 2;
constexpr int UNIT_COLUMN = 3;

// The image of a status, among the images resources ("status_green.png", ...).
QString statusImage(StatusState state);

// Labels and tooltips: status, kind, IP, unit, then one column per register.
void tableHeader(const std::vector<dedar::Register>& registers, QStringList& labels, QStringList& tooltips);

// The status of a device whose last exchange went unanswered.
inline const char* const kNotAnswering = "Device not answering";

// The status rule. latestFirmware is asked only for a device that has a protocol (it
// reads from the device).
DeviceStatus deviceStatus(bool hasProtocol, bool answering, const std::vector<std::string>& protocols, bool portal,
                          const std::function<bool()>& latestFirmware);

// Upper-case kind, "PDU" for a Kelvo, " (master)" for a ring master.
QString kindText(const std::string& devType, bool ringMaster);

// A register's cell: the value of mnemonic in a device's read data (null when the device
// has no result), "N/A" when there is none.
QVariant cellValue(const dedar::Json* data, const std::string& mnemonic);
// A read value as the table shows it: whole numbers as numbers, lists as
// "[1, 'a', 2.5]", fractions in their shortest form that keeps ".0".
QVariant cellValue(const dedar::Json& value);

TableRow makeRow(DeviceStatus status, const QString& kind, const std::string& ip, int64_t unit,
                 const dedar::Json* data, const std::vector<dedar::Register>& registers);

// Whether a device runs the newest packaged firmware of its generation: false only for
// an older version, or for the same version with a smaller "PL" build number. A Portal,
// an unknown version or build, and builds that cannot be compared count as up to date.
bool firmwareUpToDate(const std::optional<dedar::Value>& version, const std::optional<dedar::Value>& build,
                      bool portal, const PackagedFirmware& packaged);

}  // namespace tkmt
