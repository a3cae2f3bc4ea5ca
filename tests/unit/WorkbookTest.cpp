// The settings workbook without devices: the sheet reader on what spreadsheet programs
// write, the export layout, the import's checks, and files that are no workbook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <tuple>
#include <map>
#include <fstream>
#include <pugixml.hpp>

#include "dedar/DeviceManager.h"
#include "dedar/workbook/XLSXFile.h"
#include "dedar/workbook/XlsxReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/XlsxBuilder.h"

using namespace dedar;
namespace fs = std::filesystem;
using testing_support::writeGrid;
using testing_support::writeZip;
using Grid = std::vector<std::vector<std::string>>;

namespace {

const std::string kNotValid = "File is not a valid XLSX format";
const std::string kMnemonicsSection = "There is an error in the mnemonics section of the XLSX file";

class WorkbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dedar-workbook-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::pair<std::optional<WriteScheme>, std::string> importGrid(const Grid& grid) {
    writeGrid(path("grid.xlsx"), grid);
    return workbook_.importFile(path("grid.xlsx"));
  }

  fs::path dir_;
  testing_support::MemoryConfig config_;
  DeviceManager manager_{&config_};
  XLSXFile workbook_{manager_};
};

// The exported layout of one device with a text, a whole-number, a three-channel
// fraction and a one-channel fraction register.
Grid baseGrid() {
  return {{"DO NOT EDIT RED CELLS", "stdvnm", "cfnrno", "stimcm", "c1", "c2", "c3", "stnmcm"},
          {"", "deviceName", "nrOutletsTotal", "maxInletAmps", "", "", "", "maxNeutralAmps"},
          {"127.0.0.1#1", "PDU A", "24", "", "16", "16.5", "32", "3.5"}};
}

RegisterValues baseValues() {
  RegisterValues values;  // by address, as the import orders them
  values["cfnrno"] = 24;
  values["stdvnm"] = "PDU A";
  values["stimcm"] = Value::List{16.0, 16.5, 32.0};
  values["stnmcm"] = 3.5;
  return values;
}

std::string readPart(const std::string& archivePath, const std::string& name) {
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  std::string bytes;
  if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
    char buffer[4096];
    zip_int64_t got;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    zip_fclose(file);
  }
  zip_discard(archive);
  return bytes;
}

}  // namespace

TEST(XlsxReferences, CellReferencesAndColumnNames) {
  struct Case {
    std::string reference;
    std::optional<std::pair<uint32_t, uint32_t>> place;
  };
  const Case cases[] = {{"A1", std::make_pair(1u, 1u)},          {"Z9", std::make_pair(26u, 9u)},
                        {"AA10", std::make_pair(27u, 10u)},      {"az3", std::make_pair(52u, 3u)},
                        {"XFD1048576", std::make_pair(16384u, 1048576u)},
                        {"XFE1", std::nullopt},                  {"A1048577", std::nullopt},
                        {"A0", std::nullopt},                    {"1A", std::nullopt},
                        {"A", std::nullopt},                     {"", std::nullopt},
                        {"A1B", std::nullopt},                   {"AAAAAAAAAAAAAAAAAAAAAAAA1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseCellReference(c.reference), c.place) << c.reference;
  EXPECT_EQ(columnName(1), "A");
  EXPECT_EQ(columnName(26), "Z");
  EXPECT_EQ(columnName(27), "AA");
  EXPECT_EQ(columnName(16384), "XFD");
}

// What other programs write: a second sheet made active, an absolute sheet path,
// shared strings with rich-text runs and phonetic runs, inline strings, numbers,
// booleans, rows and cells without references, a namespace prefix, columns past Z.
TEST_F(WorkbookTest, ReaderTakesWhatOtherProgramsWrite) {
  const std::string shared =
      R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<si><t>plain</t></si><si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh><t>x</t></rPh></si>)"
      R"(<si><t xml:space="preserve"> </t></si></sst>)";
  const std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<x:sheetData><x:row r="2"><x:c r="A2" t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>1</x:v></x:c>)"
      R"(<x:c t="inlineStr"><x:is><x:r><x:t>in</x:t></x:r><x:r><x:t>line</x:t></x:r></x:is></x:c></x:row>)"
      R"(<x:row><x:c r="A3"><x:v>42</x:v></x:c><x:c r="B3" t="n"><x:v>2.5</x:v></x:c><x:c r="C3"><x:v>1E3</x:v></x:c>)"
      R"(<x:c r="D3" t="b"><x:v>1</x:v></x:c><x:c r="E3" t="b"><x:v>false</x:v></x:c><x:c r="F3" s="3"/>)"
      R"(<x:c r="AB3" t="str"><x:v>formula text</x:v></x:c><x:c r="G3" t="s"><x:v>2</x:v></x:c></x:row>)"
      R"(</x:sheetData></x:worksheet>)";
  writeZip(path("other.xlsx"),
           {{"_rels/.rels", testing_support::kRootRels},
            {"xl/workbook.xml", testing_support::workbookXml(2, 1)},
            {"xl/_rels/workbook.xml.rels",
             testing_support::workbookRels({"worksheets/sheet1.xml", "/xl/worksheets/sheet2.xml"}, "/xl/sharedStrings.xml")},
            {"xl/worksheets/sheet1.xml", testing_support::sheetXml({{"first sheet"}})},
            {"xl/worksheets/sheet2.xml", sheet},
            {"xl/sharedStrings.xml", shared}});
  std::string error;
  const auto read = readActiveSheet(path("other.xlsx"), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->maxRow(), 3u);
  EXPECT_EQ(read->maxColumn(), 28u);
  EXPECT_TRUE(read->cell(1, 1).empty()) << "the active sheet, not the first";
  EXPECT_EQ(read->cell(2, 1).text(), "plain");
  EXPECT_EQ(read->cell(2, 2).text(), "rich") << "cells without reference follow the previous one";
  EXPECT_EQ(read->cell(2, 3).text(), "inline");
  EXPECT_EQ(read->cell(3, 1).asText(), "42") << "rows without reference follow the previous one";
  EXPECT_EQ(read->cell(3, 2).asText(), "2.5");
  EXPECT_EQ(read->cell(3, 3).asText(), "1000");
  EXPECT_EQ(read->cell(3, 4).asText(), "True");
  EXPECT_EQ(read->cell(3, 5).asText(), "False");
  EXPECT_TRUE(read->cell(3, 6).empty()) << "a styled cell without content";
  EXPECT_EQ(read->cell(3, 7).text(), " ");
  EXPECT_EQ(read->cell(3, 28).text(), "formula text");
}

// Memory follows the content: a shared string is kept once however many cells show it,
// cells without content (styled, or empty text) are not kept, and a sheet with more
// cells than the limit is refused with a message that says what to do.
TEST_F(WorkbookTest, ReaderKeepsContentNotCopies) {
  const std::string shared = R"(<sst><si><t>the same long text, shown by two cells</t></si><si><t></t></si></sst>)";
  const std::string sheet =
      R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>0</v></c>)"
      R"(<c r="C1" s="1"/><c r="D1" t="s"><v>1</v></c><c r="E1" t="inlineStr"><is><t></t></is></c><c s="2"/></row>)"
      R"(<row r="2"><c r="A2"><v>7</v></c></row></sheetData></worksheet>)";
  writeZip(path("shared.xlsx"), {{"_rels/.rels", testing_support::kRootRels},
                                 {"xl/workbook.xml", testing_support::workbookXml(1)},
                                 {"xl/_rels/workbook.xml.rels",
                                  testing_support::workbookRels({"worksheets/sheet1.xml"}, "sharedStrings.xml")},
                                 {"xl/worksheets/sheet1.xml", sheet},
                                 {"xl/sharedStrings.xml", shared}});
  std::string error;
  const auto read = readActiveSheet(path("shared.xlsx"), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->cell(1, 1).text(), "the same long text, shown by two cells");
  EXPECT_EQ(&read->cell(1, 1).text(), &read->cell(1, 2).text()) << "one copy for both cells";
  EXPECT_EQ(read->cells().size(), 3u) << "only A1, B1 and A2 hold something";
  EXPECT_EQ(read->maxColumn(), 2u);

  XlsxLimits limits;
  limits.maxCells = 2;
  try {
    readActiveSheet(path("shared.xlsx"), error, limits);
    ADD_FAILURE() << "three cells read with a limit of two";
  } catch (const XlsxTooLarge& tooLarge) {
    EXPECT_NE(std::string(tooLarge.what()).find("Import the fleet in smaller workbooks"), std::string::npos);
  }
}

// A formula whose result was never stored (a file written by a program that does not
// calculate) has no value: the import says so and what to do.
TEST_F(WorkbookTest, FormulaWithoutStoredResult) {
  const std::string typed = R"(<c r="C3" t="inlineStr"><is><t>24</t></is></c>)";
  for (const auto& [cell, expected] :
       {std::make_pair(std::string(R"(<c r="C3"><f>20+4</f></c>)"),
                       std::string("Cell C3 holds a formula without a stored result. Open the workbook in a "
                                   "spreadsheet program and save it there (which stores the results), or type the "
                                   "values in, then import the workbook again.")),
        std::make_pair(std::string(R"(<c r="C3"><f>20+4</f><v>24</v></c>)"), std::string())}) {
    std::string sheet = testing_support::sheetXml(baseGrid());
    ASSERT_NE(sheet.find(typed), std::string::npos);
    sheet.replace(sheet.find(typed), typed.size(), cell);
    writeZip(path("formula.xlsx"), {{"_rels/.rels", testing_support::kRootRels},
                                    {"xl/workbook.xml", testing_support::workbookXml(1)},
                                    {"xl/_rels/workbook.xml.rels", testing_support::workbookRels({"worksheets/sheet1.xml"})},
                                    {"xl/worksheets/sheet1.xml", sheet}});
    const auto [scheme, message] = workbook_.importFile(path("formula.xlsx"));
    EXPECT_EQ(message, expected) << cell;
    if (expected.empty()) {
      ASSERT_TRUE(scheme);
      EXPECT_EQ(scheme->begin()->second.data, baseValues()) << "a stored result is the value";
    }
  }
}

TEST_F(WorkbookTest, FilesThatAreNoWorkbookAreRefusedWithTheMessage) {
  const std::string rels = testing_support::kRootRels;
  const std::string book = testing_support::workbookXml(1);
  const std::string bookRels = testing_support::workbookRels({"worksheets/sheet1.xml"});
  const std::string sheet = testing_support::sheetXml(baseGrid());
  struct Case {
    std::string name;
    std::map<std::string, std::string> parts;  // empty: raw bytes below
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"text file", {}, "stdvnm;cfnrno\n127.0.0.1#1;24\n"},
      {"empty file", {}, ""},
      {"truncated zip", {}, "PK\x03\x04\x14\x00\x00\x00"},
      {"no workbook part", {{"_rels/.rels", rels}, {"xl/worksheets/sheet1.xml", sheet}}, ""},
      {"no sheet part", {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels}}, ""},
      {"no sheets listed",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", testing_support::workbookXml(0)}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", sheet}},
       ""},
      {"broken sheet XML",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", sheet.substr(0, sheet.size() / 2)}},
       ""},
      {"broken workbook XML",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", "<workbook><sheets>"}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", sheet}},
       ""},
      {"missing shared string",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>7</v></c></row></sheetData></worksheet>)"}},
       ""},
      {"cell outside the sheet",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="XFE1"><v>1</v></c></row></sheetData></worksheet>)"}},
       ""},
      // Entities are declared only in a document type, so refusing it refuses every
      // entity expansion (the billion laughs among them).
      {"document type in the sheet",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", R"(<!DOCTYPE worksheet [<!ENTITY a "stdvnm">]><worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&a;</t></is></c></row></sheetData></worksheet>)"}},
       ""},
      {"document type in the shared strings",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book},
        {"xl/_rels/workbook.xml.rels", testing_support::workbookRels({"worksheets/sheet1.xml"}, "sharedStrings.xml")},
        {"xl/sharedStrings.xml", R"(<!DOCTYPE sst [<!ENTITY a "x"><!ENTITY b "&a;&a;&a;&a;">]><sst><si><t>&b;</t></si></sst>)"},
        {"xl/worksheets/sheet1.xml", sheet}},
       ""},
      {"number that is none",
       {{"_rels/.rels", rels}, {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", bookRels},
        {"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>x</v></c></row></sheetData></worksheet>)"}},
       ""},
  };
  for (const auto& c : cases) {
    const std::string file = path("bad.xlsx");
    if (c.parts.empty()) {
      std::ofstream(file, std::ios::binary) << c.raw;
    } else {
      writeZip(file, c.parts);
    }
    testing_support::LogCapture log;
    const auto [scheme, message] = workbook_.importFile(file);
    EXPECT_FALSE(scheme) << c.name;
    EXPECT_EQ(message, kNotValid) << c.name;
    EXPECT_NE(log.text().find(kNotValid + ": "), std::string::npos) << c.name << ": logged with its details";
  }
  EXPECT_EQ(workbook_.importFile(path("missing.xlsx")).second, kNotValid);
}

// An archive that would unpack to far more than any workbook of ours, or that holds
// more entries than one, is refused before it is unpacked.
TEST_F(WorkbookTest, ZipBombsAreRefused) {
  std::map<std::string, std::string> parts = {{"_rels/.rels", testing_support::kRootRels},
                                              {"xl/workbook.xml", testing_support::workbookXml(1)},
                                              {"xl/_rels/workbook.xml.rels",
                                               testing_support::workbookRels({"worksheets/sheet1.xml"})}};
  // bomb.xlsx (made by make-bomb.py): a 70 MiB sheet part packed into about 70 kB.
  const std::string bomb = std::string(TKMT_SOURCE_DIR) + "/tests/fixtures/workbook/bomb.xlsx";
  EXPECT_LT(fs::file_size(bomb), 100u << 10);
  testing_support::LogCapture log;
  EXPECT_EQ(workbook_.importFile(bomb).second, kNotValid);
  EXPECT_NE(log.text().find("part xl/worksheets/sheet1.xml is too large"), std::string::npos);

  // More entries than a workbook holds (a tight entry limit keeps the archive small).
  auto crowded = parts;
  crowded["xl/worksheets/sheet1.xml"] = testing_support::sheetXml(baseGrid());
  writeZip(path("crowded.xlsx"), crowded);
  std::string error;
  EXPECT_TRUE(readActiveSheet(path("crowded.xlsx"), error, XlsxLimits{4, 1u << 20, 1u << 20})) << error;
  for (int n = 0; n < 10; ++n) crowded["xl/media/" + std::to_string(n)] = "";
  writeZip(path("crowded.xlsx"), crowded);
  EXPECT_FALSE(readActiveSheet(path("crowded.xlsx"), error, XlsxLimits{4, 1u << 20, 1u << 20}));
  EXPECT_EQ(error, "too many archive entries");

  // A part that claims to be small is counted as it unpacks.
  auto small = parts;
  small["xl/worksheets/sheet1.xml"] = testing_support::sheetXml(baseGrid());
  writeZip(path("small.xlsx"), small);
  EXPECT_TRUE(readActiveSheet(path("small.xlsx"), error));
  EXPECT_FALSE(readActiveSheet(path("small.xlsx"), error, XlsxLimits{10000, 600, 100000}));
  EXPECT_EQ(error, "part xl/worksheets/sheet1.xml is too large");
  std::ifstream packed(path("small.xlsx"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(packed)), std::istreambuf_iterator<char>());
  const std::string name = "xl/worksheets/sheet1.xml";
  for (const auto& [signature, sizeAt, nameAt] : {std::make_tuple(std::string("PK\x03\x04"), 22, 30),
                                                  std::make_tuple(std::string("PK\x01\x02"), 24, 46)}) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      if (bytes.compare(at + static_cast<size_t>(nameAt), name.size(), name) == 0) {
        bytes.replace(at + static_cast<size_t>(sizeAt), 4, std::string("\x10\0\0\0", 4));  // 16 bytes
      }
    }
  }
  std::ofstream(path("lying.xlsx"), std::ios::binary) << bytes;
  EXPECT_FALSE(readActiveSheet(path("lying.xlsx"), error, XlsxLimits{10000, 600, 100000}));
  EXPECT_EQ(error, "part xl/worksheets/sheet1.xml is too large") << "counted, not declared";
}

TEST_F(WorkbookTest, ImportReadsTheExportedLayout) {
  const auto [scheme, message] = importGrid(baseGrid());
  ASSERT_TRUE(scheme) << message;
  EXPECT_EQ(message, "");
  ASSERT_EQ(scheme->size(), 1u);
  EXPECT_EQ(scheme->begin()->first, "127.0.0.1#1");
  EXPECT_EQ(scheme->begin()->second.device, nullptr) << "a device the manager does not know";
  EXPECT_EQ(scheme->begin()->second.data, baseValues());
}

// Each edit of the layout, and what the import makes of it.
TEST_F(WorkbookTest, EditsOfTheLayout) {
  struct Case {
    std::string name;
    std::function<void(Grid&)> edit;
    std::string error;                                   // empty: imports
    std::function<void(RegisterValues&)> expected = {};  // the change to baseValues()
  };
  const std::vector<Case> cases = {
      {"two blank rows after the last device",
       [](Grid& g) { g.push_back({"", "x"}), g.push_back({"", "", "y"}); }, ""},
      {"blank row between two devices",
       [](Grid& g) { g.push_back({"", "x"}), g.push_back(g[2]); }, "Error in device listing: None"},
      {"value under an empty header after the last register",
       [](Grid& g) { g[2].push_back(""), g[2].push_back("stray"); },
       "Cell J3 holds a value under an empty header, after the last register. Delete the value or give its column a "
       "register, then import the workbook again."},
      {"a name under an empty header after the last register",
       [](Grid& g) { g[1].push_back("notes"); },
       "Cell I2 holds a value under an empty header, after the last register. Delete the value or give its column a "
       "register, then import the workbook again."},
      {"device twice",
       [](Grid& g) { g.push_back(g[2]), g.back()[1] = "PDU B"; },
       "Device 127.0.0.1#1 has two rows (3 and 4). Keep one row per device and import the workbook again."},
      {"register twice",
       [](Grid& g) { g[0].push_back("stdvnm"), g[1].push_back("deviceName"), g[2].push_back("PDU B"); },
       "Register stdvnm has two columns (B and I). Keep one column per register and import the workbook again."},
      {"name not of the mnemonic above it",
       [](Grid& g) { g[1][2] = "deviceName"; }, "Mnemonic and register name do not belong to the same register"},
      {"name row missing",
       [](Grid& g) { g[1] = {}; }, "Mnemonic and register name do not belong to the same register"},
      {"empty header between registers",
       [](Grid& g) { g[0].insert(g[0].begin() + 3, ""), g[1].insert(g[1].begin() + 3, ""), g[2].insert(g[2].begin() + 3, "7"); },
       "One or more register values at row 3 in XLSX file are empty, remove or fix"},
      {"unit is not a number", [](Grid& g) { g[2][0] = "127.0.0.1#x"; }, "Error in device listing: 127.0.0.1#x"},
      {"no unit", [](Grid& g) { g[2][0] = "127.0.0.1"; }, "Error in device listing: 127.0.0.1"},
      {"two hashes", [](Grid& g) { g[2][0] = "127.0.0.1#1#2"; }, "Error in device listing: 127.0.0.1#1#2"},
      {"no address", [](Grid& g) { g[2][0] = "pdu#1"; }, "Error in device listing: pdu#1"},
      {"IPv6 key", [](Grid& g) { g[2][0] = "::1#3"; }, ""},
      {"whole number with text", [](Grid& g) { g[2][2] = "24 outlets"; }, "Bad value: nrOutletsTotal 24 outlets"},
      {"whole number with fraction text", [](Grid& g) { g[2][2] = "2.5"; }, "Bad value: nrOutletsTotal 2.5"},
      {"fraction channel with text", [](Grid& g) { g[2][5] = "lots"; }, "Bad value: maxInletAmps lots"},
      {"text longer than any register, shown cut short", [](Grid& g) { g[2][1] = std::string(2000, 'n'); },
       "Bad value: deviceName " + std::string(64, 'n') + "\u2026"},
      {"device key of megabytes, shown cut short", [](Grid& g) { g[2][0] = "<img src=x>" + std::string(100000, 'k'); },
       "Error in device listing: <img src=x>" + std::string(53, 'k') + "\u2026"},
      {"None in a whole-number column is no value", [](Grid& g) { g[2][2] = "None"; }, "",
       [](RegisterValues& v) { v["cfnrno"] = Value(); }},
      {"none in any case", [](Grid& g) { g[2][7] = "nONe"; }, "", [](RegisterValues& v) { v["stnmcm"] = Value(); }},
      {"None in a channel", [](Grid& g) { g[2][6] = "NONE"; }, "",
       [](RegisterValues& v) { v["stimcm"] = Value::List{16.0, 16.5, Value()}; }},
      {"empty number cell is no value", [](Grid& g) { g[2][2] = ""; }, "",
       [](RegisterValues& v) { v["cfnrno"] = Value(); }},
      {"empty text cell is None", [](Grid& g) { g[2][1] = ""; }, "", [](RegisterValues& v) { v["stdvnm"] = "None"; }},
      {"None stays text in a text column", [](Grid& g) { g[2][1] = "none"; }, "",
       [](RegisterValues& v) { v["stdvnm"] = "none"; }},
      {"channel columns in another order",
       [](Grid& g) { std::swap(g[0][4], g[0][6]); }, "",
       [](RegisterValues& v) { v["stimcm"] = Value::List{32.0, 16.5, 16.0}; }},
      {"channel column deleted, device unknown",
       [](Grid& g) { for (auto& row : g) row.erase(row.begin() + 6); }, "",
       [](RegisterValues& v) { v["stimcm"] = Value::List{16.0, 16.5, Value()}; }},
      {"every channel column deleted",
       [](Grid& g) { for (auto& row : g) row.erase(row.begin() + 4, row.begin() + 7); }, "",
       [](RegisterValues& v) { v["stimcm"] = Value::List{}; }},
      {"unknown header", [](Grid& g) { g[0][7] = "notes"; }, kMnemonicsSection},
      {"channel beyond the register's count", [](Grid& g) { g[0][6] = "c4"; }, kMnemonicsSection},
      {"channel header twice", [](Grid& g) { g[0][6] = "c1"; }, kMnemonicsSection},
      {"channel after a one-channel register",
       [](Grid& g) { g[0].push_back("c1"), g[2].push_back("1"); }, kMnemonicsSection},
      {"channel columns only",
       [](Grid& g) { g = {{"DO NOT EDIT RED CELLS", "c1"}, {"", ""}, {"127.0.0.1#1", "1"}}; },
       "There are no valid mnemonics found in the XLSX file, check mnemonics with TKDM"},
      {"nothing but A1", [](Grid& g) { g = {{"DO NOT EDIT RED CELLS"}}; },
       "There are no valid mnemonics found in the XLSX file, check mnemonics with TKDM"},
  };
  for (const auto& c : cases) {
    Grid grid = baseGrid();
    c.edit(grid);
    testing_support::LogCapture log;
    const auto [scheme, message] = importGrid(grid);
    EXPECT_EQ(message, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(scheme) << c.name;
      EXPECT_NE(log.text().find(c.error == kMnemonicsSection ? c.error + ": " : c.error), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(scheme) << c.name;
    RegisterValues expected = baseValues();
    if (c.expected) c.expected(expected);
    EXPECT_EQ(scheme->begin()->second.data, expected) << c.name;
    if (c.name.find("deleted, device unknown") != std::string::npos) {
      EXPECT_NE(log.text().find("Mnemonic could not be read on current device"), std::string::npos);
    }
  }
}

// Devices by key (IPv4 by number), registers by address, whatever the sheet's order.
TEST_F(WorkbookTest, ImportIsOrderedByDeviceAndAddress) {
  const Grid grid = {{"DO NOT EDIT RED CELLS", "stnmcm", "stdvnm"},
                     {"", "maxNeutralAmps", "deviceName"},
                     {"127.0.0.10#1", "1", "ten"},
                     {"127.0.0.9#2", "2", "nine-2"},
                     {"127.0.0.9#1", "3", "nine-1"}};
  const auto [scheme, message] = importGrid(grid);
  ASSERT_TRUE(scheme) << message;
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *scheme) {
    keys.push_back(key);
    EXPECT_EQ(entry.data.begin()->first, "stdvnm");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"127.0.0.9#1", "127.0.0.9#2", "127.0.0.10#1"}));
}

TEST_F(WorkbookTest, EmptyReadIsNotWritten) {
  EXPECT_FALSE(workbook_.exportFile(path("empty.xlsx"), MultiResult{}));
  EXPECT_FALSE(fs::exists(path("empty.xlsx")));
  MultiResult one;
  one["127.0.0.1#1"].data = Json{{"stdvnm", "x"}};
  EXPECT_FALSE(workbook_.exportFile(path("no-such-folder/book.xlsx"), one));
}

TEST_F(WorkbookTest, AWorkbookThatFailsLeavesNoPartialFile) {
  std::ofstream(path("book.xlsx")) << "the earlier workbook";
  MultiResult read;
  read["127.0.0.1#1"].data = Json{{"stdvnm", "PDU A"}};
  read["127.0.0.3#1"].data = Json{{"stdvnm", std::string(40000, 'x')}};  // more than a cell holds
  EXPECT_FALSE(workbook_.exportFile(path("book.xlsx"), read));
  std::ifstream earlier(path("book.xlsx"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "the earlier workbook");
  EXPECT_FALSE(fs::exists(path("book.xlsx.tmp")));
  EXPECT_FALSE(workbook_.exportFile(path("new.xlsx"), read));
  EXPECT_FALSE(fs::exists(path("new.xlsx")));
}

// A workbook that holds a key, password or community is its owner's alone, even where
// an older file with that name was readable by others.
TEST_F(WorkbookTest, WorkbookWithSecretsIsPrivate) {
  const auto mode = [](const std::string& file) { return fs::status(file).permissions() & fs::perms::mask; };
  for (const auto& [mnemonic, secret] : {std::make_pair("iarc4k", true), std::make_pair("sncmpr", true),
                                         std::make_pair("stdvnm", false)}) {
    const std::string file = path(std::string(mnemonic) + ".xlsx");
    std::ofstream(file) << "older file";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    MultiResult read;
    read["127.0.0.1#1"].data = Json{{mnemonic, "\"1234567890123456\""}};
    ASSERT_TRUE(workbook_.exportFile(file, read)) << mnemonic;
    EXPECT_EQ(mode(file) == (fs::perms::owner_read | fs::perms::owner_write), secret) << mnemonic;
  }
}

MultiResult sampleRead() {
  MultiResult data;
  data["127.0.0.1#1"].data = Json::parse(
      R"({"stdvnm": "PDU A", "cfnrno": 24, "stimcm": [16.0, 16.5, 32.0], "idmaca": "00:1a:2b:3c:4d:5e", "stnmcm": 3.5})");
  data["127.0.0.1#2"].data = Json::parse(
      R"({"stdvnm": null, "cfnrno": null, "stimcm": null, "idmaca": "00:1a:2b:3c:4d:5f", "stnmcm": 0.25})");
  data["127.0.0.2#1"].data = Json::parse(
      R"({"stdvnm": "Rack 12 left side", "cfnrno": 8, "stimcm": [10.0], "idmaca": null, "stnmcm": null})");
  return data;
}

// The cells, fills and widths of the layout.
TEST_F(WorkbookTest, ExportLayout) {
  ASSERT_TRUE(workbook_.exportFile(path("book.xlsx"), sampleRead()));
  std::string error;
  const auto sheet = readActiveSheet(path("book.xlsx"), error);
  ASSERT_TRUE(sheet) << error;
  const Grid expected = {
      {"DO NOT EDIT RED CELLS", "stdvnm", "cfnrno", "stimcm", "c1", "c2", "c3", "idmaca", "stnmcm"},
      {"", "deviceName", "nrOutletsTotal", "maxInletAmps", "", "", "", "macAddress", "maxNeutralAmps"},
      {"127.0.0.1#1", "PDU A", "24", "", "16.0", "16.5", "32.0", "00:1a:2b:3c:4d:5e", "3.5"},
      {"127.0.0.1#2", "None", "None", "None", "", "", "", "00:1a:2b:3c:4d:5f", "0.25"},
      {"127.0.0.2#1", "Rack 12 left side", "8", "", "10.0", "", "", "None", "None"}};
  ASSERT_EQ(sheet->maxRow(), expected.size());
  ASSERT_EQ(sheet->maxColumn(), expected[0].size());
  for (uint32_t row = 1; row <= expected.size(); ++row) {
    for (uint32_t column = 1; column <= expected[0].size(); ++column) {
      const XlsxCell& cell = sheet->cell(row, column);
      EXPECT_EQ(cell.asText(), expected[row - 1][column - 1]) << columnName(column) << row;
      EXPECT_TRUE(cell.kind == XlsxCell::Kind::Text || cell.empty()) << "every value is text";
    }
  }

  pugi::xml_document book;
  ASSERT_TRUE(book.load_string(readPart(path("book.xlsx"), "xl/workbook.xml").c_str()));
  EXPECT_STREQ(book.child("workbook").child("sheets").child("sheet").attribute("name").value(), "Sheet");
  EXPECT_FALSE(book.child("workbook").child("sheets").child("sheet").next_sibling("sheet"));

  // Headers, names (also under the channel headers) and keys are filled; A1 and values not.
  pugi::xml_document styles;
  ASSERT_TRUE(styles.load_string(readPart(path("book.xlsx"), "xl/styles.xml").c_str()));
  auto formats = styles.child("styleSheet").child("cellXfs");
  auto fills = styles.child("styleSheet").child("fills");
  auto filled = [&](const pugi::xml_node& cell) {
    int index = cell.attribute("s").as_int(0);
    auto xf = formats.children("xf").begin();
    std::advance(xf, index);
    auto fill = fills.children("fill").begin();
    std::advance(fill, xf->attribute("fillId").as_int(0));
    auto pattern = fill->child("patternFill");
    return std::string(pattern.attribute("patternType").value()) == "solid" &&
           std::string(pattern.child("fgColor").attribute("rgb").value()) == "FFFFC7CE" &&
           std::string(pattern.child("bgColor").attribute("rgb").value()) == "FFFFC7CE";
  };
  pugi::xml_document sheetXml;
  ASSERT_TRUE(sheetXml.load_string(readPart(path("book.xlsx"), "xl/worksheets/sheet1.xml").c_str()));
  size_t cells = 0;
  for (auto row : sheetXml.child("worksheet").child("sheetData").children("row")) {
    for (auto cell : row.children("c")) {
      const auto place = parseCellReference(cell.attribute("r").value());
      ASSERT_TRUE(place);
      const bool header = place->second <= 2 && place->first >= 2;
      const bool key = place->first == 1 && place->second >= 3;
      EXPECT_EQ(filled(cell), header || key) << cell.attribute("r").value();
      ++cells;
    }
  }
  EXPECT_EQ(cells, 9u + 8 + 3 * 9 - 7) << "row 2's channel cells are written (filled); empty values not";

  // Each width is the longest text of its column, in characters (spreadsheet programs
  // store it with a little padding).
  std::map<uint32_t, double> widths;
  for (auto col : sheetXml.child("worksheet").child("cols").children("col")) {
    for (int c = col.attribute("min").as_int(); c <= col.attribute("max").as_int(); ++c) {
      widths[static_cast<uint32_t>(c)] = col.attribute("width").as_double();
    }
  }
  const std::vector<size_t> longest = {21, 17, 14, 12, 4, 4, 4, 17, 14};
  for (uint32_t column = 1; column <= longest.size(); ++column) {
    EXPECT_GE(widths[column], static_cast<double>(longest[column - 1])) << columnName(column);
    EXPECT_LT(widths[column], static_cast<double>(longest[column - 1]) + 1) << columnName(column);
  }
}

// Export then import without devices: every value comes back as its register's type;
// registers that could not be read come back as no value (numbers) or "None" (texts).
TEST_F(WorkbookTest, RoundTripWithoutDevices) {
  ASSERT_TRUE(workbook_.exportFile(path("book.xlsx"), sampleRead()));
  const auto [scheme, message] = workbook_.importFile(path("book.xlsx"));
  ASSERT_TRUE(scheme) << message;
  ASSERT_EQ(scheme->size(), 3u);
  RegisterValues first;
  first["idmaca"] = "00:1a:2b:3c:4d:5e";
  first["cfnrno"] = 24;
  first["stdvnm"] = "PDU A";
  first["stimcm"] = Value::List{16.0, 16.5, 32.0};
  first["stnmcm"] = 3.5;
  EXPECT_EQ(scheme->at("127.0.0.1#1").data, first);
  RegisterValues unread;
  unread["idmaca"] = "00:1a:2b:3c:4d:5f";
  unread["cfnrno"] = Value();
  unread["stdvnm"] = "None";
  unread["stimcm"] = Value::List{Value(), Value(), Value()};
  unread["stnmcm"] = 0.25;
  EXPECT_EQ(scheme->at("127.0.0.1#2").data, unread);
  EXPECT_EQ(scheme->at("127.0.0.2#1").data.at("stimcm"), (Value::List{10.0, Value(), Value()}));
  EXPECT_EQ(scheme->at("127.0.0.2#1").data.at("idmaca"), Value("None"));
}

// Workbooks kept in the repository: one written by the export, and the same re-saved
// by LibreOffice Calc (shared strings, numbers stored as numbers, styled empty cells).
TEST_F(WorkbookTest, FixturesImportAlike) {
  const std::string folder = std::string(TKMT_SOURCE_DIR) + "/tests/fixtures/workbook/";
  const auto exported = workbook_.importFile(folder + "exported.xlsx");
  ASSERT_TRUE(exported.first) << exported.second;
  const auto resaved = workbook_.importFile(folder + "resaved-libreoffice.xlsx");
  ASSERT_TRUE(resaved.first) << resaved.second;
  ASSERT_EQ(exported.first->size(), resaved.first->size());
  for (const auto& [key, entry] : *exported.first) EXPECT_EQ(resaved.first->at(key).data, entry.data) << key;
  const auto edited = workbook_.importFile(folder + "edited-libreoffice.xlsx");
  ASSERT_TRUE(edited.first) << edited.second;
  EXPECT_EQ(edited.first->at("127.0.0.1#1").data.at("cfnrno"), Value(30)) << "a number typed in the program";
}

// With LibreOffice installed, a fresh export re-saved by it imports the same.
TEST_F(WorkbookTest, ResavedByLibreOffice) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  ASSERT_TRUE(workbook_.exportFile(path("book.xlsx"), sampleRead()));
  fs::create_directories(path("out"));
  const std::string command = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                              "' soffice --headless --calc --convert-to xlsx --outdir out book.xlsx >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto original = workbook_.importFile(path("book.xlsx"));
  const auto resaved = workbook_.importFile(path("out/book.xlsx"));
  ASSERT_TRUE(original.first) << original.second;
  ASSERT_TRUE(resaved.first) << resaved.second;
  for (const auto& [key, entry] : *original.first) EXPECT_EQ(resaved.first->at(key).data, entry.data) << key;
}
