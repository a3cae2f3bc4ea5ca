// Pictures of the window for the README: only with TKMT_SCREENSHOT_DIR set (the
// directory to write them to), against the demo fleet on free loopback ports.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/dialogs/DNetworkScan.h"
#include "app/dialogs/DSelectRegisters.h"
#include "app/dialogs/DSettings.h"
#include "app/dialogs/DWrite.h"
#include "app/graph/GraphHandler.h"
#include "app/settings/ScanPresets.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "app/common/AppPaths.h"
#include "app/window/Branding.h"
#include "app/common/FormLoader.h"
#include "app/common/TaskWatcher.h"
#include "app/window/UpdateCheck.h"
#include "app/window/UserInterface.h"
#include "dedar/Presets.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/workbook/XLSXFile.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Fleet.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/SimFleet.h"

namespace {

// Saves a picture of the widget under its name; at a scale of 2 (QT_SCALE_FACTOR=2) as
// "<name>-scale2.png", and only the main window's and the graph's.
bool savePicture(QWidget& widget, const QString& outDir, const QString& name) {
  // The ratio is the application's, so it is the same for every widget in a run.
  const bool scaled = qApp->devicePixelRatio() > 1;
  // A picture that is not wanted at this scale counts as a success, so the callers can put each
  // call in QVERIFY without knowing the scale.
  if (scaled && !QStringList{"main-window-start", "main-window", "graph-normal"}.contains(name)) return true;
  // save() gives false when the file cannot be written, for example because the directory does not
  // exist; nothing here creates it.
  return widget.grab().save(QDir(outDir).filePath(name + (scaled ? "-scale2" : "") + ".png"));
}

}  // namespace

// Takes the pictures one window at a time. Each slot reads the output directory first and skips
// before it builds anything, so a normal test run starts no simulator and opens no window here.
// The slots share no members, and their secrets are kept in memory. They check that loading ends
// and that the files are written, but do not compare what the pictures show.
class ScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  // One window serves three pictures in a fixed order: empty as it opens, then with the fleet
  // loaded and two rows selected, then the write dialog for those rows.
  void mainWindowWithTheDemoFleet() {
    const QString outDir = qEnvironmentVariable("TKMT_SCREENSHOT_DIR");
    // An empty value counts as not set. QSKIP returns from the slot.
    if (outDir.isEmpty()) QSKIP("TKMT_SCREENSHOT_DIR is not set");
    tkmt::TaskWatcher::setIntervalMs(10);
    auto fleet = sim::FleetSpec::load(QFINDTESTDATA("../../examples/fleet.json").toStdString());
    const uint16_t port = testing_support::freeLoopbackPort();
    // The ports are changed before the simulator is built from the fleet. The interfaces can share
    // one IPAPI port because they differ in address; the web ports are asked from the simulator
    // once it runs.
    for (auto& interface : fleet.interfaces) {
      interface.ipapi_port = port;
      interface.webapi_port = 0;
    }
    // Declared before the window and therefore destroyed after it, so the devices are there for as
    // long as the window may ask them.
    sim::Simulator simulator(fleet);
    simulator.start();

    QTemporaryDir dir;
    tkmt::Settings settings(dir.filePath("tkmt_config.ini"), std::make_shared<tkmt::MemorySecretStore>());
    // The port has to be the simulator's: the connection parameters below name none for IPAPI.
    settings.set_values({{"ipapi_port", port}, {"scan_timeout", 0.3}});
    dedar::Presets presets(settings);
    // The window is built on these settings further down, so the preset has to be stored and
    // marked as last used by then.
    presets.updatePreset("Overview", {"stdvnm", "idfwvs", "idsnbr", "stdvlc"});
    presets.write_last_used_preset("Overview");

    tkmt::UserInterface window(settings);
    // As the update check labels it, without asking the network.
    window.form().versionLabel
        ->setText(tkmt::versionLabelText(tkmt::readMetaFile(tkmt::brandResource("meta.txt"))));
    // As it opens, on a 1024 x 768 screen.
    window.resize(1024, 768);
    window.show();
    // Runs the event loop for a moment, so that layout and painting are done before the picture is
    // taken.
    QTest::qWait(300);
    QVERIFY(savePicture(window, outDir, "main-window-start"));
    dedar::TargetMap targets;
    // The address and the key come from the simulator's own setup, so they fit the fleet file
    // whatever it contains.
    for (size_t n = 0; n < simulator.interfaceCount(); ++n) {
      dedar::ConnectionParams params;
      params.ipapi_key = simulator.ring(n).setup().ipapi_key;
      params.webapi_port = simulator.webapiPort(n);
      params.webapi_user = "admin";
      params.webapi_pass = "admin-demo";
      // Port 0 leaves no web API to connect to, so that protocol is ruled out for the target.
      if (params.webapi_port == 0) params.dontUse = {dedar::Protocol::WEBAPI};
      targets[simulator.ring(n).setup().ip] = params;
    }
    window.loadAppData("ips", targets, true);
    // Loading goes on after the call returns. The wait keeps handling events until the window is
    // idle and fails the test after 30 seconds.
    QVERIFY(QTest::qWaitFor([&] { return window.isIdle(); }, 30000));
    window.form().show(tkmt::MainTab::DeviceList);  // the table; the graph has pictures of its own
    auto* table = window.form().device_table;
    table->selectRow(1);
    // Select without Clear adds to the selection, so row 1 stays selected beside row 2. Rows
    // widens the single index to the whole row.
    table->selectionModel()->select(table->model()->index(2, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::qWait(300);
    QVERIFY(savePicture(window, outDir, "main-window"));

    // The write dialog's overview of a workbook with a few edits.
    const auto selection = window.tableHandler().getSelection();
    dedar::MultiReadWrite reader(&settings, selection);
    dedar::MultiResult read = *reader.readAll({"stdvnm", "stdvlc", "cfnrno", "idaddr"});
    // A reference into the result, so the two edits are part of what is exported. They change the
    // first device's entry in the workbook and nothing in the simulator; the other two registers
    // keep the values read.
    auto& first = read.begin()->second.data;
    first["stdvnm"] = "Rack 12 east";
    first["stdvlc"] = "Hall B";
    const QString book = dir.filePath("edited.xlsx");
    QVERIFY(dedar::XLSXFile(window.deviceManager()).exportFile(book.toStdString(), read));
    tkmt::DWrite write(selection, window.writeContext(), &window);
    write.setWindowTitle("Write from file");
    // Replaces the file dialog, which would wait for a user. The path is captured by value, so the
    // function does not depend on the local variable.
    write.setFileChooser([book](QWidget*) { return std::optional<QString>(book); });
    write.resize(760, 360);  // the form's size: the overview widens it to its content
    write.show();
    // Takes the workbook from the chooser set above, so it has to come after it. The wait that
    // follows gives the overview time to appear.
    write.browse();
    QTest::qWait(300);
    QVERIFY(savePicture(write, outDir, "write-dialog"));
  }

  // A mixed fleet on the graph tab: first as it loads (normal mode), then with compact
  // mode checked. Every ring on IPAPI alone, on one free port.
  void graphOfAMixedFleet() {
    const QString outDir = qEnvironmentVariable("TKMT_SCREENSHOT_DIR");
    if (outDir.isEmpty()) QSKIP("TKMT_SCREENSHOT_DIR is not set");
    tkmt::TaskWatcher::setIntervalMs(10);
    using testing_support::unit;
    const uint16_t port = testing_support::freeLoopbackPort();
    // Builds one interface with its units. The port is the same for all of them, since the
    // addresses tell them apart, and no web port is set here.
    const auto ring = [&](const std::string& ip, std::vector<sim::UnitSpec> units, bool portal = false) {
      sim::InterfaceSpec setup;
      setup.ip = ip;
      setup.ipapi_port = port;
      setup.ipapi_key = testing_support::kTestKey;
      setup.portal = portal;
      setup.ring = std::move(units);
      return setup;
    };
    // Adds the name to a unit's other register values. The object is taken by value, so each call
    // changes a copy of its own.
    const auto named = [](const std::string& name, dedar::Json more = dedar::Json::object()) {
      more["stdvnm"] = name;
      return more;
    };
    sim::FleetSpec fleet;
    // As in the example fleet: a closed ring of four kinds, a ring of classic units
    // (which report no ring status), and a Portal's open ring, broken after the Portal.
    fleet.interfaces.push_back(ring("127.0.0.2", {unit(1, 1001, 0, 264, named("Rack A1", {{"horist", 1}})),
                                                  unit(2, 1004, 2, 266, named("Rack A2")),
                                                  unit(3, 1007, 1, 250, named("Rack A3")),
                                                  unit(4, 1010, 3, 270, named("Rack A4"))}));
    fleet.interfaces.push_back(ring("127.0.0.3", {unit(1, 1101, 0, 150, named("Row B1")),
                                                  unit(2, 1104, 0, 150, named("Row B2")),
                                                  unit(3, 1107, 1, 150, named("Row B3"))}));
    fleet.interfaces.push_back(ring("127.0.0.4", {unit(1, 1201, 2, 264, named("Meter C1")),
                                                  unit(2, 1204, 2, 264, named("Meter C2"))}, true));
    // For compact mode: a ring of eleven like units broken after its sixth, and five
    // interfaces of one unit each.
    std::vector<sim::UnitSpec> row;
    // The second number goes up in steps of three, from 1303 for the first unit to 1333 for the
    // eleventh. Just the first unit carries the values that describe the break.
    for (uint16_t n = 1; n <= 11; ++n)
      row.push_back(unit(n, 1300 + 3 * n, 2, 270,
                         named("Row D" + std::to_string(n), n == 1 ? dedar::Json{{"horist", 0}, {"hobrin", 6}}
                                                                   : dedar::Json::object())));
    fleet.interfaces.push_back(ring("127.0.0.5", row));
    for (int n = 0; n < 5; ++n)
      fleet.interfaces.push_back(ring("127.0.0.1" + std::to_string(n),
                                      {unit(1, 1400 + 3 * n, 0, 264, named("Edge " + std::to_string(n + 1), {{"horist", 1}}))}));
    sim::Simulator simulator(fleet);
    simulator.start();

    QTemporaryDir dir;
    tkmt::Settings settings(dir.filePath("tkmt_config.ini"), std::make_shared<tkmt::MemorySecretStore>());
    // Must match the port given to the rings, because the window looks for every interface there.
    settings.set_values({{"ipapi_port", port}, {"scan_timeout", 0.3}});
    tkmt::UserInterface window(settings);
    window.form().versionLabel
        ->setText(tkmt::versionLabelText(tkmt::readMetaFile(tkmt::brandResource("meta.txt"))));
    window.resize(1024, 768);
    window.show();
    // Chosen before loading, so the graph is built with these registers from the start.
    window.graphHandler().setGraphViewRegisters(dedar::mnemonicsToRegisters({"stdvnm", "idfwvs"}));
    // Returns once the window is idle, so the graph can be pictured after it. A failing QVERIFY
    // leaves the lambda and not the test around it.
    const auto load = [&](std::initializer_list<const char*> ips) {
      dedar::TargetMap targets;
      for (const char* ip : ips) targets[ip] = testing_support::ipapiOnly();
      window.loadAppData("ips", targets, true);
      QVERIFY(QTest::qWaitFor([&] { return window.isIdle(); }, 30000));
    };
    // The simulator runs nine interfaces, but the window knows just the ones it is given, so the
    // rings for compact mode stay out of this picture.
    load({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    QTest::qWait(300);
    QVERIFY(savePicture(window, outDir, "graph-normal"));

    // Compact mode on a fleet with runs to pack: the rings above, and the ones for it.
    window.reset();  // also forgets the shown registers
    window.graphHandler().setGraphViewRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    load({"127.0.0.2", "127.0.0.5", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"});
    window.form().c_compact_mode->click();  // regenerates the graph
    // click() toggles the box, so it turns compact mode on only from the unchecked state. This
    // check would fail if the box had been checked before.
    QVERIFY(*window.graphHandler().getCompactMode());
    QTest::qWait(300);
    QVERIFY(savePicture(window, outDir, "graph-compact"));
  }

  void scanDialogWithAPreset() {
    const QString outDir = qEnvironmentVariable("TKMT_SCREENSHOT_DIR");
    if (outDir.isEmpty()) QSKIP("TKMT_SCREENSHOT_DIR is not set");
    app_testing::DataHome home;
    tkmt::Settings settings(tkmt::appDirPath(tkmt::CONFIG_FILE_NAME), std::make_shared<tkmt::MemorySecretStore>());
    tkmt::ScanPresetModel presets(&settings);
    presets.add_preset("Rack room B", {{"ip_input", "10.20.30.0/24, 10.20.31.5"}, {"webapi_user", "admin"},
                                       {"webapi_password", "admin-demo"}, {"webapi_port", "80"},
                                       {"ipapi_rc4_key", "demo-key-1234567"}}, true);
    // The dialog is given the settings and not this model, so the preset has to be saved before
    // the dialog is built.
    presets.save_to_settings();

    tkmt::DNetworkScan dialog(settings, nullptr);
    auto* picker = tkmt::findWidget<QComboBox>(&dialog, "i_login_picker");
    picker->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt sends when a user picks an entry. It
    // is emitted by hand, so that code waiting for a user's choice runs.
    emit picker->activated(1);
    dialog.show();
    // Painting needs an exposed window; the short wait after it lets the content settle.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(200);
    QVERIFY(savePicture(dialog, outDir, "scan-dialog"));
  }

  void settingsDialog() {
    const QString outDir = qEnvironmentVariable("TKMT_SCREENSHOT_DIR");
    if (outDir.isEmpty()) QSKIP("TKMT_SCREENSHOT_DIR is not set");
    app_testing::DataHome home;
    tkmt::Settings settings(tkmt::appDirPath(tkmt::CONFIG_FILE_NAME), std::make_shared<tkmt::MemorySecretStore>());
    tkmt::DSettings dialog(settings, nullptr, nullptr);
    // show() returns at once, where exec() would block until someone closed the dialog. The test
    // sets no values, so the picture shows the dialog as it opens.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(200);
    QVERIFY(savePicture(dialog, outDir, "settings-dialog"));
  }

  void registerSelectionWithAPreset() {
    const QString outDir = qEnvironmentVariable("TKMT_SCREENSHOT_DIR");
    if (outDir.isEmpty()) QSKIP("TKMT_SCREENSHOT_DIR is not set");
    QTemporaryDir dir;
    tkmt::Settings settings(dir.filePath("tkmt_config.ini"), std::make_shared<tkmt::MemorySecretStore>());
    // The mnemonics are turned into registers first, and the dialog opens with these nine.
    tkmt::DSelectRegisters dialog(dedar::mnemonicsToRegisters({"stdvnm", "stdvlc", "stuser", "stpkdr", "strsal",
                                                               "stextn", "stfodl", "stpsav", "stopom"}),
                                  settings, nullptr);
    dialog.setWindowTitle("Register selection");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(200);
    QVERIFY(savePicture(dialog, outDir, "register-selection"));
  }
};

// Registers the class as the program loads. Without the .moc include below, the meta-object code
// of this Q_OBJECT class would be missing.
static app_testing::Register<ScreenshotTest> registerScreenshotTest;
#include "ScreenshotTest.moc"
