#pragma once
// Minimal XLSX packages written part by part, for reader tests: the shapes other
// spreadsheet programs write (inline or shared strings, sparse cells, absolute part
// paths, several sheets) without needing one installed.
#include <zip.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

inline std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes the parts (name -> bytes) as a ZIP archive.
inline void writeZip(const std::string& path, const std::map<std::string, std::string>& parts) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, bytes] : parts) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) < 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

// One sheet's grid as inline strings with full cell references; empty texts are left
// out (sparse rows), and rows without any cell are not written.
inline std::string sheetXml(const std::vector<std::vector<std::string>>& rows) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string cells;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty()) continue;
      std::string column;
      for (size_t n = c + 1; n > 0; n = (n - 1) / 26) column.insert(column.begin(), static_cast<char>('A' + (n - 1) % 26));
      cells += "<c r=\"" + column + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" + xmlEscape(rows[r][c]) +
               "</t></is></c>";
    }
    if (!cells.empty()) xml += "<row r=\"" + std::to_string(r + 1) + "\">" + cells + "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

inline const char* const kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// A workbook part with the given sheets (relationship ids rId1, rId2, ...) and the
// active tab.
inline std::string workbookXml(size_t sheets, size_t activeTab = 0) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      "<bookViews><workbookView activeTab=\"" + std::to_string(activeTab) + "\"/></bookViews><sheets>";
  for (size_t n = 1; n <= sheets; ++n) {
    xml += "<sheet name=\"S" + std::to_string(n) + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"rId" +
           std::to_string(n) + "\"/>";
  }
  return xml + "</sheets></workbook>";
}

// Relationships of the workbook: each sheet's target as given (relative or absolute),
// then shared strings when a target is given.
inline std::string workbookRels(const std::vector<std::string>& sheetTargets, const std::string& sharedTarget = "") {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (size_t n = 0; n < sheetTargets.size(); ++n) {
    xml += "<Relationship Id=\"rId" + std::to_string(n + 1) +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
           sheetTargets[n] + "\"/>";
  }
  if (!sharedTarget.empty()) {
    xml += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "sharedStrings\" Target=\"" + sharedTarget + "\"/>";
  }
  return xml + "</Relationships>";
}

// A one-sheet workbook holding the grid.
inline void writeGrid(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  writeZip(path, {{"_rels/.rels", kRootRels},
                  {"xl/workbook.xml", workbookXml(1)},
                  {"xl/_rels/workbook.xml.rels", workbookRels({"worksheets/sheet1.xml"})},
                  {"xl/worksheets/sheet1.xml", sheetXml(rows)}});
}

}  // namespace testing_support
