// The settings workbook of a large fleet read: 1,000 devices with 50 registers each
// (the first 50 readable registers of the catalogue, channels included), exported to a
// file and imported back. Each must take under 1 s; "of_limit" is the time over that.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"

namespace {

constexpr int kDevices = 1000;
constexpr size_t kRegisters = 50;
constexpr double kLimitSeconds = 1.0;

std::vector<const dedar::Register*> readableRegisters() {
  std::vector<const dedar::Register*> registers;
  for (const auto& reg : dedar::Registers()) {
    if (reg.Read != "-" && registers.size() < kRegisters) registers.push_back(&reg);
  }
  return registers;
}

dedar::Json valueOf(const dedar::Register& reg, int device) {
  switch (reg.Type) {
    case dedar::RegisterType::INT:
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
  Fixture() : config("/nonexistent"), manager(&config), workbook(manager), read(fleetRead()) {}
  dedar::DEDAR config;
  dedar::DeviceManager manager;
  dedar::XLSXFile workbook;
  dedar::MultiResult read;
  std::string path = (std::filesystem::temp_directory_path() / ("dedar-bench-" + std::to_string(getpid()) + ".xlsx")).string();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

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
  for (const auto* reg : readableRegisters()) columns += reg->channelCount() > 1 ? 1 + reg->channelCount() : 1;
  state.counters["columns"] = static_cast<double>(columns);
  report(state, seconds);
}

void BM_WorkbookImport(benchmark::State& state) {
  auto& f = fixture();
  if (!f.workbook.exportFile(f.path, f.read)) state.SkipWithError("export failed");
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto [scheme, message] = f.workbook.importFile(f.path);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!scheme || scheme->size() != kDevices) state.SkipWithError(("import failed: " + message).c_str());
  }
  report(state, seconds);
}

}  // namespace

BENCHMARK(BM_WorkbookExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkbookImport)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(fixture().path);
  return 0;
}
