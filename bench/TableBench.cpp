// Filling the device table from a prepared TableData (the read is already done): 1,000
// and 10,000 devices, with the built-in register columns and with a nine-register
// preset. Each fill includes sorting, column fitting and the first paint. The limits
// are 0.3 s for 1,000 devices and 2 s for 10,000; "of_limit" is the time over its limit.
// BENCH_TABLE_MEMORY=1 instead loads 10,000 devices (250 rings x 40 units, dedar-sim as
// a process of its own on BENCH_NET's /24, 127.0.2.* without), reads the "Basic
// Settings 1" preset into the table as the window does, and prints the peak memory.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "bench/SimProcess.h"
#include "dedar/DeviceManager.h"
#include "dedar/Presets.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace {

// Makes up the table's input without asking a device. Every value follows from the row number n,
// so each run sorts and fits the same data. The header comes from the same register list as the
// row values, which keeps the columns in step with them.
tkmt::TableData prepared(int devices, const std::vector<dedar::Register>& registers) {
  using tkmt::StatusState;
  tkmt::TableData data;
  tkmt::tableHeader(registers, data.header, data.header_tooltips);
  data.rows = devices;
  data.cols = data.header.size();
  const StatusState states[] = {StatusState::Online, StatusState::Warning, StatusState::Offline, StatusState::NoIpapi,
                                StatusState::NoWebapi};
  for (int n = 0; n < devices; ++n) {
    dedar::Json values = dedar::Json::object();
    for (const auto& reg : registers) {
      if (reg.Type == dedar::RegisterType::INT) {
        // Numbers repeat every 70 rows, from 200 to 269, so sorting such a column meets many equal
        // values.
        values[reg.Mnemonic] = 200 + n % 70;
      } else {
        // 7919 shares no factor with 1,000,000, so the numbers stay distinct for fewer than a
        // million rows, yet do not rise with n: row 1 gives SN1007919, row 127 gives SN1005713.
        // Adding 1,000,000 keeps seven digits in each.
        values[reg.Mnemonic] = "SN" + std::to_string(1000000 + n * 7919 % 1000000);
      }
    }
    const std::string ip = "10.0." + std::to_string(n / 32 / 250) + "." + std::to_string(n / 32 % 250 + 1);
    tkmt::DeviceStatus status{states[n % 5], "Device online"};
    data.data.push_back(tkmt::makeRow(status, "KELVOPLUS", ip, n % 32 + 1, &values, registers));
  }
  return data;
}

// The window, handler and data are made once, outside the timed loop. Iterations share them, so
// from the second one on a fill meets the table as the previous fill left it.
void BM_TableFill(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  // The second argument picks a list: 2 takes the two registers, and other values take the nine.
  const auto registers = state.range(1) == 2 ? dedar::mnemonicsToRegisters({"idfwvs", "idsnbr"})
                                             : dedar::mnemonicsToRegisters({"idtkdm", "idfwvs", "idonbr", "idpart",
                                                                            "idsnbr", "idchip", "idaddr", "idfwbd",
                                                                            "idmaca"});
  // A temporary folder and a secret store in memory keep the run away from the user's own
  // settings. The folder is declared first, so it outlasts the settings that point into it.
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
  // Qt paints only visible widgets, so without this the loop would leave out the paint. The events
  // handled next take the window's own first showing out of the measured time.
  window.show();
  QApplication::processEvents();
  // Declared after the window, so it is destroyed while the table and label it was given still
  // exist.
  tkmt::TableHandler handler(table, counter, manager, settings, {});
  const tkmt::TableData data = prepared(devices, registers);

  // Timed by hand next to the library's own clock, because the counter below needs the seconds as
  // a number.
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    handler.tableDataFill(data);
    QApplication::processEvents();  // layout and the first paint
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // Checked once, outside the timing: a fill that lost rows is reported as an error and not as a
  // fast result.
  if (table->rowCount() != devices) state.SkipWithError("rows missing");
  const double limit = devices <= 1000 ? 0.3 : 2.0;
  // The mean time of a fill divided by the limit: 0.5 s for 10,000 devices gives 0.25, and a value
  // above 1 misses the limit.
  state.counters["of_limit"] = seconds / static_cast<double>(state.iterations()) / limit;
  state.SetItemsProcessed(state.iterations() * devices);
}

// Linux gives ru_maxrss in kilobytes. It is the highest value so far and never falls, so a later
// reading includes earlier peaks. RUSAGE_SELF leaves out child processes.
double peakMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

int tableMemory() {
  using dedar::Json;
  constexpr int kRings = 250, kUnits = 40;
  // The first three octets without a trailing dot; the rings take .1 to .250 below it.
  const std::string net = getenv("BENCH_NET") ? getenv("BENCH_NET") : "127.0.2";
  // Port 0 lets the system choose a free port. The listener is a temporary that ends with this
  // statement, and all the rings then use the number it got.
  const uint16_t port = dedar::TcpListener(net + ".1", 0).port();
  Json interfaces = Json::array();
  dedar::TargetMap targets;
  for (int ring = 0; ring < kRings; ++ring) {
    const std::string ip = net + "." + std::to_string(ring + 1);
    Json units = Json::array();
    for (int unit = 1; unit <= kUnits; ++unit) {
      units.push_back(Json{{"address", unit},
                           {"hwid", std::to_string(ring) + "-" + std::to_string(unit) + "-7"},
                           {"idspdt", 2},
                           {"idfwvs", 264}});
    }
    interfaces.push_back(Json{{"ip", ip}, {"ipapi_port", port}, {"ipapi_key", "0123456789abcdef"}, {"ring", units}});
    dedar::ConnectionParams params;
    // Has to match the key given to the simulated interface above. With WEBAPI excluded, the load
    // is left with IPAPI.
    params.ipapi_key = "0123456789abcdef";
    params.dontUse = {dedar::Protocol::WEBAPI};
    targets[ip] = params;
  }
  bench::SimProcess simulator(Json{{"interfaces", interfaces}}, DEDAR_SIM_PATH);
  QTemporaryDir dir;
  tkmt::Settings settings(dir.filePath(tkmt::CONFIG_FILE_NAME), std::make_shared<tkmt::MemorySecretStore>());
  // Written before the manager starts its load, since the port is only known at run time and has
  // to be the simulator's.
  settings.writeConfig(Json{{"ipapi_port", port}, {"scan_timeout", 0.5}, {"max_threads", 254}});
  const double start = peakMB();
  dedar::DeviceManager manager(&settings);
  manager.startLoadInterfaces(targets);
  // Waits for the start before polling for the end. The devices are counted only after the load
  // has stopped and its threads are closed.
  manager.progress()->waitForInit();
  while (manager.progress()->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  manager.progress()->closeThreads();
  const size_t devices = manager.devices().size();
  const double identified = peakMB();

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* table = new QTableWidget(&window);
  auto* counter = new QLabel(&window);
  layout->addWidget(table);
  layout->addWidget(counter);
  window.resize(1280, 800);
  window.show();
  QApplication::processEvents();
  tkmt::TableHandler handler(table, counter, manager, settings, {});
  // The order matters: the registers decide what the prepare step reads, and the fill without an
  // argument shows what was prepared.
  handler.setDeviceListRegisters(dedar::mnemonicsToRegisters(*dedar::Presets(settings).getPreset("Basic Settings 1")));
  handler.tableDataPrepare(manager.devices());
  handler.tableDataFill();
  QApplication::processEvents();
  std::printf("memory: the window's table with the \"Basic Settings 1\" preset read from %zu devices (%d rows "
              "shown) peaks at %.1f MB resident (goal under 200 MB); at start %.1f MB, after identification %.1f MB\n",
              devices, table->rowCount(), peakMB(), start, identified);
  // Exit code 0 needs all 10,000 devices both found and shown, so a low peak from an incomplete
  // load does not pass. The memory goal itself is printed, not checked.
  return devices == kRings * kUnits && table->rowCount() == static_cast<int>(devices) ? 0 : 1;
}

}  // namespace

// Each pair is the device count and the register choice. Real time is used so that the result is
// wall-clock time, as the limits are.
BENCHMARK(BM_TableFill)
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Args({10000, 9})
    ->ArgNames({"devices", "registers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The platform has to be set before QApplication is constructed, because Qt picks its platform
// plugin there. The memory run returns before the benchmark library is started, so its exit code
// becomes the program's.
int main(int argc, char** argv) {
  // The memory row under scripts/with-desktop-session draws on its X display, as the window does.
  if (!getenv("BENCH_TABLE_MEMORY") || !getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  if (getenv("BENCH_TABLE_MEMORY")) return tableMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
