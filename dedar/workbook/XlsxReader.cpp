#include "dedar/workbook/XlsxReader.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <vector>

#include "dedar/tkdm/Value.h"

namespace dedar {

namespace {

constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxColumns = 16384;

const XlsxCell& emptyCell() {
  static const XlsxCell cell;
  return cell;
}

// Element names without a namespace prefix: some writers spell "x:row".
const char* localName(const pugi::xml_node& node) {
  const char* name = node.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool is(const pugi::xml_node& node, const char* name) { return std::strcmp(localName(node), name) == 0; }

pugi::xml_node child(const pugi::xml_node& node, const char* name) {
  for (auto item : node.children()) {
    if (is(item, name)) return item;
  }
  return {};
}

// An attribute by local name ("r:id" and "id" both answer "id" only when asked with
// the prefix dropped, so relationship ids are looked up by suffix).
pugi::xml_attribute attribute(const pugi::xml_node& node, const char* name) {
  for (auto item : node.attributes()) {
    const char* full = item.name();
    const char* colon = std::strrchr(full, ':');
    if (std::strcmp(colon ? colon + 1 : full, name) == 0) return item;
  }
  return {};
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

class Archive {
 public:
  Archive(const XlsxLimits& limits) : limits_(limits) {}

  bool open(const std::string& path, std::string& error) {
    int code = 0;
    archive_.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive_) {
      zip_error_t zipError;
      zip_error_init_with_code(&zipError, code);
      error = zip_error_strerror(&zipError);
      zip_error_fini(&zipError);
      return false;
    }
    const zip_int64_t entries = zip_get_num_entries(archive_.get(), 0);
    if (entries < 0 || static_cast<uint64_t>(entries) > limits_.maxEntries) {
      error = "too many archive entries";
      return false;
    }
    return true;
  }

  bool has(const std::string& name) const { return zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0; }

  // The part's bytes, read with the size limits (the sizes in the archive are not
  // trusted); nullopt with the reason when missing or too large.
  std::optional<std::string> read(const std::string& name, std::string& error) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      error = "missing part " + name;
      return std::nullopt;
    }
    // The declared size refuses an honest bomb before any unpacking; the count below
    // catches a lying one.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0 &&
        (stat.size > limits_.maxPartBytes || stat.size > limits_.maxTotalBytes - total_)) {
      error = "part " + name + " is too large";
      return std::nullopt;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
      error = "cannot open part " + name + ": " + zip_strerror(archive_.get());
      return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) {
        error = "cannot read part " + name + ": " + zip_file_strerror(file.get());
        return std::nullopt;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
      total_ += static_cast<size_t>(got);
      if (bytes.size() > limits_.maxPartBytes || total_ > limits_.maxTotalBytes) {
        error = "part " + name + " is too large";
        return std::nullopt;
      }
    }
    return bytes;
  }

  bool parse(const std::string& name, pugi::xml_document& document, std::string& error) {
    auto bytes = read(name, error);
    if (!bytes) return false;
    const auto parsed = document.load_buffer(bytes->data(), bytes->size(),
                                             pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) {
      error = name + ": " + parsed.description() + " at offset " + std::to_string(parsed.offset);
      return false;
    }
    return true;
  }

 private:
  XlsxLimits limits_;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  size_t total_ = 0;
};

// A relationship target as an archive name: absolute targets from the root, relative
// ones from the folder of the part that holds the relationships.
std::string resolvePart(const std::string& baseFolder, const std::string& target) {
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : baseFolder + target;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (const auto& segment : segments) name += (name.empty() ? "" : "/") + segment;
  return name;
}

std::string folderOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

std::string relsOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return folder + "_rels/" + file + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

std::map<std::string, Relationship> readRelationships(Archive& archive, const std::string& part, std::string& error,
                                                      bool& ok) {
  std::map<std::string, Relationship> relationships;
  ok = true;
  const std::string name = relsOf(part);
  if (!archive.has(name)) return relationships;
  pugi::xml_document document;
  if (!archive.parse(name, document, error)) {
    ok = false;
    return relationships;
  }
  for (auto item : child(document, "Relationships").children()) {
    if (!is(item, "Relationship") || std::strcmp(item.attribute("TargetMode").as_string(), "External") == 0) continue;
    relationships[item.attribute("Id").as_string()] = {item.attribute("Type").as_string(),
                                                        resolvePart(folderOf(part), item.attribute("Target").as_string())};
  }
  return relationships;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The text of a string item: plain <t>, or the <t> of every rich-text run (phonetic
// runs are not part of the text).
std::string stringItemText(const pugi::xml_node& item) {
  std::string text;
  for (auto part : item.children()) {
    if (is(part, "t")) {
      text += part.text().get();
    } else if (is(part, "r")) {
      text += child(part, "t").text().get();
    }
  }
  return text;
}

std::optional<std::vector<std::string>> readSharedStrings(Archive& archive, const std::string& part,
                                                          std::string& error) {
  std::vector<std::string> strings;
  if (part.empty()) return strings;
  pugi::xml_document document;
  if (!archive.parse(part, document, error)) return std::nullopt;
  for (auto item : child(document, "sst").children()) {
    if (is(item, "si")) strings.push_back(stringItemText(item));
  }
  return strings;
}

std::optional<XlsxCell> readCell(const pugi::xml_node& node, const std::vector<std::string>& shared,
                                 std::string& error) {
  const std::string type = attribute(node, "t").as_string("n");
  const pugi::xml_node valueNode = child(node, "v");
  const std::string value = valueNode.text().get();
  XlsxCell cell;
  if (type == "inlineStr") {
    cell.kind = XlsxCell::Kind::Text;
    cell.text = stringItemText(child(node, "is"));
  } else if (!valueNode) {
    return cell;  // a styled cell without content
  } else if (type == "s") {
    const auto index = parseWholeText(value);
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= shared.size()) {
      error = "shared string " + value + " does not exist";
      return std::nullopt;
    }
    cell.kind = XlsxCell::Kind::Text;
    cell.text = shared[static_cast<size_t>(*index)];
  } else if (type == "b") {
    cell.kind = XlsxCell::Kind::Bool;
    cell.number = (value == "1" || value == "true") ? 1 : 0;
    cell.text = cell.number != 0 ? "1" : "0";
  } else if (type == "n") {
    const auto number = parseDecimalText(value);
    if (!number) {
      error = "number " + value + " cannot be read";
      return std::nullopt;
    }
    cell.kind = XlsxCell::Kind::Number;
    cell.number = *number;
    cell.text = value;
  } else {  // "str" (formula text), "e" (error value), "d" (ISO date): their text
    cell.kind = XlsxCell::Kind::Text;
    cell.text = value;
  }
  return cell;
}

std::optional<XlsxSheet> readSheet(Archive& archive, const std::string& part, const std::vector<std::string>& shared,
                                   std::string& error) {
  pugi::xml_document document;
  if (!archive.parse(part, document, error)) return std::nullopt;
  const pugi::xml_node data = child(child(document, "worksheet"), "sheetData");
  if (!data) {
    error = part + " holds no sheet data";
    return std::nullopt;
  }
  XlsxSheet sheet;
  uint32_t rowNumber = 0;
  for (auto row : data.children()) {
    if (!is(row, "row")) continue;
    if (auto given = attribute(row, "r")) {
      const auto number = parseWholeText(given.as_string());
      if (!number || *number < 1 || *number > kMaxRows) {
        error = std::string("bad row number ") + given.as_string();
        return std::nullopt;
      }
      rowNumber = static_cast<uint32_t>(*number);
    } else if (++rowNumber > kMaxRows) {
      error = "too many rows";
      return std::nullopt;
    }
    uint32_t column = 0;
    for (auto node : row.children()) {
      if (!is(node, "c")) continue;
      if (auto reference = attribute(node, "r")) {
        const auto place = parseCellReference(reference.as_string());
        if (!place) {
          error = std::string("bad cell reference ") + reference.as_string();
          return std::nullopt;
        }
        column = place->first;
        if (place->second != rowNumber) {
          error = std::string("cell ") + reference.as_string() + " outside its row";
          return std::nullopt;
        }
      } else if (++column > kMaxColumns) {
        error = "too many columns";
        return std::nullopt;
      }
      auto cell = readCell(node, shared, error);
      if (!cell) return std::nullopt;
      sheet.set(rowNumber, column, std::move(*cell));
    }
  }
  return sheet;
}

}  // namespace

std::string XlsxCell::asText() const {
  switch (kind) {
    case Kind::Empty:
      return "";
    case Kind::Text:
      return text;
    case Kind::Bool:
      return number != 0 ? "True" : "False";
    case Kind::Number:
      if (std::trunc(number) == number && std::fabs(number) < 1e15) {
        return std::to_string(static_cast<int64_t>(number));
      }
      return decimalToText(number);
  }
  return "";
}

const XlsxCell& XlsxSheet::cell(uint32_t row, uint32_t column) const {
  auto foundRow = rows_.find(row);
  if (foundRow == rows_.end()) return emptyCell();
  auto found = foundRow->second.find(column);
  return found == foundRow->second.end() ? emptyCell() : found->second;
}

void XlsxSheet::set(uint32_t row, uint32_t column, XlsxCell cell) {
  rows_[row][column] = std::move(cell);
  if (row > maxRow_) maxRow_ = row;
  if (column > maxColumn_) maxColumn_ = column;
}

void XlsxSheet::truncate(uint32_t rows, uint32_t columns) {
  rows_.erase(rows_.upper_bound(rows), rows_.end());
  for (auto& [number, cells] : rows_) cells.erase(cells.upper_bound(columns), cells.end());
  maxRow_ = std::min(maxRow_, rows);
  maxColumn_ = std::min(maxColumn_, columns);
}

std::optional<std::pair<uint32_t, uint32_t>> parseCellReference(const std::string& reference) {
  size_t n = 0;
  uint32_t column = 0;
  for (; n < reference.size() && std::isalpha(static_cast<unsigned char>(reference[n])); ++n) {
    column = column * 26 + static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(reference[n])) - 'A' + 1);
    if (column > kMaxColumns) return std::nullopt;
  }
  if (n == 0 || n == reference.size()) return std::nullopt;
  uint32_t row = 0;
  for (; n < reference.size(); ++n) {
    if (!std::isdigit(static_cast<unsigned char>(reference[n]))) return std::nullopt;
    row = row * 10 + static_cast<uint32_t>(reference[n] - '0');
    if (row > kMaxRows) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::make_pair(column, row);
}

std::string columnName(uint32_t column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

std::optional<XlsxSheet> readActiveSheet(const std::string& path, std::string& error, const XlsxLimits& limits) {
  Archive archive(limits);
  if (!archive.open(path, error)) return std::nullopt;
  bool ok = true;

  // The package names its workbook part; older writers rely on the usual place.
  std::string workbookPart = "xl/workbook.xml";
  for (const auto& [id, relationship] : readRelationships(archive, "", error, ok)) {
    if (endsWith(relationship.type, "/officeDocument")) workbookPart = relationship.target;
  }
  if (!ok) return std::nullopt;
  pugi::xml_document workbook;
  if (!archive.parse(workbookPart, workbook, error)) return std::nullopt;
  const pugi::xml_node root = child(workbook, "workbook");

  std::vector<std::string> sheetIds;
  for (auto sheet : child(root, "sheets").children()) {
    if (is(sheet, "sheet")) sheetIds.push_back(attribute(sheet, "id").as_string());
  }
  if (sheetIds.empty()) {
    error = "the workbook has no sheet";
    return std::nullopt;
  }
  const auto activeTab = parseWholeText(attribute(child(child(root, "bookViews"), "workbookView"), "activeTab").as_string("0"));
  const size_t active = activeTab && *activeTab >= 0 && static_cast<size_t>(*activeTab) < sheetIds.size()
                            ? static_cast<size_t>(*activeTab)
                            : 0;

  const auto relationships = readRelationships(archive, workbookPart, error, ok);
  if (!ok) return std::nullopt;
  auto sheetRelationship = relationships.find(sheetIds[active]);
  if (sheetRelationship == relationships.end()) {
    error = "the active sheet has no part";
    return std::nullopt;
  }
  std::string sharedPart;
  for (const auto& [id, relationship] : relationships) {
    if (endsWith(relationship.type, "/sharedStrings")) sharedPart = relationship.target;
  }
  const auto shared = readSharedStrings(archive, sharedPart, error);
  if (!shared) return std::nullopt;
  return readSheet(archive, sheetRelationship->second.target, *shared, error);
}

}  // namespace dedar
