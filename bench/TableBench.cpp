// Filling the device table from a prepared TableData (the read is already done): 1,000
// and 10,000 devices, with the built-in register columns and with a nine-register
// preset. Each fill includes sorting, column fitting and the first paint. The limits
// are 0.3 s for 1,000 devices and 2 s for 10,000; "of_limit" is the time over its limit.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <chrono>

#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace {

// Builds the rows in memory with the table's own helpers, tableHeader() and makeRow(), from the
// same register list, so that cells and header line up.
tkmt::TableData prepared(int devices, const std::vector<dedar::Register>& registers) {
  using tkmt::StatusState;
  tkmt::TableData data;
  tkmt::tableHeader(registers, data.header, data.header_tooltips);
  data.rows = devices;
  // Taken from the finished header, not from the number of registers, so it covers whatever
  // columns tableHeader() put there.
  data.cols = data.header.size();
  const StatusState states[] = {StatusState::Online, StatusState::Warning, StatusState::Offline, StatusState::NoIpapi,
                                StatusState::NoWebapi};
  for (int n = 0; n < devices; ++n) {
    dedar::Json values = dedar::Json::object();
    for (const auto& reg : registers) {
      if (reg.Type == dedar::RegisterType::INT) {
        // Only 70 different values, 200 to 269, so a column of these has many equal cells.
        values[reg.Mnemonic] = 200 + n % 70;
      } else {
        // The step of 7919 shares no factor with 1,000,000, so the texts stay distinct for up to a
        // million devices but do not come in order: device 126 gets SN1997794 and device 127 gets
        // SN1005713.
        values[reg.Mnemonic] = "SN" + std::to_string(1000000 + n * 7919 % 1000000);
      }
    }
    const std::string ip = "10.0." + std::to_string(n / 32 / 250) + "." + std::to_string(n / 32 % 250 + 1);
    tkmt::DeviceStatus status{states[n % 5], "Device online"};
    data.data.push_back(tkmt::makeRow(status, "KELVOPLUS", ip, n % 32 + 1, &values, registers));
  }
  return data;
}

void BM_TableFill(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  // A second argument of 2 picks the short list; any other value gives the nine registers.
  const auto registers = state.range(1) == 2 ? dedar::mnemonicsToRegisters({"idfwvs", "idsnbr"})
                                             : dedar::mnemonicsToRegisters({"idtkdm", "idfwvs", "idonbr", "idpart",
                                                                            "idsnbr", "idchip", "idaddr", "idfwbd",
                                                                            "idmaca"});
  QTemporaryDir dir;
  tkmt::Settings settings(dir.filePath(tkmt::CONFIG_FILE_NAME), std::make_shared<tkmt::MemorySecretStore>());
  dedar::DeviceManager manager(&settings);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* table = new QTableWidget(&window);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* counter = new QLabel(&window);
  layout->addWidget(table);
  layout->addWidget(counter);
  window.resize(1280, 800);
  // The window is shown and its first events handled before the clock runs, so its own set-up does
  // not count towards the first fill. It has to be visible for the later processEvents() to paint.
  window.show();
  QApplication::processEvents();
  // Declared after the table, the manager and the settings it works with, so it is destroyed
  // before them.
  tkmt::TableHandler handler(table, counter, manager, settings, {});
  const tkmt::TableData data = prepared(devices, registers);

  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // From the second iteration on, the table still holds the rows of the previous fill, and
    // replacing them is part of the measured time.
    handler.tableDataFill(data);
    QApplication::processEvents();  // layout and the first paint
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // Also catches fills that add to the old rows rather than replace them.
  if (table->rowCount() != devices) state.SkipWithError("rows missing");
  const double limit = devices <= 1000 ? 0.3 : 2.0;
  // The mean time of a fill over the limit: 0.15 s for 1,000 devices gives 0.5, and anything above
  // 1 is too slow.
  state.counters["of_limit"] = seconds / static_cast<double>(state.iterations()) / limit;
  state.SetItemsProcessed(state.iterations() * devices);
}

}  // namespace

BENCHMARK(BM_TableFill)
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Args({10000, 9})
    ->ArgNames({"devices", "registers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  // Has to be set before the QApplication is created, which picks the platform then. With
  // "offscreen" no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
