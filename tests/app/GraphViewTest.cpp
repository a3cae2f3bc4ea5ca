// The topology graph on the main window's form: painted pixels of the arrow kinds, zoom
// limits and fit, the wheel and dragging, the hit test and the context menu, compact
// mode; then the window's own graph against a simulated fleet.
#include <QCheckBox>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QFontInfo>
#include <QtTest>

#include "app/graph/GraphHandler.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/common/TaskWatcher.h"
#include "app/window/UserInterface.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/SimFleet.h"

using app_testing::ModalAnswers;
using app_testing::press;
using tkmt::GraphHandler;

namespace {

// Answers the popup menus that open while it lives: notes the entries of the first
// ("text", or "text (disabled)") and chooses the one with the given text, or closes it.
class MenuAnswer {
 public:
  explicit MenuAnswer(QString choose = {}) : choose_(std::move(choose)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(10);
  }
  QStringList entries;

 private:
  void poll() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    timer_.stop();
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      entries << action->text() + (action->isEnabled() ? "" : " (disabled)");
      if (action->text() == choose_) chosen = action;
    }
    menu->close();
    if (chosen) chosen->trigger();
  }

  QTimer timer_;
  QString choose_;
};

QColor pixel(const QImage& image, double x, double y) {
  return image.pixelColor(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

}  // namespace

class GraphViewTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<tkmt::Settings> settings_;
  std::unique_ptr<QMainWindow> host_;
  std::unique_ptr<GraphHandler> handler_;
  std::vector<std::pair<QString, std::string>> calls_;  // (task, device uid)
  int regenerations_ = 0;

  QWidget* canvas() { return tkmt::findWidget<QWidget>(host_.get(), "device_graph"); }

  dedar::DevicePtr device(const std::string& ip, uint16_t unit, const std::string& kind = "kelvo") {
    auto device = dedar::makeDevice(kind, settings_.get(), ip, unit, nullptr);
    device->load(unit == 1, std::nullopt, std::nullopt);
    return device;
  }

  // One ring per entry: (status, number of nodes); node labels are one short line.
  tkmt::GraphResult model(const std::vector<std::pair<int64_t, int>>& rings) {
    std::vector<std::pair<int64_t, QString>> packed;
    for (const auto& [status, count] : rings) packed.emplace_back(status, QString(count, '1'));
    return packedModel(packed);
  }

  // One ring per entry: (status, devices per node, one digit a node).
  tkmt::GraphResult packedModel(const std::vector<std::pair<int64_t, QString>>& rings) {
    tkmt::GraphResult result;
    int ip = 1;
    for (const auto& [status, packing] : rings) {
      tkmt::DrawnRing ring;
      ring.ring_status = status;
      const std::string address = "10.0.0." + std::to_string(ip++);
      for (int n = 1; n <= packing.size(); ++n) {
        ring.nodes.push_back({device(address, static_cast<uint16_t>(n)), "<b>KELVO</b><br/>UNIT: <i>" +
                                                                            std::to_string(n) + "</i>",
                              "kelvo.png", packing[n - 1].digitValue()});
      }
      result[address + "#1"] = ring;
    }
    return result;
  }

  // Renders a model at zoom 1 with the graph's top at the canvas's top.
  void showAtScaleOne(const tkmt::GraphResult& graph) {
    handler_->renderGraph(graph);
    handler_->setZoom(1 / handler_->zoomFactor());
    handler_->setViewport({0, 0});
    QCOMPARE(handler_->zoomFactor(), 1.0);
  }

  // Widget coordinates of a graph point in the first column, at zoom 1 and no pan.
  QPointF at(double x, double y) { return {canvas()->width() / 2.0 - *handler_->maxWidth() / 2 + x, y}; }

  // The grab paints, so the painted nodes are those of this picture.
  QImage grabbed() { return canvas()->grab().toImage(); }

  void sendWheel(QPoint delta, Qt::KeyboardModifiers modifiers) {
    const QPointF centre(canvas()->width() / 2.0, canvas()->height() / 2.0);
    QWheelEvent event(centre, canvas()->mapToGlobal(centre.toPoint()), QPoint(), delta, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas(), &event);
  }

  void click(QPointF where) { QTest::mouseClick(canvas(), Qt::LeftButton, Qt::NoModifier, where.toPoint()); }

 private slots:
  void initTestCase() { tkmt::TaskWatcher::setIntervalMs(10); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    settings_ = std::make_unique<tkmt::Settings>(dir_->filePath("tkmt_config.ini"),
                                                 std::make_shared<tkmt::MemorySecretStore>());
    host_ = std::make_unique<QMainWindow>();
    tkmt::loadForm(host_.get(), "Main.ui");
    tkmt::MainForm(host_.get()).show(tkmt::InterfacesPage::Graph);
    calls_.clear();
    regenerations_ = 0;
    GraphHandler::WindowHooks hooks;
    const auto record = [this](const char* task) {
      return [this, task](const GraphHandler::Devices& devices) {
        for (const auto& d : devices) calls_.emplace_back(task, d->getUid().value_or(""));
      };
    };
    hooks.showInDeviceList = [this](const dedar::DevicePtr& d) { calls_.emplace_back("show", d->getUid().value_or("")); };
    hooks.readFrom = record("read");
    hooks.writeTo = record("write");
    hooks.FWUpdate = record("firmware");
    hooks.restartCPU = record("restart");
    hooks.regenerate = [this] { ++regenerations_; };
    handler_ = std::make_unique<GraphHandler>(host_.get(), tkmt::MainForm(host_.get()), *settings_, hooks);
    host_->resize(1400, 900);
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
  }

  void cleanup() {
    handler_.reset();
    host_.reset();
  }

  void arrowsAtKnownPoints_data() {
    QTest::addColumn<qint64>("status");  // a device position
    QTest::addColumn<QString>("packing");  // devices per node, a digit a node (compact mode packs runs)
    QTest::addColumn<QString>("between");  // the arrow below each node but the last: n(ormal) or b(roken)
    QTest::addColumn<QString>("closing");  // none, grey or red
    QTest::newRow("broken after the second node") << qint64(1) << "111" << "nb" << "grey";
    QTest::newRow("broken after the last node") << qint64(3) << "111" << "nn" << "none";
    QTest::newRow("closed") << qint64(-1) << "111" << "nn" << "grey";
    QTest::newRow("unknown") << qint64(-2) << "111" << "nn" << "red";
    QTest::newRow("unknown, one node") << qint64(-2) << "1" << "" << "red";
    QTest::newRow("closed, one node") << qint64(-1) << "1" << "" << "none";
    // Five devices, the middle three packed into one node (positions 1 to 3).
    QTest::newRow("compact, broken before the run") << qint64(0) << "131" << "bn" << "grey";
    QTest::newRow("compact, broken inside the run") << qint64(2) << "131" << "nb" << "grey";
    QTest::newRow("compact, broken at the run's end") << qint64(3) << "131" << "nb" << "grey";
    QTest::newRow("compact, broken after the last device") << qint64(5) << "131" << "nn" << "none";
    QTest::newRow("compact, closed") << qint64(-1) << "131" << "nn" << "grey";
    QTest::newRow("compact, one packed node, broken inside") << qint64(1) << "4" << "" << "grey";
    QTest::newRow("compact, run at the start, broken at its end") << qint64(2) << "311" << "bn" << "grey";
  }

  void arrowsAtKnownPoints() {
    QFETCH(qint64, status);
    QFETCH(QString, packing);
    QFETCH(QString, between);
    QFETCH(QString, closing);
    const int nodes = packing.size();
    showAtScaleOne(packedModel({{status, packing}}));
    const QImage image = grabbed();
    const QColor background = canvas()->palette().color(QPalette::Base);
    const auto& painted = handler_->deviceObjects();
    QCOMPARE(painted.size(), size_t(nodes));

    const QColor closingColor = closing == "grey" ? GraphHandler::ARROW_COLOR
                                : closing == "red"  ? GraphHandler::ALERT_COLOR
                                                    : background;
    QCOMPARE(pixel(image, at(300, 20).x(), 20), GraphHandler::ARROW_COLOR);  // the entry arrow's shaft
    // Its head, tip at 100, where the closing arrow's head ends too.
    QCOMPARE(pixel(image, at(300, 96).x(), 96), closing == "none" ? GraphHandler::ARROW_COLOR : closingColor);
    QCOMPARE(pixel(image, at(316, 90).x(), 90), background);  // beside the heads
    for (int n = 0; n + 1 < nodes; ++n) {
      const double below = painted[size_t(n)].y + painted[size_t(n)].imageSize.height();  // the node's bottom
      const QColor expected = between[n] == 'b' ? GraphHandler::ALERT_COLOR : GraphHandler::ARROW_COLOR;
      QCOMPARE(pixel(image, at(300, 0).x(), below + 20), expected);
      // A broken arrow has no head: its end is as wide as its shaft.
      QCOMPARE(pixel(image, at(308, 0).x(), below + 32), between[n] == 'b' ? background : GraphHandler::ARROW_COLOR);
      if (between[n] == 'b') {
        // "Ring broken" beside it, in the default pen.
        int dark = 0;
        for (int x = 0; x < 80; ++x)
          for (int y = -12; y < 4; ++y)
            if (pixel(image, at(316 + x, 0).x(), below + 25 + y).lightness() < 100) ++dark;
        QVERIFY2(dark > 20, "no text beside the broken arrow");
      }
    }
    // The closing arrow's band right of the column, halfway down, and below the column.
    const double bottom = painted.back().y + painted.back().imageSize.height();
    const QColor expected = closingColor;
    QCOMPARE(pixel(image, at(608, 0).x(), (100 + bottom) / 2), expected);
    QCOMPARE(pixel(image, at(450, 0).x(), bottom + 44), expected);
    // Its band back over the column, above the first node, crossing the entry arrow.
    QCOMPARE(pixel(image, at(450, 0).x(), 100 - 15 - 44), expected);
  }

  void fitAndZoomLimits() {
    // Nothing painted yet: zooming does nothing.
    handler_->graphZoomIn();
    QCOMPARE(handler_->zoomFactor(), 0.7);

    handler_->renderGraph(model({{-1, 2}, {-1, 2}, {-1, 2}}));
    QImage narrow(1150, 600, QImage::Format_ARGB32);
    QPainter painter(&narrow);
    handler_->paintGraph(painter, narrow.size());
    painter.end();
    QCOMPARE(*handler_->maxWidth(), 2300.0);
    handler_->viewFit();
    // Fitting three rings into 1150 pixels (0.5) would make the labels unreadable: Fit
    // stops at a readable size and shows the first ring at the canvas's left edge.
    const double readable = handler_->readableZoom();
    QVERIFY(readable > 0.5 && readable <= 0.7);
    QVERIFY(QFontInfo(QWidget().font()).pixelSize() * readable >= 7.99);
    QCOMPARE(handler_->zoomFactor(), readable);
    QCOMPARE(handler_->viewport(), QPointF(2300.0 / 2 - 1150 / (2 * readable), 100));
    handler_->setZoom(0.5 / readable);  // zooming out by hand still goes further
    QCOMPARE(handler_->zoomFactor(), 0.5);
    // Two rings fit into 1150 pixels at a readable size: nothing to pan.
    handler_->renderGraph(model({{-1, 2}, {-1, 2}}));
    QImage fits(1150, 600, QImage::Format_ARGB32);
    QPainter fitsPainter(&fits);
    handler_->paintGraph(fitsPainter, fits.size());
    fitsPainter.end();
    handler_->viewFit();
    QCOMPARE(handler_->zoomFactor(), 1150 / 1500.0);
    QCOMPARE(handler_->viewport(), QPointF(0, 100));
    handler_->renderGraph(model({{-1, 2}, {-1, 2}, {-1, 2}}));
    QPainter again(&narrow);
    handler_->paintGraph(again, narrow.size());
    again.end();

    // Zooming in stops before the graph is ten canvases wide, out before a fifth of one.
    for (int n = 0; n < 20; ++n) handler_->graphZoomIn();
    const double in = handler_->zoomFactor();
    QVERIFY(in * 2300 / 1150 < 10);
    QVERIFY(in * 1.5 * 2300 / 1150 >= 10);
    for (int n = 0; n < 40; ++n) handler_->graphZoomOut();
    const double out = handler_->zoomFactor();
    QVERIFY(out * 2300 / 1150 > 0.2);
    QVERIFY(out / 1.5 * 2300 / 1150 <= 0.2);

    for (int width : {2300, 3000}) {
      QImage wide(width, 600, QImage::Format_ARGB32);
      QPainter widePainter(&wide);
      handler_->paintGraph(widePainter, wide.size());
      widePainter.end();
      handler_->viewFit();
      QCOMPARE(handler_->zoomFactor(), 0.7);
    }
  }

  void labelPicturesLookLikeTheText_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("fitted") << 0.0;
    QTest::newRow("zoom 0.7") << 0.7;
    QTest::newRow("zoom 1") << 1.0;
  }

  void labelPicturesLookLikeTheText() {
    QFETCH(double, zoom);
    auto graph = model({{-1, 3}, {1, 4}, {-2, 2}, {-1, 5}});
    for (auto& [uid, ring] : graph)
      for (auto& node : ring.nodes) node.label_text += "<br/>stdvnm: <i>Rack with a longer name</i>";
    handler_->renderGraph(graph);
    const QSize size(1150, 700);
    const auto paint = [&](bool rasters) {
      QImage image(size, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::white);
      QPainter painter(&image);
      handler_->setLabelRasters(rasters);
      handler_->paintGraph(painter, size);
      return image;
    };
    paint(true);  // the canvas width, for the fit
    handler_->viewFit();
    if (zoom > 0) handler_->setZoom(zoom / handler_->zoomFactor());
    const QImage text = paint(false);
    paint(true);
    const QImage pictures = paint(true);  // from the pictures made by the paint before
    // The pictures keep where the text falls to a sixteenth of a pixel: at a tiny scale a
    // few glyph edges differ, otherwise nothing.
    int differing = 0;
    int inked = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        const QColor a = text.pixelColor(x, y);
        const QColor b = pictures.pixelColor(x, y);
        if (a != Qt::white) ++inked;
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 3 * 96)
          ++differing;
      }
    }
    QVERIFY(inked > 1000);
    QVERIFY2(differing <= inked / 200, qPrintable(QString("%1 of %2").arg(differing).arg(inked)));
  }

  void wheelZoomsWithControlOrAltAndPansOtherwise() {
    showAtScaleOne(model({{-1, 3}}));
    grabbed();
    sendWheel({0, 120}, Qt::ControlModifier);
    QCOMPARE(handler_->zoomFactor(), 1.1);
    sendWheel({0, -120}, Qt::AltModifier);
    QVERIFY(qFuzzyCompare(handler_->zoomFactor(), 0.99));
    sendWheel({0, -120}, Qt::ControlModifier | Qt::ShiftModifier);  // not exactly one of them: pans
    QVERIFY(qFuzzyCompare(handler_->zoomFactor(), 0.99));
    QVERIFY(qFuzzyCompare(handler_->viewport().y(), -120 / 0.99));
    // At a zoom of 4 or more the wheel towards the user does not zoom out.
    while (handler_->zoomFactor() < 4) handler_->setZoom(1.5);
    const double high = handler_->zoomFactor();
    sendWheel({0, -120}, Qt::ControlModifier);
    QCOMPARE(handler_->zoomFactor(), high);
  }

  void draggingPansWithThePointer() {
    showAtScaleOne(model({{-1, 3}}));
    grabbed();
    const QPoint empty(5, canvas()->height() - 5);  // no node there: no menu
    QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, empty);
    QMouseEvent move(QEvent::MouseMove, empty + QPoint(30, -40), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &move);
    QCOMPARE(handler_->viewport(), QPointF(30, -40));
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, empty + QPoint(30, -40));
  }

  void theMenuOpensOnAnImageOnly() {
    showAtScaleOne(model({{-1, 2}}));
    grabbed();
    const auto& second = handler_->deviceObjects().at(1);
    const QPointF image(second.x + 300, second.y + 50);
    // The label above the image: no menu.
    {
      MenuAnswer none;
      click({image.x(), second.y - 8});
      QVERIFY(!handler_->lastClickedDevice());
      QVERIFY(none.entries.isEmpty());
    }

    // The image: the device's menu, in order.
    MenuAnswer seen;
    click(image);
    QTRY_VERIFY(!seen.entries.isEmpty());
    QCOMPARE(handler_->lastClickedDevice()->getUid(), std::optional<std::string>("10.0.0.1#2"));
    QCOMPARE(seen.entries, QStringList({"10.0.0.1#2 (KELVO)", "Show in device list", "Read from...", "Write to...",
                                        "Firmware Update...", "Restart CPU..."}));
    // The image's corners are in it.
    QVERIFY(second.clickedImage(second.x, second.y));
    QVERIFY(second.clickedImage(second.x + 600 * second.s, second.y + 100 * second.s));
    QVERIFY(!second.clickedImage(second.x + 600 * second.s + 1, second.y));
  }

  void theKeyboardReachesTheMenu() {
    showAtScaleOne(model({{-1, 2}, {-1, 3}}));
    canvas()->setFocus();
    grabbed();
    for (int key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}) QTest::keyClick(canvas(), Qt::Key(key));
    {
      MenuAnswer seen("Read from...");
      QTest::keyClick(canvas(), Qt::Key_Menu);
      QTRY_VERIFY(!seen.entries.isEmpty());
      QCOMPARE(seen.entries.first(), QString("10.0.0.2#3 (KELVO)"));
    }
    QTest::keyClick(canvas(), Qt::Key_Left);  // the first ring has two nodes: the last of them
    MenuAnswer seen;
    QTest::keyClick(canvas(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(!seen.entries.isEmpty());
    QCOMPARE(seen.entries.first(), QString("10.0.0.1#2 (KELVO)"));
    using Call = std::pair<QString, std::string>;
    QCOMPARE(calls_, std::vector<Call>({{"read", "10.0.0.2#3"}}));
  }

  void theMenuReachesTheTasksForThatDevice() {
    showAtScaleOne(model({{-1, 2}}));
    grabbed();
    const auto& first = handler_->deviceObjects().at(0);
    const QPointF image(first.x + 300, first.y + 50);
    for (const char* entry : {"Show in device list", "Read from...", "Write to...", "Firmware Update...",
                                 "Restart CPU...", "10.0.0.1#1 (KELVO)"}) {
      MenuAnswer seen(entry);
      click(image);
      QTRY_VERIFY(!seen.entries.isEmpty());
    }
    using Call = std::pair<QString, std::string>;
    const std::vector<Call> expected = {{"show", "10.0.0.1#1"}, {"read", "10.0.0.1#1"}, {"write", "10.0.0.1#1"},
                                        {"firmware", "10.0.0.1#1"}, {"restart", "10.0.0.1#1"}};
    QCOMPARE(calls_, expected);
  }

  void compactModeIsDecidedOnceThenByTheCheckBox() {
    auto* box = tkmt::findWidget<QCheckBox>(host_.get(), "c_compact_mode");
    QVERIFY(!handler_->autoCompactMode(50));
    QVERIFY(handler_->autoCompactMode(51));
    // Before any generation a click changes no mode.
    box->click();
    QVERIFY(!handler_->getCompactMode());
    QVERIFY(!box->isChecked());

    std::vector<dedar::DevicePtr> devices;
    for (int n = 1; n <= 51; ++n) devices.push_back(device("10.0.1." + std::to_string(n), 1));
    handler_->startGenerateGraph(devices);
    QCOMPARE(handler_->getCompactMode(), std::optional<bool>(true));
    QVERIFY(box->isChecked());
    handler_->progress()->closeThreads();
    QVERIFY(handler_->progress()->isDone());
    handler_->renderGraph();
    QCOMPARE(handler_->deviceObjects().empty(), false);

    box->click();
    QCOMPARE(handler_->getCompactMode(), std::optional<bool>(false));
    QCOMPARE(regenerations_, 1);
    // A full reset makes it undecided again; a partial one keeps it.
    handler_->reset(false);
    QCOMPARE(handler_->getCompactMode(), std::optional<bool>(false));
    handler_->reset(true);
    QVERIFY(!handler_->getCompactMode());
    QVERIFY(!box->isChecked());
  }

  void viewOptionsChooseTheShownRegisters() {
    handler_->setGraphViewRegisters(dedar::mnemonicsToRegisters({"stdvnm", "idfwvs"}));
    auto* button = tkmt::findWidget<QPushButton>(host_.get(), "b_graph_viewoptions");
    {
      ModalAnswers modals({press("Cancel")});
      button->click();
      QCOMPARE(modals.seen(), QStringList({"other|Register selection"}));
    }
    QCOMPARE(regenerations_, 0);
    QCOMPARE(handler_->graphViewRegisters().size(), size_t{2});
    {
      // Applying the pre-selected registers hands them back: the graph is made again.
      ModalAnswers modals({press("Activate preset")});
      button->click();
      QVERIFY(modals.allUsed());
    }
    QCOMPARE(regenerations_, 1);
    std::vector<std::string> shown;
    for (const auto& reg : handler_->graphViewRegisters()) shown.push_back(reg.Mnemonic);
    QCOMPARE(shown, std::vector<std::string>({"idfwvs", "stdvnm"}));
  }

  void theWindowDrawsTheFleetAndItsMenuDrivesTheWindow() {
    handler_.reset();
    host_.reset();
    const uint16_t port = testing_support::freeLoopbackPort();
    sim::Simulator simulator(
        testing_support::ringsOnOnePort({{"127.0.0.71", 3}, {"127.0.0.72", 2}}, port, 0.2));
    simulator.start();
    settings_->set_values({{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2}});
    tkmt::UserInterface window(*settings_);
    window.resize(1200, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    dedar::TargetMap targets;
    for (const char* ip : {"127.0.0.71", "127.0.0.72"}) targets[ip] = testing_support::ipapiOnly();
    window.loadAppData("ips", targets, true);
    QVERIFY(QTest::qWaitFor([&] { return window.isIdle(); }, 30000));

    QCOMPARE(window.form().currentTab(), tkmt::MainTab::Graph);
    QCOMPARE(window.form().interfacesPage(), tkmt::InterfacesPage::Graph);
    auto* graphCanvas = window.form().device_graph;
    QCOMPARE(graphCanvas->accessibleDescription(),
             QString("127.0.0.71#1: 3 device(s), ring broken after node 1\n127.0.0.72#1: 2 device(s), ring broken after node 1"));
    graphCanvas->grab();
    auto& graph = window.graphHandler();
    QCOMPARE(graph.deviceObjects().size(), size_t{5});

    const auto imageOf = [&](const std::string& uid) {
      for (const auto& painted : graph.deviceObjects()) {
        if (painted.device->getUid() == uid)
          return QPointF(painted.x + painted.imageSize.width() * painted.s / 2,
                         painted.y + painted.imageSize.height() * painted.s / 2)
              .toPoint();
      }
      return QPoint(-1, -1);
    };
    // Read from... opens the read dialog for that device; Restart CPU... asks first.
    {
      ModalAnswers modals({press("Cancel"), press("No")});
      for (const char* entry : {"Read from...", "Restart CPU..."}) {
        MenuAnswer seen(entry);
        QTest::mouseClick(graphCanvas, Qt::RightButton, Qt::NoModifier, imageOf("127.0.0.72#2"));
        QTRY_VERIFY(!seen.entries.isEmpty());
        QVERIFY2(seen.entries.contains("Write to... (disabled)") || seen.entries.contains("Write to..."),
                 qPrintable(seen.entries.join(", ")));
      }
      QTRY_VERIFY(modals.allUsed());
      QCOMPARE(modals.seen().size(), 2);
      QCOMPARE(modals.seen()[0], QString("other|Read to file"));
      QVERIFY2(modals.seen()[1].startsWith("Confirm|Are you sure you want to reboot"), qPrintable(modals.seen()[1]));
    }
    // Show in device list: the list tab with that device's row selected.
    MenuAnswer seen("Show in device list");
    QTest::mouseClick(graphCanvas, Qt::LeftButton, Qt::NoModifier, imageOf("127.0.0.71#3"));
    QTRY_COMPARE(window.form().currentTab(), tkmt::MainTab::DeviceList);
    auto* table = window.form().device_table;
    const int row = table->currentRow();
    QCOMPARE(table->item(row, 2)->text() + "#" + table->item(row, 3)->text(), QString("127.0.0.71#3"));
    window.reset();
  }
};

static app_testing::Register<GraphViewTest> registerGraphViewTest;
#include "GraphViewTest.moc"
