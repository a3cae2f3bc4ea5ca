#pragma once
// Reads the active sheet of an XLSX workbook into plain cells. Takes what spreadsheet
// programs write when they re-save a file: shared or inline strings, numbers, booleans,
// rows and cells without references, absolute or relative part paths. Archives are
// outside input: sizes and entry counts are limited and every failure is a message.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dedar {

struct XlsxCell {
  enum class Kind { Empty, Text, Number, Bool };
  Kind kind = Kind::Empty;
  std::string text;   // text as stored; a number's stored digits; "1"/"0" for booleans
  double number = 0;  // numbers and booleans

  bool empty() const { return kind == Kind::Empty || (kind == Kind::Text && text.empty()); }
  // The content as text: numbers in their shortest form (5, 2.5), booleans True/False.
  std::string asText() const;
};

// Rows and columns count from 1; only stored cells are kept.
class XlsxSheet {
 public:
  const XlsxCell& cell(uint32_t row, uint32_t column) const;
  void set(uint32_t row, uint32_t column, XlsxCell cell);
  // The last row and column that hold a stored cell (0 when none).
  uint32_t maxRow() const { return maxRow_; }
  uint32_t maxColumn() const { return maxColumn_; }
  // Forget every row after `rows` and every column after `columns`.
  void truncate(uint32_t rows, uint32_t columns);

 private:
  std::map<uint32_t, std::map<uint32_t, XlsxCell>> rows_;
  uint32_t maxRow_ = 0;
  uint32_t maxColumn_ = 0;
};

struct XlsxLimits {
  size_t maxEntries = 10000;              // archive entries
  size_t maxPartBytes = 64u << 20;        // one part, uncompressed
  size_t maxTotalBytes = 128u << 20;      // all parts read, uncompressed
};

// The workbook's active sheet, or nullopt with the reason in `error`.
std::optional<XlsxSheet> readActiveSheet(const std::string& path, std::string& error,
                                         const XlsxLimits& limits = XlsxLimits{});

// "AB12" -> column 28, row 12; nullopt when it is no cell reference within the sheet
// limits (16,384 columns, 1,048,576 rows).
std::optional<std::pair<uint32_t, uint32_t>> parseCellReference(const std::string& reference);

// 1 -> "A", 27 -> "AA".
std::string columnName(uint32_t column);

}  // namespace dedar
