// The settings workbook of a large fleet read: 1,000 devices with 50 registers each
// (the first 50 readable registers of the catalogue, channels included), exported to a
// file and imported back. Each must take under 1 s; "of_limit" is the time over that.
//
// And the memory an import of hostile workbooks takes: a 9 kB file whose one 8 MB
// shared string 200 cells show, and a 70 kB file of 16 million empty cells. The peak
// (the process's resident high-water mark, reset before each import) must stay under
// 256 MB and a small multiple of the largest part unpacked; "of_limit" is the peak over
// 256 MB, "of_part" the peak's rise over that part's size.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"
#include "tests/support/XlsxBuilder.h"

namespace {

constexpr int kDevices = 1000;
constexpr size_t kRegisters = 50;
constexpr double kLimitSeconds = 1.0;

// A Read of "-" marks a register that cannot be read. The result points into the catalogue instead
// of copying it, so it relies on the container behind Registers() staying alive.
std::vector<const dedar::Register*> readableRegisters() {
  std::vector<const dedar::Register*> registers;
  for (const auto& reg : dedar::Registers()) {
    if (reg.Read != "-" && registers.size() < kRegisters) registers.push_back(&reg);
  }
  return registers;
}

// Makes a value that fits the register's type and varies with the device, so that the sheet is not
// one value repeated.
dedar::Json valueOf(const dedar::Register& reg, int device) {
  switch (reg.Type) {
    case dedar::RegisterType::INT:
      // idmaca is handled apart from the other INT registers because its value is a text. 10 +
      // device % 90 keeps the last pair at two digits: device 95 gives 15.
      return reg.Mnemonic == "idmaca" ? dedar::Json("00:1a:2b:3c:4d:" + std::to_string(10 + device % 90))
                                      : dedar::Json(device % 250);
    case dedar::RegisterType::FD:
      return dedar::Json(12.5 + device % 7);
    case dedar::RegisterType::IPV4:
      return dedar::Json("10.0.0." + std::to_string(device % 250));
    default:
      return dedar::Json("unit " + std::to_string(device));
  }
}

dedar::MultiResult fleetRead() {
  dedar::MultiResult read;
  const auto registers = readableRegisters();
  for (int n = 0; n < kDevices; ++n) {
    dedar::Json values = dedar::Json::object();
    for (const auto* reg : registers) {
      // A register with several channels holds an array with one entry per channel, here all
      // equal; the others hold the plain value.
      if (reg->channelCount() > 1) {
        values[reg->Mnemonic] = dedar::Json::array();
        for (uint32_t c = 0; c < reg->channelCount(); ++c) values[reg->Mnemonic].push_back(valueOf(*reg, n));
      } else {
        values[reg->Mnemonic] = valueOf(*reg, n);
      }
    }
    read["10.0." + std::to_string(n / 32 / 250) + "." + std::to_string(n / 32 % 250 + 1) + "#" +
         std::to_string(n % 32 + 1)]
        .data = std::move(values);
  }
  return read;
}

struct Fixture {
  // Members are built in the order they are declared below, which must stay as it is: the manager
  // needs the config and the workbook needs the manager.
  Fixture() : config("/nonexistent"), manager(&config), workbook(manager), read(fleetRead()) {}
  dedar::DEDAR config;
  dedar::DeviceManager manager;
  dedar::XLSXFile workbook;
  dedar::MultiResult read;
  // The process id keeps two runs at the same time from writing the same file.
  std::string path = (std::filesystem::temp_directory_path() / ("dedar-bench-" + std::to_string(getpid()) + ".xlsx")).string();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Takes the summed seconds of all iterations, so it divides by their number first.
void report(benchmark::State& state, double seconds) {
  state.counters["of_limit"] = seconds / static_cast<double>(state.iterations()) / kLimitSeconds;
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_WorkbookExport(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!f.workbook.exportFile(f.path, f.read)) state.SkipWithError("export failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.path));
  size_t columns = 0;
  // A register with several channels counts one column for itself and one per channel, so 8
  // channels make 9 columns.
  for (const auto* reg : readableRegisters()) columns += reg->channelCount() > 1 ? 1 + reg->channelCount() : 1;
  state.counters["columns"] = static_cast<double>(columns);
  report(state, seconds);
}

void BM_WorkbookImport(benchmark::State& state) {
  auto& f = fixture();
  // Exports its own file, untimed, so that the import also works when a filter leaves
  // BM_WorkbookExport out.
  if (!f.workbook.exportFile(f.path, f.read)) state.SkipWithError("export failed");
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto [scheme, message] = f.workbook.importFile(f.path);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // An import that reads fewer devices than were exported would look fast, so the count is
    // checked, after the clock has been read.
    if (!scheme || scheme->size() != kDevices) state.SkipWithError(("import failed: " + message).c_str());
  }
  report(state, seconds);
}

// Resident memory in MiB: the high-water mark, or the current size.
double residentMiB(const char* field) {
  // The field is passed with its colon, such as "VmHWM:". stod skips the blanks before the number
  // and stops at the unit; the division turns KiB into MiB. A field that is not found gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// Lowers the high-water mark to the present size (Linux 4.0 and later).
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Without the flush the text could sit in the buffer until the destructor, and a refused write
  // would not show in the result.
  clear.flush();
  return static_cast<bool>(clear);
}

// Paths of the workbooks written so far, kept so that main() can delete them at the end.
std::vector<std::string>& created() {
  static std::vector<std::string> paths;
  return paths;
}

struct Hostile {
  std::string path;
  // Bytes of the larger of sheet and shared strings before packing, the size that "of_part"
  // compares the memory with.
  size_t largestPart;
};

// Packs the given parts into a minimal workbook with one sheet. An empty shared text means the
// file has neither a shared strings part nor a relationship to one.
Hostile writeHostile(const std::string& name, const std::string& sheet, const std::string& shared) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("dedar-bench-" + name + "-" + std::to_string(getpid()) + ".xlsx")).string();
  std::map<std::string, std::string> parts = {
      {"_rels/.rels", testing_support::kRootRels},
      {"xl/workbook.xml", testing_support::workbookXml(1)},
      {"xl/_rels/workbook.xml.rels",
       testing_support::workbookRels({"worksheets/sheet1.xml"}, shared.empty() ? "" : "sharedStrings.xml")},
      {"xl/worksheets/sheet1.xml", sheet}};
  if (!shared.empty()) parts["xl/sharedStrings.xml"] = shared;
  testing_support::writeZip(path, parts);
  created().push_back(path);
  return {path, std::max(sheet.size(), shared.size())};
}

// One 8 MB text shown by 200 device rows.
const Hostile& sharedStringBomb() {
  // The file is written once, at the first call. The large strings it is made from are local to
  // the lambda and are released before any import is measured.
  static const Hostile file = [] {
    // Cells refer to these by position: 0 is the mnemonic, 1 the column name and 2 the long text.
    // If every one of the 200 cells got its own copy, that would be 1,600 MiB, far over the 256 MB
    // limit.
    const std::string shared = "<sst><si><t>stdvnm</t></si><si><t>deviceName</t></si><si><t>" +
                               std::string(8u << 20, 'n') + "</t></si></sst>";
    std::string sheet = R"(<worksheet><sheetData><row r="1"><c r="B1" t="s"><v>0</v></c></row>)"
                        R"(<row r="2"><c r="B2" t="s"><v>1</v></c></row>)";
    for (int n = 0; n < 200; ++n) {
      // Rows 1 and 2 are the headings, so devices start at row 3: n = 0 is row 3 with unit 1 and n
      // = 199 is row 202 with unit 200.
      const std::string row = std::to_string(n + 3);
      sheet += "<row r=\"" + row + "\"><c r=\"A" + row + "\" t=\"inlineStr\"><is><t>10.0.0.1#" + std::to_string(n + 1) +
               "</t></is></c><c r=\"B" + row + "\" t=\"s\"><v>2</v></c></row>";
    }
    return writeHostile("shared", sheet + "</sheetData></worksheet>", shared);
  }();
  return file;
}

// A device row, then 1,000 rows of 16,000 empty cells each.
const Hostile& emptyCells() {
  static const Hostile file = [] {
    std::string sheet =
        R"(<worksheet><sheetData><row r="1"><c r="B1" t="inlineStr"><is><t>stdvnm</t></is></c></row>)"
        R"(<row r="2"><c r="B2" t="inlineStr"><is><t>deviceName</t></is></c></row>)"
        R"(<row r="3"><c r="A3" t="inlineStr"><is><t>10.0.0.1#1</t></is></c>)"
        R"(<c r="B3" t="inlineStr"><is><t>Rack</t></is></c></row>)";
    std::string empties;
    for (int n = 0; n < 16000; ++n) empties += "<c/>";
    // The 11 is the length of "<row>" and "</row>" together. 16,000 cells of 4 characters make
    // 64,011 per row, about 64 MB in all, and reserving it avoids copying the text each time it
    // grows.
    sheet.reserve(sheet.size() + 1000 * (empties.size() + 11) + 32);
    for (int n = 0; n < 1000; ++n) sheet += "<row>" + empties + "</row>";
    return writeHostile("empty", sheet + "</sheetData></worksheet>", "");
  }();
  return file;
}

// The order in the loop matters: note the present size, lower the high-water mark to it, import,
// then read the mark. Memory the import has freed by then still shows in the mark.
void importPeak(benchmark::State& state, const Hostile& file) {
  auto& f = fixture();
  double peak = 0;
  double rise = 0;
  std::string message;
  for (auto _ : state) {
    const double before = residentMiB("VmRSS:");
    // If this fails, the mark may still hold the peak of something that ran earlier, so the
    // figures would not belong to this import.
    if (!resetPeak()) state.SkipWithError("the high-water mark cannot be reset here");
    // Only the message is kept. A refused import is a valid outcome here, and the label set at the
    // end shows which it was.
    message = f.workbook.importFile(file.path).second;
    peak = std::max(peak, residentMiB("VmHWM:"));
    // Measured from the size just before the same import, so what the process already held is left
    // out: a rise of 40 MiB for an 8 MiB part gives an "of_part" of 5.
    rise = std::max(rise, residentMiB("VmHWM:") - before);
  }
  const double part = static_cast<double>(file.largestPart) / (1u << 20);
  state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(file.path)) / 1024.0;
  state.counters["part_MB"] = part;
  state.counters["peak_MB"] = peak;
  state.counters["rise_MB"] = rise;
  state.counters["of_limit"] = peak / 256.0;
  state.counters["of_part"] = rise / part;
  state.SetLabel(message.empty() ? "imported" : message.substr(0, 60));
}

// The file is built while the argument is evaluated, before the timed loop starts.
void BM_WorkbookImportSharedStringBomb(benchmark::State& state) { importPeak(state, sharedStringBomb()); }
void BM_WorkbookImportEmptyCells(benchmark::State& state) { importPeak(state, emptyCells()); }

}  // namespace

// Benchmarks run in the order they are registered. The memory ones come first because their peak
// is that of the whole process, and heap left over from the export and import runs would add to
// it.
BENCHMARK(BM_WorkbookImportSharedStringBomb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorkbookImportEmptyCells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorkbookExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkbookImport)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // remove() does not mind a file that is not there, as when a filter skipped the export and
  // import benchmarks.
  std::filesystem::remove(fixture().path);
  for (const auto& path : created()) std::filesystem::remove(path);
  return 0;
}
