#pragma once
// The topology graph on the main window's graph tab: starts the generation, paints the
// rings as columns of device labels and images joined by arrows, zooms and pans, and
// opens a device's context menu with the window's tasks for that one device.
//
// Every label is laid out and every image loaded once per graph; a repaint paints only
// the nodes inside the canvas, so panning a large fleet stays smooth.
#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QPointF>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/forms/MainForm.h"
#include "app/graph/GraphGenerator.h"
#include "app/graph/PaintDevice.h"
#include "dedar/ProgressManager.h"
#include "dedar/tkdm/Registers.h"

class QCheckBox;
class QMenu;
class QPainter;
class QKeyEvent;
class QWheelEvent;
class QWidget;

namespace tkmt {

class Settings;

class GraphHandler : public QObject {
 public:
  using Devices = std::vector<dedar::DevicePtr>;
  // The window's side: its tasks for one device, and regenerating the graph
  // (graphLoadGUI). A task left empty shows its menu entry disabled.
  struct WindowHooks {
    std::function<void(const dedar::DevicePtr&)> showInDeviceList;
    std::function<void(const Devices&)> readFrom;
    std::function<void(const Devices&)> writeTo;
    std::function<void(const Devices&)> FWUpdate;
    std::function<void(const Devices&)> restartCPU;
    std::function<void()> regenerate;
  };

  static constexpr double INTERFACE_W = 600;
  static constexpr double MARGIN_X = 200;
  static constexpr double MARGIN_Y = 50;
  static constexpr double ARROW_WIDTH = 8;
  static constexpr double ARROW_HEAD_INCR = 1.5;
  static constexpr double ARROW_POINT_HEIGHT = 15;
  static constexpr double RING_CLOSE_MARGIN = 40;
  static const QColor ARROW_COLOR;
  static const QColor ALERT_COLOR;

  enum class ArrowType { Normal, Broken };
  enum class ClosingState { Open, Closed, Unknown };

  // form holds the graph tab's widgets; window is the main window they are on.
  GraphHandler(QWidget* window, const MainForm& form, Settings& settings, WindowHooks hooks,
               QObject* parent = nullptr);
  ~GraphHandler() override;

  void abort();
  void startGenerateGraph(const Devices& devices);
  // The progress object of the current generation, or none.
  std::shared_ptr<dedar::ProgressManager> progress() const { return progress_; }
  // Takes the generator's result (its progress is done).
  void renderGraph();
  // Shows a ready model, as renderGraph does with the generator's (tests, benchmarks).
  void renderGraph(GraphResult graph);
  bool autoCompactMode(size_t numDevices) const;
  void setCompactMode(bool mode);
  std::optional<bool> getCompactMode() const { return graphCompactMode_; }
  void toggleCompactMode();
  void graphViewOptions();
  void setGraphViewRegisters(std::vector<dedar::Register> registers) { graphViewRegisters_ = std::move(registers); }
  const std::vector<dedar::Register>& graphViewRegisters() const { return graphViewRegisters_; }

  void viewFit();
  // The least zoom at which the labels stay readable: Fit goes no further.
  double readableZoom() const;
  void setZoom(double zoom);
  void graphZoomIn() { setZoom(1.5); }
  void graphZoomOut() { setZoom(1 / 1.5); }
  void reset(bool resetAll);

  // The context menu's tasks for the device of the last menu.
  void showInDeviceList();
  void readFrom();
  void writeTo();
  void FWUpdate();
  void restartCPU();

  double zoomFactor() const { return graphZoomFactor_; }
  QPointF viewport() const { return {viewportX_, viewportY_}; }
  void setViewport(QPointF offset);
  std::optional<double> maxWidth() const { return maxWidth_; }
  std::optional<double> winWidth() const { return winWidth_; }
  const std::vector<PaintDevice>& deviceObjects() const { return deviceObjects_; }
  dedar::DevicePtr lastClickedDevice() const { return lastClickedDevice_; }
  bool hasGraph() const { return graph_.has_value(); }
  const GraphGenerator& generator() const { return *generator_; }

  // The painting, on any painter over a canvas of that size (the canvas's paint event
  // and the benchmark).
  void paintGraph(QPainter& painter, const QSize& canvasSize);
  static void drawArrow(QPainter& qp, double x, double y, double h, ArrowType arrowType);
  static void drawClosingArrow(QPainter& qp, double x, double y, double height, ClosingState status);
  // ringStatus is a device position and devices the number of devices the ring stands
  // for (a packed node counts its devices).
  static ClosingState closingState(int64_t ringStatus, int64_t devices);
  // The node below which the ring's break is drawn: the one holding the device at the
  // break position (a break inside a packed run is drawn below the packed node); none
  // for the last node, which has no arrow below it, or for a ring that is not broken.
  static std::optional<size_t> brokenBelow(int64_t ringStatus, const std::vector<int64_t>& packedCounts);
  // Whether small labels are painted from pictures of them (the default) or drawn as
  // text on every repaint.
  void setLabelRasters(bool on) { labelRasters_ = on; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Column {
    int64_t ring_status = RING_UNKNOWN;
    int64_t devices = 0;
    std::optional<size_t> brokenBelow;
    std::vector<NodeLayout> nodes;
    double bottom = 0;
  };

  void repaint();
  void layoutGraph();
  void trimLabelRasters();
  const QPixmap& pixmapFor(const QString& image);
  void mousePress(const QPointF& at, const QPoint& global);
  // The keyboard's way to a device: arrows move the current node, the menu key (or
  // Shift+F10) opens its menu.
  bool keyPress(QKeyEvent* event);
  void wheel(QWheelEvent* event);
  void contextMenu(const QPoint& global);
  void callWithLastDevice(const std::function<void(const Devices&)>& task);

  QWidget* window_;
  QWidget* canvas_;
  QCheckBox* compactBox_;
  Settings& settings_;
  WindowHooks hooks_;
  // One per generation: an aborted one ends on its worker, which holds it, while the
  // next one starts.
  std::shared_ptr<GraphGenerator> generator_;
  std::vector<dedar::Register> graphViewRegisters_;
  std::optional<bool> graphCompactMode_;
  std::shared_ptr<dedar::ProgressManager> progress_;
  std::optional<GraphResult> graph_;
  std::vector<Column> columns_;
  std::map<QString, QPixmap> pixmaps_;
  std::vector<std::shared_ptr<NodeLabel>> labels_;
  bool labelRasters_ = true;
  double graphZoomFactor_ = 0.7;
  double viewportX_ = 0;
  double viewportY_ = 100;
  std::optional<double> maxWidth_;
  std::optional<double> winWidth_;
  double lastx_ = 0;
  double lasty_ = 0;
  std::vector<PaintDevice> deviceObjects_;
  dedar::DevicePtr lastClickedDevice_;
  size_t currentRing_ = 0;
  size_t currentNode_ = 0;
};

}  // namespace tkmt
