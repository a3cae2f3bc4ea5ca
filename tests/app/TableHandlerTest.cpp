/*
 * Runs the device table handler against simulated interfaces on loopback addresses. `initTestCase`
 * loads ten devices through one `DeviceManager` that the cases share, while `init` gives each case
 * a new window, table and counter label. A case picks a preset if it needs one, calls
 * `makeHandler` and then `fill`, which prepares the data on a worker thread and afterwards writes
 * it into the table. The checks read the table's items back, or drive it with mouse clicks and
 * selections as an operator would. The data-driven cases `cellValues` and `firmwareRule` call free
 * functions directly and need no table.
 */
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "app/common/TaskWatcher.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/SimFleet.h"

using namespace tkmt;
using dedar::Json;
using testing_support::unit;

namespace {

// The status texts are built by appending: each addition begins with a line break, so ONLINE +
// UPDATE + NO_IPAPI is the tooltip of an online device with both remarks, in that order.
const QString ONLINE = "Device online";
const QString UPDATE = "\nA firmware update is available!";
const QString NO_IPAPI =
    "\nNo IPAPI connection. Some features such as firmware updating,"
    "\nwriting settings and reading databus information will not work.";
const QString NO_WEBAPI =
    "\nNo WEBAPI connection. Some features such as reading/writing network,"
    "\ncommunication, SNMP and login settings will not work.";
// These four columns are present with every preset, so the first register column has index 4. The
// status label is empty because that column shows an icon.
const QStringList BASE_HEADER = {"", "Type", "IP", "Unit"};
const QStringList BASE_TOOLTIPS = {"Status", "Device type", "Network IP address", "Unit address"};

// Newest packaged hybrid firmware: 264 build 3017; classic 150 without a build number.
const char* const NEWEST_BUILD = "200316PL3017";

// Going through the register catalogue gives the texts in its order, not in the order of the
// request: "stdvnm", "pditem", "imvoac" comes back with the voltages before the temperature, as
// the table shows them.
QStringList names(const std::vector<std::string>& mnemonics, bool descriptions = false) {
  QStringList texts;
  for (const auto& reg : dedar::mnemonicsToRegisters(mnemonics))
    texts << QString::fromStdString(descriptions ? reg.Description : reg.Name);
  return texts;
}

}  // namespace

// Receives the URLs the table asks the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList urls;
 public slots:
  // `setUrlHandler` finds this slot by its name as a string, so renaming it breaks the
  // double-click case at run time and not at compile time.
  void open(const QUrl& url) { urls << url.toString(); }
};

// Qt Test calls `initTestCase` and `cleanupTestCase` once, and `init` and `cleanup` around each
// case and each of its data rows. Devices, settings and simulators therefore carry over from case
// to case, while the widgets and the handler do not.
class TableHandlerTest : public QObject {
  Q_OBJECT

  // The fleet, one load for all cases. Sim B's interface is stopped after the load, so
  // its device is offline.
  std::unique_ptr<QTemporaryDir> dir_;
  // The manager receives this object as a raw pointer, so it must outlive `manager_`; the
  // declaration order sees to that as well.
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<sim::Simulator> live_;
  std::unique_ptr<sim::Simulator> gone_;
  std::unique_ptr<dedar::DeviceManager> manager_;
  PackagedFirmware packaged_;
  // The watcher's interval is static and shared by the whole test program, so the earlier value is
  // kept here and put back at the end.
  int previousInterval_ = 0;

  // Per case: the window's part.
  std::unique_ptr<QWidget> window_;
  // Owned by `window_` as its child, like the counter label; both pointers are valid only between
  // `init` and `cleanup`.
  QTableWidget* table_ = nullptr;
  QLabel* counter_ = nullptr;
  // Every state the handler reports through its window hook, in order; `back()` is the latest one.
  std::vector<bool> buttonStates_;
  // Declared after the window because it works on the window's widgets and has to be destroyed
  // first.
  std::unique_ptr<TableHandler> handler_;

  // Connection data for one target. The port stays 0 for targets that list WEBAPI in `dontUse`;
  // the others pass the port their simulated interface was given.
  dedar::ConnectionParams params(const std::vector<dedar::Protocol>& dontUse, uint16_t webPort = 0) const {
    dedar::ConnectionParams p;
    p.ipapi_key = testing_support::kTestKey;
    p.webapi_user = "admin";
    p.webapi_pass = "admin-pw";
    p.webapi_port = webPort;
    p.dontUse = dontUse;
    return p;
  }

  // Writes this one key; the "Table test" preset stored by `initTestCase` stays available. Cases
  // call it before `makeHandler`.
  void usePreset(const std::string& name) { settings_->writeConfig(Json{{"last_preset_used", name}}); }

  // Replaces any earlier handler. The hook captures `this` and appends to `buttonStates_`, which
  // outlives the handler.
  TableHandler& makeHandler() {
    handler_ = std::make_unique<TableHandler>(
        table_, counter_, *manager_, *settings_,
        TableHandler::WindowHooks{[this](bool state) { buttonStates_.push_back(state); }});
    handler_->setPackagedFirmware(packaged_);
    return *handler_;
  }

  // One complete refresh in its required order: start the worker, wait for its outcome, join its
  // threads, then write the table on the calling thread. A failed QCOMPARE returns from this
  // helper alone, and the calling case carries on without the new data.
  void fill() {
    handler_->startTableDataPrepare(manager_->devices());
    QCOMPARE(app_testing::waitForTask(handler_->progress()), TaskOutcome::Done);
    handler_->progress()->closeThreads();
    handler_->tableDataFill();
  }

  // Finds a row by address and unit because row numbers change with every sort or refill. Returns
  // -1 when there is no such row, so look the row up again after each change.
  int rowOf(const QString& ip, int unit) const {
    for (int row = 0; row < table_->rowCount(); ++row) {
      if (table_->item(row, IP_COLUMN)->text() == ip && table_->item(row, UNIT_COLUMN)->text().toInt() == unit)
        return row;
    }
    return -1;
  }

  QStringList header() const {
    QStringList labels;
    for (int col = 0; col < table_->columnCount(); ++col) labels << table_->horizontalHeaderItem(col)->text();
    return labels;
  }

  // The status cell carries an icon and no text, so its image name is taken from `Qt::UserRole`;
  // this lets two whole rows be compared as strings.
  QStringList rowTexts(int row) const {
    QStringList texts;
    for (int col = 0; col < table_->columnCount(); ++col) {
      const QTableWidgetItem* item = table_->item(row, col);
      texts << (col == STATUS_COLUMN ? item->data(Qt::UserRole).toString() : item->text());
    }
    return texts;
  }

  // Compares neighbours with the items' own `operator<`, the one the table sorts by. Equal
  // neighbours pass in both directions: 1, 1, 2 is ascending since no later item is smaller than
  // the one before it. A table with fewer than two rows counts as sorted.
  bool sortedBy(int col, Qt::SortOrder order) const {
    for (int row = 1; row < table_->rowCount(); ++row) {
      const QTableWidgetItem& before = *table_->item(row - 1, col);
      const QTableWidgetItem& after = *table_->item(row, col);
      if (order == Qt::AscendingOrder ? after < before : before < after) return false;
    }
    return true;
  }

  // Sends a real click to the middle of the section, so the header's own sort handling runs. A
  // section at x 100 that is 60 wide is clicked at x 130, in viewport coordinates.
  void clickHeader(int col) {
    QHeaderView* header = table_->horizontalHeader();
    const QPoint centre(header->sectionViewportPosition(col) + header->sectionSize(col) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
  }

  // Adds the row to the selection without clearing it, so two calls select two rows. The `Rows`
  // flag widens the single index to its full row.
  void selectRow(int row) {
    table_->selectionModel()->select(table_->model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }

  dedar::DevicePtr device(const std::string& ip, uint16_t unit) const { return manager_->getDevice(ip, unit); }

 private slots:
  void initTestCase() {
    previousInterval_ = TaskWatcher::intervalMs();
    // A short interval keeps the many waits for finished tasks from adding up.
    TaskWatcher::setIntervalMs(5);
    dir_ = std::make_unique<QTemporaryDir>();
    const QDir firmware(dir_->path());
    // Each entry holds version, build text and file path. Hybrid has two entries for 264, and the
    // newest has to be found by build: 3017 beats 3000. The paths only name files; none are
    // created here.
    packaged_ = {
        {"hybrid",
         {{258, "190101001000_PL1000", firmware.filePath("TKFW-0258-0A1B2C3D-9F8E-190101001000_PL1000.bin").toStdString()},
          {264, "200316003017_PL3017", firmware.filePath("TKFW-0264-1A2B3C4D-8E9F-200316003017_PL3017.bin").toStdString()},
          {264, "200301003000_PL3000", firmware.filePath("TKFW-0264-2B3C4D5E-7F80-200301003000_PL3000.bin").toStdString()}}},
        {"classic", {{150, "Firmware", firmware.filePath("TKFW-0150-3C4D5E6F-6A7B_Firmware.bin").toStdString()}}}};

    // One port serves all interfaces, since they differ in their loopback address and the settings
    // hold a single IPAPI port.
    const uint16_t port = testing_support::freeLoopbackPort();
    auto fleetInterface = [port](const std::string& ip) {
      sim::InterfaceSpec setup = testing_support::ringSpec(0, ip);
      setup.ipapi_port = port;
      return setup;
    };
    const Json newest = {{"idfwbd", NEWEST_BUILD}};
    // Both protocols: statuses by firmware, and the register values.
    auto both = fleetInterface("127.0.0.41");
    both.webapi = true;
    both.accounts = testing_support::accounts();
    // The version and the "idfwbd" text decide the update status: 264 with build 3017 is current,
    // 264 with 3000 is older, a text without a number gives no build to compare, and 258 is an
    // older version. Units 2 and 10 also serve the numeric sort check.
    both.ring = {unit(2, 100, 2, 264,
                      Json{{"idfwbd", NEWEST_BUILD},
                           {"stdvnm", "Rack A"},
                           {"pditem", 230.0},
                           {"imvoac", Json::array({230.0, 231.5, 229.9})}}),
                 unit(3, 110, 2, 264, Json{{"idfwbd", "200301PL3000"}, {"stdvnm", "Rack B"}, {"pditem", 23.5}}),
                 unit(4, 120, 2, 264, Json{{"idfwbd", "no build"}, {"stdvnm", "Rack C"}, {"pditem", 1.25}}),
                 unit(10, 130, 2, 258, Json{{"idfwbd", "190101PL1000"}, {"stdvnm", "Rack D"}, {"pditem", 100.0}})};
    auto ipapiOnly = fleetInterface("127.0.0.42");
    // The third argument shows up as the device kind: 2 reads KELVOPLUS in the table, 0 reads PDU
    // and, further down, 3 reads TOLVAPLUS.
    ipapiOnly.ring = {unit(1, 200, 2, 264, newest), unit(2, 210, 0, 264, newest)};
    auto portal = fleetInterface("127.0.0.43");
    // The Portal is a device of its own with unit address 0, so this interface contributes two
    // rows: itself and unit 5.
    portal.portal = true;
    portal.ring = {unit(5, 300, 2, 264, newest)};
    auto webOnly = fleetInterface("127.0.0.44");
    webOnly.ipapi = false;
    webOnly.webapi = true;
    webOnly.accounts = testing_support::accounts();
    webOnly.ring = {unit(1, 400, 2, 258, Json{{"idfwbd", "190101PL1000"}})};
    sim::FleetSpec liveFleet;
    // The order matters: `webapiPort(0)` and `webapiPort(3)` below pick the first and the last of
    // these interfaces by index.
    liveFleet.interfaces = {both, ipapiOnly, portal, webOnly};
    live_ = std::make_unique<sim::Simulator>(liveFleet);
    live_->start();
    // A simulator of its own, so that it can be stopped while the other four interfaces keep
    // running.
    auto offline = fleetInterface("127.0.0.45");
    offline.ring = {unit(1, 500, 3, 264, newest)};
    sim::FleetSpec goneFleet;
    goneFleet.interfaces = {offline};
    gone_ = std::make_unique<sim::Simulator>(goneFleet);
    gone_->start();

    settings_ = std::make_unique<Settings>(dir_->filePath(CONFIG_FILE_NAME), std::make_shared<MemorySecretStore>());
    // Starts from the stored presets, so the added one joins them in the value written back.
    Json presets = *settings_->getConfig("presets");
    presets["Table test"] = Json::array({"stdvnm", "pditem", "imvoac"});
    // Short time-outs keep attempts to reach the stopped interface from slowing the run.
    settings_->writeConfig(Json{{"ipapi_port", port},
                                {"ipapi_timeout", 0.5},
                                {"webapi_timeout", 1},
                                {"scan_timeout", 0.2},
                                {"presets", presets}});

    // `dontUse` rules out the protocol an interface lacks, which gives the table its devices with
    // only IPAPI or only WEBAPI.
    dedar::TargetMap targets;
    targets["127.0.0.41"] = params({}, live_->webapiPort(0));
    targets["127.0.0.42"] = params({dedar::Protocol::WEBAPI});
    targets["127.0.0.43"] = params({dedar::Protocol::WEBAPI});
    targets["127.0.0.44"] = params({dedar::Protocol::IPAPI}, live_->webapiPort(3));
    targets["127.0.0.45"] = params({dedar::Protocol::WEBAPI});
    manager_ = std::make_unique<dedar::DeviceManager>(settings_.get());
    manager_->startLoadInterfaces(targets);
    QCOMPARE(app_testing::waitForTask(manager_->progress()), TaskOutcome::Done);
    manager_->progress()->closeThreads();
    // Four units on .41, two on .42, the Portal and its unit on .43, and one each on .44 and .45
    // make ten. Row counts, counter texts and a log message in the cases rely on this number.
    QCOMPARE(manager_->devices().size(), size_t(10));

    gone_->stop();
    // Repeats the protocol set-up now that nothing answers, which turns the device offline while
    // it stays in the manager's list.
    device("127.0.0.45", 1)->communicator()->initProtocols();
    QVERIFY(!device("127.0.0.45", 1)->isOnline());
  }

  void cleanupTestCase() {
    // The manager goes first, while the settings it points to and the live simulator still exist.
    manager_.reset();
    TaskWatcher::setIntervalMs(previousInterval_);
  }

  void init() {
    // The settings are shared by all cases, so a preset chosen by the previous one has to be
    // undone here.
    usePreset("Default template");
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    table_ = new QTableWidget(window_.get());
    // By default a double click opens a cell editor; here it has to remain free for opening the
    // web interface.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    counter_ = new QLabel(window_.get());
    layout->addWidget(table_);
    layout->addWidget(counter_);
    window_->resize(1000, 500);
    buttonStates_.clear();
  }

  void cleanup() {
    // The handler must go before the window, which deletes the table and label the handler refers
    // to.
    handler_.reset();
    window_.reset();
  }

  // Status, kind and address of every device; the status text is the icon's tooltip.
  void statusesKindsAndAddresses() {
    makeHandler();
    fill();
    QCOMPARE(header(), BASE_HEADER);
    QCOMPARE(table_->rowCount(), 10);
    struct Expected {
      const char* ip;
      int unit;
      const char* kind;
      const char* image;
      QString text;
    };
    // The icon shows one condition, the tooltip lists them all. Unit 1 on .44 runs 258, older than
    // the packaged 264, and has no IPAPI: its image is the missing connection and not the orange
    // update icon, yet its text names both.
    const Expected expected[] = {
        {"127.0.0.41", 2, "KELVOPLUS (master)", "status_green.png", ONLINE},
        {"127.0.0.41", 3, "KELVOPLUS", "status_orange.png", ONLINE + UPDATE},  // same version, older build
        {"127.0.0.41", 4, "KELVOPLUS", "status_green.png", ONLINE},            // build text without a number
        {"127.0.0.41", 10, "KELVOPLUS", "status_orange.png", ONLINE + UPDATE},
        {"127.0.0.42", 1, "KELVOPLUS (master)", "status_no_webapi.png", ONLINE + NO_WEBAPI},
        {"127.0.0.42", 2, "PDU", "status_no_webapi.png", ONLINE + NO_WEBAPI},
        {"127.0.0.43", 0, "PORTAL (master)", "status_green.png", ONLINE},  // a Portal needs no WEBAPI
        {"127.0.0.43", 5, "KELVOPLUS", "status_no_webapi.png", ONLINE + NO_WEBAPI},
        {"127.0.0.44", 1, "KELVOPLUS (master)", "status_no_ipapi.png", ONLINE + UPDATE + NO_IPAPI},
        {"127.0.0.45", 1, "TOLVAPLUS (master)", "status_red.png", "Device offline"},
    };
    for (const auto& device : expected) {
      const int row = rowOf(device.ip, device.unit);
      const QString where = QString("%1#%2").arg(device.ip).arg(device.unit);
      QVERIFY2(row >= 0, qPrintable(where));
      QCOMPARE(table_->item(row, 1)->text(), QString(device.kind));
      QCOMPARE(table_->item(row, STATUS_COLUMN)->data(Qt::UserRole).toString(), QString(device.image));
      QCOMPARE(table_->item(row, STATUS_COLUMN)->toolTip(), device.text);
      // A wrong image name would still match as text, so this also checks that an icon was really
      // loaded.
      QVERIFY2(!table_->item(row, STATUS_COLUMN)->icon().isNull(), qPrintable(where + " has no icon"));
    }
    for (int col = 0; col < BASE_TOOLTIPS.size(); ++col)
      QCOMPARE(table_->horizontalHeaderItem(col)->toolTip(), BASE_TOOLTIPS[col]);
  }

  // An empty register list means that just the four base columns are expected, which is also the
  // outcome for a preset name that does not exist.
  void columnsFollowTheLastPreset_data() {
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QStringList>("registers");
    QTest::newRow("built-in set") << "Default template" << QStringList();
    QTest::newRow("stored preset") << "Table test" << names({"stdvnm", "pditem", "imvoac"});
    QTest::newRow("preset gone") << "No such preset" << QStringList();
  }
  void columnsFollowTheLastPreset() {
    QFETCH(QString, preset);
    QFETCH(QStringList, registers);
    usePreset(preset.toStdString());
    makeHandler();
    fill();
    QCOMPARE(header(), BASE_HEADER + registers);
    // Index 4 is the first register column; its tooltip is the register's description, whereas its
    // label is the name.
    if (!registers.isEmpty()) QCOMPARE(table_->horizontalHeaderItem(4)->toolTip(), names({"stdvnm"}, true).front());

    // After a clear the table shows firmware version and serial number.
    handler_->reset();
    fill();
    QCOMPARE(header(), BASE_HEADER + names({"idfwvs", "idsnbr"}));
    QCOMPARE(table_->horizontalHeaderItem(4)->toolTip(), names({"idfwvs"}, true).front());
  }

  // Whole numbers stay numeric so that they sort by value. Fractions become text, since a number
  // would lose the ".0" of 230.0. 4294967295 is above the 32-bit signed maximum of 2147483647 and
  // needs the 64-bit type.
  void cellValues_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("whole number stays a number") << QByteArray("10") << QVariant(qlonglong(10));
    QTest::newRow("large unsigned") << QByteArray("4294967295") << QVariant(qlonglong(4294967295LL));
    QTest::newRow("whole fraction keeps .0") << QByteArray("230.0") << QVariant("230.0");
    QTest::newRow("fraction, shortest form") << QByteArray("0.1") << QVariant("0.1");
    QTest::newRow("text") << QByteArray("\"Rack A\"") << QVariant("Rack A");
    QTest::newRow("list of numbers") << QByteArray("[230.0, 231.5, 7]") << QVariant("[230.0, 231.5, 7]");
    QTest::newRow("text elements quoted") << QByteArray("[\"a\", \"\", 2]") << QVariant("['a', '', 2]");
    QTest::newRow("absent") << QByteArray("null") << QVariant("N/A");
  }
  void cellValues() {
    QFETCH(QByteArray, json);
    QFETCH(QVariant, expected);
    const QVariant value = cellValue(Json::parse(json.toStdString()));
    QCOMPARE(value, expected);
    // Comparing two QVariants can convert between number types, so an `int` could pass for a
    // `qlonglong`; the stored type is therefore checked separately.
    QCOMPARE(value.userType(), expected.userType());
  }

  void cellsFromTheDevices() {
    QCOMPARE(cellValue(nullptr, "stdvnm"), QVariant("N/A"));  // no result for the device
    // The device has a result object here, but the register is missing from it; this gives the
    // same text as having no result at all.
    const Json unread = Json::object();
    QCOMPARE(cellValue(&unread, "stdvnm"), QVariant("N/A"));

    usePreset("Table test");
    makeHandler();
    fill();
    const int rack = rowOf("127.0.0.41", 2);
    // `mid(4)` skips the base columns. The temperature comes last although the preset names it
    // second, because columns follow the catalogue order.
    QCOMPARE(rowTexts(rack).mid(4).join(" | "), QString("Rack A | [230.0, 231.5, 229.9] | 230.0"));
    // The type decides the sort: the unit is stored as a number, the address as text.
    QCOMPARE(table_->item(rack, UNIT_COLUMN)->data(Qt::DisplayRole).userType(), int(QMetaType::LongLong));
    QCOMPARE(table_->item(rack, IP_COLUMN)->data(Qt::DisplayRole).userType(), int(QMetaType::QString));
    const QStringList none = {"N/A", "N/A", "N/A"};
    QCOMPARE(rowTexts(rowOf("127.0.0.43", 0)).mid(4), none);  // registers a Portal does not have
    QCOMPARE(rowTexts(rowOf("127.0.0.45", 1)).mid(4), none);  // offline

    // Whole numbers sort numerically: unit 10 after 2.
    clickHeader(UNIT_COLUMN);
    QStringList units;
    for (int row = 0; row < table_->rowCount(); ++row) units << table_->item(row, UNIT_COLUMN)->text();
    // Sorted as text, 10 would land between 1 and 2; as a number it comes last. The 0 is the
    // Portal.
    QCOMPARE(units.join(" "), QString("0 1 1 1 2 2 3 4 5 10"));
  }

  // The operator's sort survives refills; it follows its column's label, and stays on
  // its index when the label is gone.
  void sortIsRestoredAcrossRefills() {
    usePreset("Table test");  // 4 name, 5 voltages, 6 temperature (catalogue order)
    makeHandler();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    fill();
    // Before any click the table is sorted by address, ascending.
    QCOMPARE(handler_->currentSortCol(), std::optional<int>(IP_COLUMN));
    QCOMPARE(table_->horizontalHeader()->sortIndicatorSection(), IP_COLUMN);
    QVERIFY(sortedBy(IP_COLUMN, Qt::AscendingOrder));

    clickHeader(5);
    QCOMPARE(handler_->currentSortCol().value_or(-1), 5);
    QCOMPARE(handler_->currentSortOrder(), std::optional<Qt::SortOrder>(Qt::AscendingOrder));
    // Each refill below checks the header's indicator or the actual row order, as either could be
    // lost without the other.
    fill();
    QCOMPARE(table_->horizontalHeader()->sortIndicatorSection(), 5);
    QCOMPARE(table_->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    QVERIFY(sortedBy(5, Qt::AscendingOrder));

    clickHeader(5);  // the same column again: descending, as the table shows it
    QCOMPARE(table_->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(handler_->currentSortOrder(), std::optional<Qt::SortOrder>(Qt::DescendingOrder));
    fill();
    QVERIFY(sortedBy(5, Qt::DescendingOrder));

    // A register before the sorted one goes: the sort follows the label to index 5.
    clickHeader(6);
    QCOMPARE(handler_->currentSortOrder(), std::optional<Qt::SortOrder>(Qt::AscendingOrder));
    // The columns were 4 name, 5 voltages, 6 temperature. Without the voltages the temperature
    // moves from 6 to 5, and the sort has to move with it.
    handler_->setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm", "pditem"}));
    fill();
    QCOMPARE(header().value(5), names({"pditem"}).front());
    QCOMPARE(handler_->currentSortCol().value_or(-1), 5);
    QCOMPARE(table_->horizontalHeader()->sortIndicatorSection(), 5);
    QVERIFY(sortedBy(5, Qt::AscendingOrder));

    // The sorted register is no longer shown: index 5 now holds the voltages.
    handler_->setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm", "imvoac"}));
    fill();
    QCOMPARE(header().value(5), names({"imvoac"}).front());
    QCOMPARE(table_->horizontalHeader()->sortIndicatorSection(), 5);
    QVERIFY(sortedBy(5, Qt::AscendingOrder));
  }

  void columnsFitTheTable() {
    makeHandler();
    window_->show();
    window_->activateWindow();
    // A widget gets keyboard focus only in an active window, so being exposed is not enough for
    // the focus check below.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    fill();
    QHeaderView* header = table_->horizontalHeader();
    // Sums the current section sizes anew on each call.
    auto total = [&] {
      int sum = 0;
      for (int col = 0; col < table_->columnCount(); ++col) sum += header->sectionSize(col);
      return sum;
    };
    // Narrow contents share out the whole width.
    const int width = table_->viewport()->width();
    // Equal shares are rounded down, which loses less than one pixel per column. With 4 columns
    // and a width of 998, shares of 249 add up to 996, inside the accepted 995 to 998.
    QVERIFY2(total() <= width && total() > width - table_->columnCount(), qPrintable(QString::number(total())));

    // Wider contents than the table: each column fits its contents, and the focused
    // table keeps its current cell and selection.
    selectRow(rowOf("127.0.0.44", 1));
    table_->setFocus();
    QVERIFY(table_->hasFocus());
    window_->resize(150, 500);
    // The new size reaches the viewport through the event loop, so the check is repeated until it
    // holds.
    QTRY_VERIFY(table_->viewport()->width() < 150);
    // `sizeHintForColumn` is protected in the table view class but public in its base class; the
    // cast makes the virtual call possible.
    QVERIFY(header->sectionSize(1) >= static_cast<QAbstractItemView*>(table_)->sizeHintForColumn(1));
    QVERIFY(handler_->getSelection() == std::vector<dedar::DevicePtr>{device("127.0.0.44", 1)});
  }

  void everyHeaderKeepsRoomForTheSortArrow() {
    makeHandler();
    window_->resize(150, 500);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    fill();
    clickHeader(UNIT_COLUMN);  // a short label over short numbers: the label sets the width
    // The click moved the sort arrow after the widths had been set by the fill, so they are
    // computed again.
    handler_->resizeWrapper();
    QHeaderView* header = table_->horizontalHeader();
    // The header's size hint allows for the arrow only when the indicator is shown; without this
    // check the comparison below could pass without testing the arrow.
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), UNIT_COLUMN);
    for (int col = 0; col < table_->columnCount(); ++col)
      QVERIFY2(header->sectionSize(col) >= header->sectionSizeHint(col),
               qPrintable(header->model()->headerData(col, Qt::Horizontal).toString()));
  }

  void selectionGivesDevicesAndCounter() {
    makeHandler();
    fill();
    selectRow(rowOf("127.0.0.41", 3));
    selectRow(rowOf("127.0.0.44", 1));
    // Listed in row order: the table is sorted by address, so .41 comes before .44.
    const std::vector<dedar::DevicePtr> chosen = {device("127.0.0.41", 3), device("127.0.0.44", 1)};
    QVERIFY(handler_->getSelection() == chosen);
    QVERIFY(handler_->selectedDevices() == chosen);
    QCOMPARE(counter_->text(), QString("2 device(s) selected\nTotal: 10"));
    QCOMPARE(buttonStates_.back(), true);

    // Clearing the selection must reach the counter and the button hook through the selection
    // change alone; no handler method is called here.
    table_->clearSelection();
    QCOMPARE(counter_->text(), QString("0 device(s) selected\nTotal: 10"));
    QCOMPARE(buttonStates_.back(), false);
    QVERIFY(handler_->selectedDevices().empty());

    handler_->selectDevice(device("127.0.0.42", 2));
    QCOMPARE(table_->currentRow(), rowOf("127.0.0.42", 2));
    QVERIFY(handler_->getSelection() == std::vector<dedar::DevicePtr>{device("127.0.0.42", 2)});
  }

  void rowWithoutDeviceIsLoggedAndLeftOut() {
    makeHandler();
    fill();
    QTableWidgetItem* ip = table_->item(rowOf("127.0.0.41", 2), IP_COLUMN);
    ip->setText("10.9.9.9");  // the table may re-sort: take the row from the item
    app_testing::LogCapture log;
    QVERIFY(!handler_->rowToDevice(ip->row()));
    // The lookup uses the texts of the row, the altered address and unit 2, and the message
    // repeats both.
    QVERIFY2(log.text().find("Could not find 10.9.9.9#2 among the 10 known devices") != std::string::npos,
             log.text().c_str());

    selectRow(ip->row());
    selectRow(rowOf("127.0.0.42", 1));
    QVERIFY(handler_->getSelection() == std::vector<dedar::DevicePtr>{device("127.0.0.42", 1)});
    // Two rows are selected, but the counter shows 1, since it counts the devices found and not
    // the rows.
    QCOMPARE(counter_->text(), QString("1 device(s) selected\nTotal: 10"));
  }

  // The text is placed in the cell that gets the double click. An IPv6 address needs brackets
  // because its colons would otherwise read as a port separator. A serial-like text or a bare
  // number such as "5" must open nothing.
  void doubleClickOpensTheWebInterface_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("opened");
    QTest::newRow("IPv4") << "127.0.0.41" << QStringList{"http://127.0.0.41/"};
    QTest::newRow("IPv6 in brackets") << "fe80::1" << QStringList{"http://[fe80::1]/"};
    QTest::newRow("serial number") << NEWEST_BUILD << QStringList();
    QTest::newRow("unit") << "5" << QStringList();
  }
  void doubleClickOpensTheWebInterface() {
    QFETCH(QString, text);
    QFETCH(QStringList, opened);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    makeHandler();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    fill();
    QTableWidgetItem* item = table_->item(rowOf("127.0.0.41", 2), 1);  // the kind: never an address
    item->setText(text);
    // Taken after the text is set, so the click lands where the cell is now.
    const QRect cell = table_->visualItemRect(item);
    // The view accepts a double click only on the index that was pressed last, so an ordinary
    // click has to come first.
    QTest::mouseClick(table_->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table_->viewport(), Qt::LeftButton, {}, cell.center());
    // Must come before the comparison: a failing QCOMPARE returns at once, and the desktop service
    // would keep pointing to the destroyed local catcher.
    QDesktopServices::unsetUrlHandler("http");
    QCOMPARE(catcher.urls, opened);
  }

  // An abort before the read leaves the table and its prepared data as they were.
  void abortLeavesTheTableAsItWas() {
    makeHandler();
    fill();
    QList<QStringList> before;
    for (int row = 0; row < table_->rowCount(); ++row) before << rowTexts(row);

    // The gate holds the worker back until the abort has been requested, so the abort comes before
    // the read on every run, whatever the thread timing.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    handler_->setThreadLauncher([opened](std::function<void()> work) {
      return std::thread([opened, work] {
        opened.wait();
        work();
      });
    });
    // The new register must not appear later: the aborted preparation was the one meant to bring
    // it in.
    handler_->setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    app_testing::LogCapture log;
    handler_->startTableDataPrepare(manager_->devices());
    handler_->progress()->abort();  // the window's list abort
    gate.set_value();
    QCOMPARE(app_testing::waitForTask(handler_->progress()), TaskOutcome::Aborted);
    handler_->progress()->closeThreads();
    QVERIFY(log.text().find("Could not read device data") != std::string::npos);

    handler_->tableDataFill();
    // Still the base columns only, so this fill used the data of the earlier completed preparation
    // and not the newly set register.
    QCOMPARE(table_->columnCount(), BASE_HEADER.size());
    QList<QStringList> after;
    for (int row = 0; row < table_->rowCount(); ++row) after << rowTexts(row);
    QCOMPARE(after, before);
    QVERIFY(handler_->rowToDevice(0));  // the rows still lead to their devices
  }

  // A preparation started after an aborted one (a Clear during a refill) does not wait
  // on the window thread for the aborted worker, which may sit in a read time-out.
  void aPreparationAfterAnAbortedOneStartsAtOnce() {
    makeHandler();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> started{0};
    handler_->setThreadLauncher([opened, &started](std::function<void()> work) {
      // The first worker is held as if in a read; the later ones run.
      const bool held = started++ == 0;
      return std::thread([opened, work, held] {
        if (held) opened.wait();
        work();
      });
    });
    handler_->startTableDataPrepare(manager_->devices());
    // Kept because `progress()` refers to the new task once the second preparation has started,
    // and the aborted one still has to be joined.
    const auto aborted = handler_->progress();
    aborted->abort();
    // Without the fix the start below joins the held worker: a bound opens it anyway.
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> openedByBound{false};
    // Opens the gate as soon as the second start has returned, or after 5 seconds at the latest,
    // so the test cannot hang if that start blocks. `openedByBound` records which of the two
    // happened, before the gate is released.
    std::thread bound([&] {
      QElapsedTimer waited;
      waited.start();
      while (!secondStarted && waited.elapsed() < 5000) std::this_thread::yield();
      openedByBound = !secondStarted;
      gate.set_value();
    });
    handler_->startTableDataPrepare(manager_->devices());
    secondStarted = true;
    // Joined before the check: a failing QVERIFY returns, and destroying a `std::thread` that is
    // still joinable ends the whole program.
    bound.join();
    QVERIFY(!openedByBound);
    QCOMPARE(app_testing::waitForTask(handler_->progress()), TaskOutcome::Done);
    handler_->progress()->closeThreads();
    // The aborted task keeps its own outcome even though the later one finished with `Done`.
    QCOMPARE(app_testing::waitForTask(aborted), TaskOutcome::Aborted);
    aborted->closeThreads();
    handler_->tableDataFill();
    QCOMPARE(table_->rowCount(), int(manager_->devices().size()));
  }

  // The version decides first: 270 is above 264, so its build does not matter. Only equal versions
  // compare builds, using the number after "PL" up to a second "PL": "PL3016PL9999" counts as
  // 3016, below 3017. A value that was not read never reports an update, even for version 258.
  // Version 150 is current because it is measured against the classic entry and not against 264.
  void firmwareRule_data() {
    QTest::addColumn<QVariant>("version");  // invalid: not read
    QTest::addColumn<QVariant>("build");
    QTest::addColumn<bool>("portal");
    QTest::addColumn<bool>("upToDate");
    const QVariant none;
    QTest::newRow("older version") << QVariant(258) << QVariant("190101PL9999") << false << false;
    QTest::newRow("newest build of two") << QVariant(264) << QVariant(NEWEST_BUILD) << false << true;
    QTest::newRow("smaller build") << QVariant(264) << QVariant("200301PL3016") << false << false;
    QTest::newRow("larger build") << QVariant(264) << QVariant("PL3020") << false << true;
    QTest::newRow("build up to a second PL") << QVariant(264) << QVariant("PL3016PL9999") << false << false;
    QTest::newRow("build without a number") << QVariant(264) << QVariant("no build") << false << true;
    QTest::newRow("build not read") << QVariant(258) << none << false << true;
    QTest::newRow("newer than packaged") << QVariant(270) << QVariant("PL1") << false << true;
    QTest::newRow("version not read") << none << QVariant("PL1") << false << true;
    QTest::newRow("portal") << QVariant(18263) << QVariant("PL1") << true << true;
    QTest::newRow("classic, packaged without build") << QVariant(150) << QVariant("PL1") << false << true;
    QTest::newRow("classic, older") << QVariant(140) << QVariant("PL1") << false << false;
  }
  void firmwareRule() {
    QFETCH(QVariant, version);
    QFETCH(QVariant, build);
    QFETCH(bool, portal);
    QFETCH(bool, upToDate);
    // Turns a table cell into the optional the rule expects: invalid means not read, an `int`
    // stays a number and everything else becomes text.
    auto value = [](const QVariant& v) -> std::optional<dedar::Value> {
      if (!v.isValid()) return std::nullopt;
      if (v.userType() == QMetaType::Int) return dedar::Value(v.toInt());
      return dedar::Value(v.toString().toStdString());
    };
    QCOMPARE(firmwareUpToDate(value(version), value(build), portal, packaged_), upToDate);
    // Without packaged firmware nothing can be newer.
    QVERIFY(firmwareUpToDate(value(version), value(build), portal, {}));
  }
};

// The constructor of this static object enters the class in the list of tests before `main` runs.
static app_testing::Register<TableHandlerTest> registration;
#include "TableHandlerTest.moc"
