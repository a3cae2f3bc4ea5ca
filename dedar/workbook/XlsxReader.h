#pragma once
// Reads the active sheet of an XLSX workbook into plain cells. Takes what spreadsheet
// programs write when they re-save a file: shared or inline strings, numbers, booleans,
// rows and cells without references, absolute or relative part paths. Archives are
// outside input: sizes and entry counts are limited and every failure is a message.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dedar {

// A cell's text is kept once by its sheet (a shared string once however many cells use
// it), so cells are small whatever they hold.
struct XlsxCell {
  // Formula: a formula whose result was never stored (the file was not saved by a
  // program that calculates).
  enum class Kind : uint8_t { Empty, Text, Number, Bool, Formula };
  Kind kind = Kind::Empty;
  double number = 0;                   // numbers and booleans
  const std::string* text_ = nullptr;  // texts, owned by the sheet

  const std::string& text() const;
  bool empty() const { return kind == Kind::Empty || (kind == Kind::Text && text().empty()); }
  // The content as text: numbers in their shortest form (5, 2.5), booleans True/False.
  std::string asText() const;
};

// Rows and columns count from 1; only cells with content are kept. Moves keep the
// cells' texts; copies would not, so there are none.
class XlsxSheet {
 public:
  struct Entry {
    uint32_t row;
    uint32_t column;
    XlsxCell cell;
  };

  XlsxSheet() = default;
  XlsxSheet(XlsxSheet&&) = default;
  XlsxSheet& operator=(XlsxSheet&&) = default;
  XlsxSheet(const XlsxSheet&) = delete;
  XlsxSheet& operator=(const XlsxSheet&) = delete;

  const XlsxCell& cell(uint32_t row, uint32_t column) const;
  // The cells with content, by row and column.
  const std::vector<Entry>& cells() const { return cells_; }
  // The last row and column that hold a cell (0 when none).
  uint32_t maxRow() const { return maxRow_; }
  uint32_t maxColumn() const { return maxColumn_; }
  // Forget every row after `rows` and every column after `columns`.
  void truncate(uint32_t rows, uint32_t columns);

 private:
  friend class SheetBuilder;
  std::vector<std::string> shared_;  // the workbook's shared strings
  std::deque<std::string> own_;      // every other text (a deque keeps their addresses)
  std::vector<Entry> cells_;
  uint32_t maxRow_ = 0;
  uint32_t maxColumn_ = 0;
};

struct XlsxLimits {
  size_t maxEntries = 10000;          // archive entries
  size_t maxPartBytes = 64u << 20;    // one part, uncompressed
  size_t maxTotalBytes = 128u << 20;  // all parts read, uncompressed
  size_t maxCells = 2000000;          // cells with content, and shared strings
  // Package and workbook parts are read as a document tree, several times their size.
  size_t maxTreePartBytes = 4u << 20;
};

// A workbook larger than any settings workbook; the message says what to do.
class XlsxTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The workbook's active sheet, or nullopt with the reason in `error`. Throws XlsxTooLarge
// for a sheet with more cells than the limit.
std::optional<XlsxSheet> readActiveSheet(const std::string& path, std::string& error,
                                         const XlsxLimits& limits = XlsxLimits{});

// "AB12" -> column 28, row 12; nullopt when it is no cell reference within the sheet
// limits (16,384 columns, 1,048,576 rows).
std::optional<std::pair<uint32_t, uint32_t>> parseCellReference(const std::string& reference);

// 1 -> "A", 27 -> "AA".
std::string columnName(uint32_t column);

}  // namespace dedar
