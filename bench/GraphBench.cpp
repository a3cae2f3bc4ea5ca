// The topology graph's painting. One repaint of a 1,000-device graph in normal mode (40
// rings of 25) on a 1280 x 800 canvas, fitted (every node visible, at a small scale) and
// zoomed in as far as the limit allows (a drag across a few nodes): limit 20 ms each. A 10,000-device fleet (360
// rings of 25 and 1,000 single-unit interfaces) in compact mode, generated, laid out
// and painted once: limit 1 s. "of_limit" is the time over its limit.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <chrono>

#include "app/graph/GraphHandler.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace {

const QSize kCanvas(1280, 800);

// Devices that reach nothing, with what a read would have cached.
class Fleet {
 public:
  explicit Fleet(tkmt::Settings& settings) : settings_(settings) {}

  void ring(const std::string& ip, int units) {
    auto communicator = std::make_shared<dedar::Communicator>(&settings_, ip, std::nullopt, std::vector<dedar::Protocol>{});
    for (int n = 1; n <= units; ++n) {
      auto device = dedar::makeDevice(n % 7 == 0 ? "quarn" : "kelvoplus", &settings_, ip, static_cast<uint16_t>(n),
                                      communicator);
      device->setCacheExpire(-1);
      device->load(n == 1, std::nullopt, std::nullopt);
      if (n == 1) {
        device->storeValue("host", "horist", dedar::Value(1));
        device->storeValue("host", "hobrin", dedar::Value(0));
      }
      device->storeValue("identification", "idfwvs", dedar::Value(264));
      device->storeValue("settings", "stdvnm", dedar::Value("Rack " + ip + " unit " + std::to_string(n)));
      devices.push_back(device);
    }
  }

  std::vector<dedar::DevicePtr> devices;

 private:
  tkmt::Settings& settings_;
};

std::string address(int n) { return "10." + std::to_string(n / 250 / 250) + "." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1); }

struct Window {
  QTemporaryDir dir;
  tkmt::Settings settings{dir.filePath(tkmt::CONFIG_FILE_NAME), std::make_shared<tkmt::MemorySecretStore>()};
  QMainWindow host;
  std::unique_ptr<tkmt::GraphHandler> handler;

  Window() {
    tkmt::loadForm(&host, "Main.ui");
    tkmt::findWidget<QStackedWidget>(&host, "s_interfaces")->setCurrentIndex(2);
    handler = std::make_unique<tkmt::GraphHandler>(&host, tkmt::MainForm(&host), settings,
                                                   tkmt::GraphHandler::WindowHooks{});
    handler->setGraphViewRegisters(dedar::mnemonicsToRegisters({"stdvnm", "idfwvs"}));
    host.show();
    host.resize(host.size() + kCanvas - tkmt::findWidget<QWidget>(&host, "device_graph")->size());
    QApplication::processEvents();
  }

  QSize canvasSize() const { return tkmt::findWidget<QWidget>(&host, "device_graph")->size(); }

  // Generates on this thread, as the worker would.
  void generate(const std::vector<dedar::DevicePtr>& devices, bool compact) {
    tkmt::GraphGenerator generator(&settings);
    generator.generateGraph(devices, compact, handler->graphViewRegisters());
    handler->renderGraph(generator.result());
  }

  double paintOnce(QImage& canvas) {
    const auto started = std::chrono::steady_clock::now();
    QPainter painter(&canvas);
    painter.fillRect(canvas.rect(), Qt::white);
    handler->paintGraph(painter, canvas.size());
    painter.end();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

void BM_Repaint1000(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Window window;
  Fleet fleet(window.settings);
  for (int ring = 0; ring < 40; ++ring) fleet.ring(address(ring), 25);
  window.generate(fleet.devices, false);
  QImage canvas(window.canvasSize(), QImage::Format_ARGB32_Premultiplied);
  const bool fitted = state.range(0) == 0;
  window.handler->viewFit();
  if (!fitted) {
    // As close as the zoom limit lets the operator come.
    for (int n = 0; n < 20; ++n) window.handler->graphZoomIn();
    window.handler->setViewport({0, -2000});
  }
  double seconds = 0;
  double step = 0;
  for (auto _ : state) {
    // Each repaint a few pixels further, as while dragging.
    const QPointF drag = QPointF(fitted ? 0 : 3, fitted ? 0 : -5) / window.handler->zoomFactor();
    window.handler->setViewport(window.handler->viewport() + drag * (step++ < 200 ? 1 : -1));
    if (step >= 400) step = 0;
    seconds += window.paintOnce(canvas);
  }
  state.counters["nodes_painted"] = static_cast<double>(window.handler->deviceObjects().size());
  state.counters["zoom"] = window.handler->zoomFactor();
  state.counters["of_limit"] = seconds / static_cast<double>(state.iterations()) / 0.020;
}

void BM_CompactGenerateAndPaint10000(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Window window;
  Fleet fleet(window.settings);
  int n = 0;
  for (; n < 360; ++n) fleet.ring(address(n), 25);
  for (; n < 1360; ++n) fleet.ring(address(n), 1);
  QImage canvas(window.canvasSize(), QImage::Format_ARGB32_Premultiplied);
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    window.generate(fleet.devices, true);  // fitted to the canvas
    window.paintOnce(canvas);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  if (fleet.devices.size() != 10000) state.SkipWithError("fleet size");
  state.counters["canvas_width"] = window.canvasSize().width();
  state.counters["nodes_painted"] = static_cast<double>(window.handler->deviceObjects().size());
  state.counters["of_limit"] = seconds / static_cast<double>(state.iterations()) / 1.0;
}

}  // namespace

BENCHMARK(BM_Repaint1000)->Arg(0)->Arg(1)->ArgNames({"zoom_1"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactGenerateAndPaint10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
