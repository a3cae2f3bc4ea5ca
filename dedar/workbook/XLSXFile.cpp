#include "dedar/workbook/XLSXFile.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XlsxReader.h"

namespace dedar {

namespace {

const char* const kNotValid = "File is not a valid XLSX format";
const char* const kMnemonicsSection = "There is an error in the mnemonics section of the XLSX file";
constexpr uint32_t kFill = 0xFFC7CE;

uint32_t channelsOf(const Register* reg) { return reg ? reg->channelCount() : 1; }

std::string valueText(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) {
    if (auto text = Value::fromJson(value)->toText()) return *text;
  }
  return value.dump();
}

class SheetWriter {
 public:
  explicit SheetWriter(const std::string& path) : workbook_(workbook_new(path.c_str())) {
    if (!workbook_) return;
    sheet_ = workbook_add_worksheet(workbook_, "Sheet");
    fill_ = workbook_add_format(workbook_);
    format_set_pattern(fill_, LXW_PATTERN_SOLID);
    format_set_fg_color(fill_, kFill);
    format_set_bg_color(fill_, kFill);
  }
  ~SheetWriter() {
    if (workbook_) workbook_close(workbook_);
  }
  SheetWriter(const SheetWriter&) = delete;
  SheetWriter& operator=(const SheetWriter&) = delete;

  bool ready() const { return workbook_ && sheet_ && fill_; }

  // Rows and columns from 0; an empty text writes only the fill, if any.
  void put(uint32_t row, uint32_t column, const std::string& text, bool filled) {
    if (column > LXW_COL_MAX - 1 || row > LXW_ROW_MAX - 1) {
      failed_ = true;
      return;
    }
    lxw_format* format = filled ? fill_ : nullptr;
    const auto row_ = static_cast<lxw_row_t>(row);
    const auto column_ = static_cast<lxw_col_t>(column);
    lxw_error result = LXW_NO_ERROR;
    if (!text.empty()) {
      result = worksheet_write_string(sheet_, row_, column_, text.c_str(), format);
      if (widths_.size() <= column) widths_.resize(column + 1, 0);
      widths_[column] = std::max(widths_[column], characterCount(text));
    } else if (format) {
      result = worksheet_write_blank(sheet_, row_, column_, format);
    }
    if (result != LXW_NO_ERROR) failed_ = true;
  }

  // Sets the column widths and saves; false when anything could not be written.
  bool save(const std::string& path) {
    for (size_t column = 0; column < widths_.size(); ++column) {
      if (widths_[column] > 0) {
        worksheet_set_column(sheet_, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                             static_cast<double>(widths_[column]), nullptr);
      }
    }
    const lxw_error result = workbook_close(workbook_);
    workbook_ = nullptr;
    if (result != LXW_NO_ERROR) spdlog::error("Workbook {} could not be saved: {}", path, lxw_strerror(result));
    return !failed_ && result == LXW_NO_ERROR;
  }

 private:
  lxw_workbook* workbook_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* fill_ = nullptr;
  std::vector<size_t> widths_;
  bool failed_ = false;
};

// "c" followed by digits: a channel header; its number, or nullopt.
std::optional<uint64_t> channelHeader(const std::string& text) {
  if (text.size() < 2 || text[0] != 'c' || text.size() > 12) return std::nullopt;
  uint64_t number = 0;
  for (size_t n = 1; n < text.size(); ++n) {
    if (text[n] < '0' || text[n] > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(text[n] - '0');
  }
  return number;
}

// Where a register's values sit in a device row.
struct RegisterColumns {
  const Register* reg = nullptr;
  uint32_t column = 0;                                  // the mnemonic's column
  std::vector<std::pair<uint32_t, uint32_t>> channels;  // (channel number, column)
};

struct ImportError {
  std::string message;
};

// Drops trailing rows by an empty column A (sparing the first such row, the names row)
// and trailing columns by an empty row 1. A value in such a column belongs to no
// register: refused rather than dropped.
void trimSheet(XlsxSheet& sheet) {
  std::vector<bool> marked(sheet.maxRow() + 1, false);
  bool spared = false;
  for (uint32_t row = 1; row <= sheet.maxRow(); ++row) {
    if (!sheet.cell(row, 1).empty()) continue;
    if (spared) {
      marked[row] = true;
    } else {
      spared = true;
    }
  }
  uint32_t rows = sheet.maxRow();
  while (rows > 0 && marked[rows]) --rows;
  uint32_t columns = sheet.maxColumn();
  while (columns > 0 && sheet.cell(1, columns).empty()) --columns;
  for (const auto& entry : sheet.cells()) {
    if (entry.row <= rows && entry.column > columns) {
      const std::string message = "Cell " + columnName(entry.column) + std::to_string(entry.row) +
                                  " holds a value under an empty header, after the last register. Delete the value "
                                  "or give its column a register, then import the workbook again.";
      spdlog::error(message);
      throw ImportError{message};
    }
  }
  sheet.truncate(rows, columns);
}

// A formula whose result was never stored has no value to write.
void refuseUncalculatedFormulas(const XlsxSheet& sheet) {
  for (const auto& entry : sheet.cells()) {
    if (entry.cell.kind != XlsxCell::Kind::Formula) continue;
    const std::string message =
        "Cell " + columnName(entry.column) + std::to_string(entry.row) +
        " holds a formula without a stored result. Open the workbook in a spreadsheet program and save it there "
        "(which stores the results), or type the values in, then import the workbook again.";
    spdlog::error(message);
    throw ImportError{message};
  }
}

// A cell's text in a message: outside text, so cut short (a cell may hold megabytes).
std::string shown(const std::string& text) {
  constexpr size_t kLongest = 64;
  if (text.size() <= kLongest) return sanitizeUtf8(text);
  return sanitizeUtf8(utf8Prefix(text, kLongest)) + "\u2026";
}

ImportError mnemonicsSectionError(const std::string& detail) {
  spdlog::error("{}: {}", kMnemonicsSection, detail);
  return {kMnemonicsSection};
}

// Row 1: the registers, each checked against its name in row 2.
std::vector<const Register*> collect_mnemonics(const XlsxSheet& sheet) {
  std::vector<const Register*> registers;
  std::vector<std::string> names;
  std::map<std::string, uint32_t> columnOf;
  for (uint32_t column = 2; column <= sheet.maxColumn(); ++column) {
    const XlsxCell& cell = sheet.cell(1, column);
    if (cell.empty()) {
      const std::string message = fmt::format(
          "One or more register values at row {} in XLSX file are empty, remove or fix", column - 1);
      spdlog::error(message);
      throw ImportError{message};
    }
    const std::string text = cell.asText();
    if (const Register* reg = registerLookup(text)) {
      if (sheet.cell(2, column).asText() != register_name_comparison(text).value_or("")) {
        const std::string message = "Mnemonic and register name do not belong to the same register";
        spdlog::error(message);
        throw ImportError{message};
      }
      // Which of two columns would be written is not for the import to guess.
      if (auto [first, added] = columnOf.emplace(reg->Mnemonic, column); !added) {
        const std::string message = "Register " + reg->Mnemonic + " has two columns (" + columnName(first->second) +
                                    " and " + columnName(column) +
                                    "). Keep one column per register and import the workbook again.";
        spdlog::error(message);
        throw ImportError{message};
      }
      registers.push_back(reg);
      names.push_back(text);
    } else if (!channelHeader(text)) {
      throw mnemonicsSectionError(fmt::format("column {} holds \"{}\", neither a mnemonic nor a channel",
                                              columnName(column), shown(text)));
    }
  }
  if (registers.empty()) {
    const std::string message = "There are no valid mnemonics found in the XLSX file, check mnemonics with TKDM";
    spdlog::error(message);
    throw ImportError{message};
  }
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back("'" + name + "'");
  spdlog::info("Mnemonics found: [{}]", fmt::join(quoted, ", "));
  return registers;
}

// The columns of every register of row 1; a channel header that belongs to no register
// (out of range, repeated, or after a one-channel register) is refused.
std::vector<RegisterColumns> layoutOf(const XlsxSheet& sheet, const std::vector<const Register*>& registers) {
  std::vector<RegisterColumns> layout;
  uint32_t column = 2;
  for (const Register* reg : registers) {
    if (column <= sheet.maxColumn() && !registerLookup(sheet.cell(1, column).asText())) {
      throw mnemonicsSectionError(fmt::format("channel header \"{}\" in column {} belongs to no register",
                                              shown(sheet.cell(1, column).asText()), columnName(column)));
    }
    RegisterColumns entry{reg, column, {}};
    const uint32_t count = channelsOf(reg);
    if (count > 1) {
      std::set<uint64_t> seen;
      for (uint32_t next = column + 1; next <= column + count && next <= sheet.maxColumn(); ++next) {
        const std::string header = sheet.cell(1, next).asText();
        const auto number = channelHeader(header);
        if (!number) break;
        if (*number < 1 || *number > count || !seen.insert(*number).second) {
          throw mnemonicsSectionError(fmt::format("channel header \"{}\" in column {} does not fit {} ({} channels)",
                                                  header, columnName(next), reg->Mnemonic, count));
        }
        entry.channels.emplace_back(static_cast<uint32_t>(*number), next);
      }
    }
    column += 1 + static_cast<uint32_t>(entry.channels.size());
    layout.push_back(std::move(entry));
  }
  if (column <= sheet.maxColumn()) {
    throw mnemonicsSectionError(fmt::format("channel header \"{}\" in column {} belongs to no register",
                                            shown(sheet.cell(1, column).asText()), columnName(column)));
  }
  return layout;
}

bool isTextRegister(const Register& reg) {
  return reg.Type == RegisterType::ASCII || reg.Type == RegisterType::IPV4 || reg.Type == RegisterType::IPV6 ||
         reg.Mnemonic == "idmaca";
}

constexpr size_t kLongestText = 256;

ImportError badValue(const Register& reg, const std::string& text) {
  // A key typed into the wrong column is still a key: neither logged nor shown.
  const std::string content = isSecretRegister(reg.Mnemonic) ? "***" : shown(text);
  spdlog::error("Bad value: {} {}", reg.Name, content);
  return {"Bad value: " + reg.Name + " " + content};
}

// A cell as the register's type. Text registers read an empty cell as "None"; number
// registers read an empty cell or "None" as no value (not written), which is what the
// export puts in for a register that could not be read.
Value convertCell(const Register& reg, const XlsxCell& cell) {
  if (isTextRegister(reg)) {
    // No register holds more than 64 bytes; copying a far longer text into every row
    // that shows it would let a small file take gigabytes.
    if (cell.text().size() > kLongestText) throw badValue(reg, cell.text());
    return Value(cell.empty() ? std::string("None") : cell.asText());
  }
  const std::string text = cell.empty() ? "None" : cell.asText();
  if (cell.empty() || (cell.kind == XlsxCell::Kind::Text && asciiLower(text) == "none")) return Value();
  std::optional<Value> converted;
  if (cell.kind == XlsxCell::Kind::Text) {
    if (reg.Type == RegisterType::FD) {
      if (auto number = parseDecimalText(text)) converted = Value(*number);
    } else if (auto number = parseWholeText(text)) {
      converted = Value(*number);
    }
  } else if (std::isfinite(cell.number)) {
    if (reg.Type == RegisterType::FD) {
      converted = Value(cell.number);
    } else if (std::fabs(cell.number) < 9.2e18) {
      converted = Value(static_cast<int64_t>(std::trunc(cell.number)));
    }
  }
  if (!converted) throw badValue(reg, text);
  return *converted;
}

// "ip#unit" with an IPv4 or IPv6 address and a whole unit number.
std::optional<std::pair<std::string, uint16_t>> parseDeviceKey(const std::string& key) {
  const size_t hash = key.find('#');
  if (hash == std::string::npos || key.find('#', hash + 1) != std::string::npos) return std::nullopt;
  const std::string ip = key.substr(0, hash);
  const std::string unit = key.substr(hash + 1);
  unsigned char address[16];
  if (inet_pton(AF_INET, ip.c_str(), address) != 1 && inet_pton(AF_INET6, ip.c_str(), address) != 1) {
    return std::nullopt;
  }
  if (unit.empty() || unit.size() > 5 || unit.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long number = std::stoul(unit);
  if (number > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return std::make_pair(ip, static_cast<uint16_t>(number));
}

// A cell that leaves its channel as the device has it: empty, or "None" in any case.
bool keepsChannel(const Value& value) {
  return value.isNull() || (value.isText() && (value.text().empty() || asciiLower(value.text()) == "none"));
}

// A register with channels: the cells of the present channel columns over a list of
// all channels. Channels whose columns were deleted, or whose cells are empty or
// "None", keep the device's present values.
Value channelValue(const RegisterColumns& entry, const XlsxSheet& sheet, uint32_t row, const DevicePtr& device) {
  if (entry.channels.empty()) return Value(Value::List{});
  const size_t count = channelsOf(entry.reg);
  Value::List list(count);
  std::vector<std::pair<uint32_t, Value>> given;
  for (const auto& [number, column] : entry.channels) {
    given.emplace_back(number, convertCell(*entry.reg, sheet.cell(row, column)));
  }
  // Nothing given: nothing to write (the validation says "input empty").
  if (std::all_of(given.begin(), given.end(), [](const auto& cell) { return keepsChannel(cell.second); }))
    return Value(std::move(list));
  const bool keeps = entry.channels.size() < count ||
                     std::any_of(given.begin(), given.end(), [](const auto& cell) { return keepsChannel(cell.second); });
  if (keeps) {
    std::optional<Value> present = device ? device->readValue(entry.reg->Mnemonic) : std::nullopt;
    if (present && present->isList()) {
      list = present->list();
      list.resize(count);
    } else {
      spdlog::warn("Mnemonic could not be read on current device");
    }
  }
  for (auto& [number, value] : given) {
    if (!keepsChannel(value)) list[number - 1] = std::move(value);
  }
  return Value(std::move(list));
}

WriteScheme importRows(const XlsxSheet& sheet, const std::vector<RegisterColumns>& layout,
                       const DeviceManager& manager) {
  WriteScheme scheme;
  std::map<std::pair<std::string, uint16_t>, uint32_t> rowOf;
  for (uint32_t row = 3; row <= sheet.maxRow(); ++row) {
    const XlsxCell& keyCell = sheet.cell(row, 1);
    const std::string key = keyCell.empty() ? "None" : keyCell.asText();
    const auto address = parseDeviceKey(key);
    if (!address) {
      spdlog::error("Error in device listing: {}", shown(key));
      throw ImportError{"Error in device listing: " + shown(key)};
    }
    if (auto [first, added] = rowOf.emplace(*address, row); !added) {
      const std::string message = "Device " + key + " has two rows (" + std::to_string(first->second) + " and " +
                                  std::to_string(row) + "). Keep one row per device and import the workbook again.";
      spdlog::error(message);
      throw ImportError{message};
    }
    SchemeEntry entry;
    entry.device = manager.getDevice(address->first, address->second);
    for (const auto& columns : layout) {
      if (columns.column > sheet.maxColumn()) {
        const std::string message = "Extra row in register is expected, but it doesn't seem to exist";
        spdlog::error(message);
        throw ImportError{message};
      }
      entry.data[columns.reg->Mnemonic] = channelsOf(columns.reg) > 1
                                              ? channelValue(columns, sheet, row, entry.device)
                                              : convertCell(*columns.reg, sheet.cell(row, columns.column));
    }
    scheme[key] = std::move(entry);
  }
  return scheme;
}

}  // namespace

void makeOrdered(WriteScheme& scheme) {
  std::vector<std::string> uids;
  for (const auto& [uid, entry] : scheme) uids.push_back(uid);
  WriteScheme ordered;
  for (const auto& uid : Helper::uidOrder(uids)) {
    SchemeEntry& entry = scheme.at(uid);
    std::vector<std::string> mnemonics;
    for (const auto& [mnemonic, value] : entry.data) mnemonics.push_back(mnemonic);
    SchemeEntry sorted{entry.device, {}};
    for (const auto& mnemonic : Helper::sortMnemonics(mnemonics)) sorted.data[mnemonic] = entry.data.at(mnemonic);
    ordered[uid] = std::move(sorted);
  }
  scheme = std::move(ordered);
}

bool XLSXFile::exportFile(const std::string& path, const MultiResult& data, const std::string& note,
                          bool privateFile) const {
  if (data.empty()) return false;
  const Json& registers = data.begin()->second.data;
  const bool secret = privateFile || (registers.is_object() && std::any_of(registers.items().begin(), registers.items().end(),
                                                           [](const auto& item) { return isSecretRegister(item.key()); }));
  // A key, password or community in the file: only its owner may read it, from the
  // moment it exists (the writer truncates the file and keeps its mode).
  // Written beside it and renamed when complete: a workbook that fails half-way leaves
  // no partial file, and an earlier one stays as it was.
  const std::string temporary = path + ".tmp";
  struct Leftover {
    const std::string& path;
    bool keep = false;
    ~Leftover() {
      if (!keep) std::remove(path.c_str());
    }
  } leftover{temporary};
  if (secret && !Helper::createPrivateFile(temporary)) {
    spdlog::error("Workbook {} could not be created for its owner alone", path);
    return false;
  }
  auto writer = std::make_unique<SheetWriter>(temporary);
  if (!writer->ready()) {
    spdlog::error("Workbook {} could not be created", path);
    return false;
  }
  writer->put(0, 0, "DO NOT EDIT RED CELLS", false);
  if (!note.empty()) writer->put(1, 0, note, false);

  struct Header {
    std::string mnemonic;
    uint32_t channels;
  };
  std::vector<Header> headers;
  uint32_t column = 1;
  const Json& first = data.begin()->second.data;
  for (auto item = first.begin(); first.is_object() && item != first.end(); ++item) {
    const Register* reg = registerLookup(item.key());
    headers.push_back({item.key(), channelsOf(reg)});
    writer->put(0, column, item.key(), true);
    writer->put(1, column, reg ? reg->Name : "", true);
    ++column;
    for (uint32_t channel = 1; headers.back().channels > 1 && channel <= headers.back().channels; ++channel) {
      writer->put(0, column, "c" + std::to_string(channel), true);
      writer->put(1, column, "", true);
      ++column;
    }
  }

  uint32_t row = 2;
  for (const auto& [uid, entry] : data) {
    writer->put(row, 0, uid, true);
    column = 1;
    for (const auto& header : headers) {
      const Json value = entry.data.is_object() ? entry.data.value(header.mnemonic, Json(nullptr)) : Json(nullptr);
      if (header.channels > 1 && value.is_array()) {
        for (size_t n = 0; n < value.size() && n < header.channels; ++n) {
          writer->put(row, column + 1 + static_cast<uint32_t>(n), valueText(value[n]), false);
        }
      } else {
        writer->put(row, column, valueText(value), false);
      }
      column += header.channels > 1 ? 1 + header.channels : 1;
    }
    ++row;
  }
  if (!writer->save(temporary)) {
    spdlog::error("Workbook {} was not written: a value could not be put in it", path);
    return false;
  }
  writer.reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    spdlog::error("Workbook {} could not be saved: {}", path, std::strerror(errno));
    return false;
  }
  leftover.keep = true;
  return true;
}

std::optional<std::string> workbookFileProblem(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return "The workbook " + path + " was not found.";
  if (std::filesystem::is_directory(status)) return "The workbook " + path + " is a folder, not a file.";
  if (error || !std::ifstream(path, std::ios::binary)) return "The workbook " + path + " cannot be read.";
  return std::nullopt;
}

std::string workbookNote(const std::string& path) {
  try {
    std::string detail;
    auto sheet = readActiveSheet(path, detail);
    if (!sheet) return "";
    return Helper::removeControlChars(sheet->cell(2, 1).asText()).substr(0, 500);
  } catch (const std::exception&) {
    return "";
  }
}

std::pair<std::optional<WriteScheme>, std::string> XLSXFile::importFile(const std::string& path) const {
  std::string detail;
  std::optional<XlsxSheet> sheet;
  try {
    sheet = readActiveSheet(path, detail);
  } catch (const XlsxTooLarge& error) {
    spdlog::error("{}", error.what());
    return {std::nullopt, error.what()};
  } catch (const std::exception& error) {
    detail = error.what();
  }
  if (!sheet) {
    spdlog::error("{}: {}", kNotValid, detail);
    return {std::nullopt, kNotValid};
  }
  try {
    trimSheet(*sheet);
    refuseUncalculatedFormulas(*sheet);
    const auto layout = layoutOf(*sheet, collect_mnemonics(*sheet));
    WriteScheme scheme = importRows(*sheet, layout, device_manager_);
    makeOrdered(scheme);
    return {std::move(scheme), ""};
  } catch (const ImportError& error) {
    return {std::nullopt, error.message};
  } catch (const std::exception& error) {
    spdlog::error("{}: {}", kNotValid, error.what());
    return {std::nullopt, kNotValid};
  }
}

}  // namespace dedar
