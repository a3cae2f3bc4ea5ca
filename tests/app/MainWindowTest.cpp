// The main window against an in-process simulated fleet: loading, the counter and the
// buttons, reboot, locate, reload and clear, driven through the form's widgets.
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <functional>
#include <mutex>
#include <set>

#include "dedar/journal/JournaledWrite.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/window/Branding.h"
#include "app/table/TableHandler.h"
#include "app/window/DeviceTasks.h"
#include "app/common/TaskWatcher.h"
#include "app/common/FormLoader.h"
#include "app/window/UserInterface.h"
#include "dedar/communication/Frame.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SimFleet.h"

using app_testing::ModalAnswers;
using app_testing::press;
using app_testing::WhenTrue;
using tkmt::UserInterface;

namespace {

// Drives a real UserInterface over loopback against a simulator serving two rings, and checks the
// widgets, the message boxes, the device list and the simulator's registers. For each test init()
// builds a new directory, simulator, settings and window, and cleanup() destroys the window before
// the simulator. Loads and other tasks run while the test waits in idle(), which keeps the event
// loop going. ModalAnswers answers the boxes in order and records them, and WhenTrue acts once a
// condition holds in mid-task, so both are set up before the task starts.
constexpr const char* kRingA = "127.0.0.61";  // units 1..3, loaded first
constexpr const char* kRingB = "127.0.0.62";  // units 1..2
constexpr const char* kNobody = "127.0.0.63";  // nothing listens here

// Every host answers the echo; the order of the checks is kept.
class RecordingEcho : public dedar::EchoCheck {
 public:
  // Locked because the checks may come from another thread than the one that reads the list.
  dedar::EchoResult echo(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.push_back(host);
    return dedar::EchoResult::reply();
  }
  // Returns a copy made under the lock, so the caller can look through it while further checks are
  // added.
  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> hosts_;
};

// No ICMP here: the reset manager checks the devices over IPAPI.
class NoEcho : public dedar::EchoCheck {
 public:
  dedar::EchoResult echo(const std::string&) override { return dedar::EchoResult::unavailable("not in this test"); }
};

}  // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each data row. A slot whose name ends in _data fills the rows of its namesake. Helpers therefore
// belong in the plain private section, where they are not run as tests.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Holds the settings file and the journal, so neither carries over into the next test.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<sim::Simulator> simulator_;
  // The window is built on a reference to these settings. init() may replace them only because
  // cleanup() has already destroyed the window that used them.
  std::unique_ptr<tkmt::Settings> settings_;
  std::unique_ptr<UserInterface> window_;
  // One clock for the whole class: init() does not renew it, so a test must not count on where it
  // stands at the start.
  testing_support::ManualClock clock_;
  // Kept here as well as in the window's reboot environment, so a test can ask afterwards which
  // hosts were checked and in what order.
  std::shared_ptr<RecordingEcho> echo_;

  template <class T>
  T* w(const char* name) {
    // Looked up anew in the current window on each call. A pointer from here must not be kept
    // beyond window_.reset().
    return tkmt::findWidget<T>(window_.get(), name);
  }

  // Gives each address the same IPAPI-only parameters. An address listed twice ends up as one
  // entry, since the map is keyed by it.
  dedar::TargetMap targets(std::initializer_list<const char*> ips) {
    dedar::TargetMap map;
    for (const char* ip : ips) map[ip] = testing_support::ipapiOnly();
    return map;
  }

  // Loads ring A the way a scan does and then adds ring B, which gives 3 + 2 = 5 devices with B's
  // behind A's. A check that fails in here ends only this helper: the calling test is marked
  // failed but runs on.
  void loadFleet() {
    window_->loadAppData("ips", targets({kRingA}), true);
    QVERIFY(idle());
    window_->loadAppData("ips", targets({kRingB}), false);
    QVERIFY(idle());
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
  }

  // Selects the table rows of these (ip, unit) devices.
  void select(std::vector<std::pair<QString, int>> devices) {
    auto* table = w<QTableWidget>("device_table");
    table->clearSelection();
    for (int row = 0; row < table->rowCount(); ++row) {
      // Column 2 holds the address and column 3 the unit. The unit is taken as a number from the
      // display role, so it compares with the int in the pair. A pair without a row is passed
      // over, so callers check the counter or the selection where that matters.
      const std::pair<QString, int> key{table->item(row, 2)->text(), table->item(row, 3)->data(Qt::DisplayRole).toInt()};
      if (std::find(devices.begin(), devices.end(), key) != devices.end()) {
        // Goes through the selection model with Select, which adds to what is selected. Selecting
        // row by row through the view could replace the previous row instead. Rows widens the
        // single index to the whole row.
        table->selectionModel()->select(table->model()->index(row, 1),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
      }
    }
  }

  // A register's value in the simulator; kUnset for one nothing has written.
  static constexpr int64_t kUnset = -1;
  // The ring is an index in the order given to the simulator: 0 is ring A and 1 is ring B. A unit
  // that is not in the ring yields the same -1 as a register nothing has written.
  int64_t simValue(size_t ring, int unit, const char* mnemonic) {
    // The dump needs a name of its own: the loop refers to a part of it, and a temporary would be
    // gone before the first pass.
    const auto state = simulator_->dump();
    for (const auto& entry : state["interfaces"][ring]["ring"]) {
      if (entry["address"] == unit) return entry["registers"].value(mnemonic, kUnset);
    }
    return -1;
  }

  // Register reads and writes (not scans) the simulator took since the last call.
  size_t registerRequests(size_t ring, uint32_t start = 0) {
    // Counting also empties the simulator's record for that ring. Tests therefore call this once
    // and ignore the result to drop the requests of a load, and a second count on the same ring
    // sees only what came in between. A start of 0 counts reads and writes at any register;
    // another value counts only requests that begin exactly there.
    size_t count = 0;
    for (const auto& request : simulator_->ring(ring).takeRequests()) {
      if ((request.command == dedar::tkbus::CMD_READ[0] || request.command == dedar::tkbus::CMD_WRITE[0]) &&
          (start == 0 || request.start == start))
        ++count;
    }
    return count;
  }

  // Ring B loaded first, so a later load that finds B again moves B's devices behind A's.
  void loadBThenA() {
    // The device list becomes B1, B2, A1, A2, A3. Loading B once more turns it into A1, A2, A3,
    // B1, B2, so each device changes its place.
    window_->loadAppData("ips", targets({kRingB}), true);
    QVERIFY(idle());
    window_->loadAppData("ips", targets({kRingA}), false);
    QVERIFY(idle());
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
  }

  // Waits (in the test) until the window's task and whatever it leads to have ended.
  bool idle(int ms = 30000) {
    // Polls while the event loop runs, which the window needs to notice that its workers have
    // ended; a plain sleep would block this very thread. After ms it gives up and returns false,
    // so the call belongs inside QVERIFY.
    return QTest::qWaitFor([&] { return window_->isIdle(); }, ms);
  }

  // Compares only the start, because a percentage and a count follow. "Identifying devices"
  // matches "Identifying devices, scanning rings... 100%\nEvaluated 1/1 devices".
  bool progressSays(const char* text) { return w<QLabel>("l_progress_list")->text().startsWith(text); }

  // Answers the reload dialog with these choices.
  static app_testing::Answer reloadWith(bool reset, bool reload, bool rescan) {
    // Captured by value: the answer is called when the dialog opens, long after this function has
    // returned. The boxes are set before b_execute is clicked, since the click takes them as they
    // stand.
    return [=](QWidget* dialog) {
      dialog->findChild<QCheckBox*>("c_reset")->setChecked(reset);
      dialog->findChild<QCheckBox*>("c_reload")->setChecked(reload);
      dialog->findChild<QCheckBox*>("c_rescan")->setChecked(rescan);
      dialog->findChild<QAbstractButton*>("b_execute")->click();
    };
  }

  // The status text of the row of (ip, unit).
  QString statusOf(const QString& ip, int unit) {
    // The status is the tooltip of column 0. An unknown device gives "no row", so a comparison
    // fails with a readable text instead of reaching for a missing item.
    auto* table = w<QTableWidget>("device_table");
    for (int row = 0; row < table->rowCount(); ++row) {
      if (table->item(row, 2)->text() == ip && table->item(row, 3)->data(Qt::DisplayRole).toInt() == unit)
        return table->item(row, 0)->data(Qt::ToolTipRole).toString();
    }
    return "no row";
  }

  // The longest time the window thread went without running its events while the
  // loop runs; a timer that fires every 10 ms notices every stall.
  class FreezeMeter {
   public:
    FreezeMeter() {
      elapsed_.start();
      // restart() returns the time since the last firing and begins the next gap. That is about 10
      // ms while the loop runs freely, and about 600 ms if a handler held the thread for 600 ms.
      QObject::connect(&timer_, &QTimer::timeout, [this] {
        longest_ = std::max(longest_, elapsed_.restart());
      });
      timer_.start(10);
    }
    // The gap still open is counted as well, since a stall that has just ended may not have let
    // the timer fire yet.
    qint64 longestMs() { return std::max(longest_, elapsed_.elapsed()); }

   private:
    QTimer timer_;
    QElapsedTimer elapsed_;
    qint64 longest_ = 0;
  };

 private slots:
  // Set before init() makes the first window, so the tasks of these tests are watched at 10 ms
  // from the start.
  void initTestCase() { tkmt::TaskWatcher::setIntervalMs(10); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    // Both rings listen on one port and differ only in their loopback address, because the
    // settings hold a single ipapi_port for all interfaces.
    const uint16_t port = testing_support::freeLoopbackPort();
    simulator_ = std::make_unique<sim::Simulator>(testing_support::ringsOnOnePort({{kRingA, 3}, {kRingB, 2}}, port, 0.2));
    simulator_->start();
    // The secrets stay in memory, so these tests need no Secret Service on the desktop.
    settings_ = std::make_unique<tkmt::Settings>(dir_->filePath("tkmt_config.ini"),
                                                 std::make_shared<tkmt::MemorySecretStore>());
    // The latencies in the tests are chosen against the one-second IPAPI time-out. A ring slowed
    // to 1500 ms counts as not answering, while 40 or 800 ms is slow but still in time. The
    // journal goes into the test's directory, so a test reads back only its own records.
    settings_->set_values({{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2},
                           {"journal_dir", dir_->filePath("journal")}});
    window_ = std::make_unique<UserInterface>(*settings_);
    echo_ = std::make_shared<RecordingEcho>();
    // Tests that want the devices checked over IPAPI call this again with NoEcho before they start
    // the reboot.
    window_->deviceTasks().setRebootEnvironment(clock_, echo_);
  }

  void cleanup() {
    // The window goes first, while the simulator its tasks may still be talking to exists. The
    // settings and the directory stay until the next init() replaces them.
    window_.reset();
    simulator_.reset();
  }

  void startsEmptyWithTheAppButtonsOff() {
    // The text for an empty selection has a capital D, while the counted one reads "5 device(s)
    // selected". The comparisons in these tests rely on the exact wording of both.
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 0"));
    QCOMPARE(window_->form().currentTab(), tkmt::MainTab::Graph);
    // These buttons act on loaded devices, so they must be off while there are none.
    for (const char* name : {"b_clear", "b_generate_report", "b_reload", "b_list_reboot", "b_list_locate"})
      QVERIFY2(!w<QWidget>(name)->isEnabled(), name);
    QCOMPARE(w<QPushButton>("b_contact")->text(), "Contact " + tkmt::brand().brand_name);
  }

  void aLoadFillsTheTableAndTheSelectionDrivesTheButtons() {
    // No answer is given because no box may open; seen() is checked for that further down.
    ModalAnswers modals;
    loadFleet();
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 5"));
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Table);
    // The graph tab stays current, with the graph.
    QCOMPARE(window_->form().currentTab(), tkmt::MainTab::Graph);
    QCOMPARE(window_->form().interfacesPage(), tkmt::InterfacesPage::Graph);
    for (const char* name : {"b_clear", "b_generate_report", "b_reload"}) QVERIFY2(w<QWidget>(name)->isEnabled(), name);
    QVERIFY(modals.seen().isEmpty());

    w<QTableWidget>("device_table")->selectAll();
    // Read without running the event loop in between, so the counter and the buttons must follow
    // the selection directly.
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("5 device(s) selected\nTotal: 5"));
    for (const char* name : {"b_list_reboot", "b_list_locate", "b_list_locate_reset", "b_list_read", "b_list_write",
                             "b_list_firmwareupdate"})
      QVERIFY2(w<QWidget>(name)->isEnabled(), name);
  }

  void aLoadThatIdentifiesNothing() {
    // ModalAnswers records a box as a prefix such as Info, Confirm or other, then a bar and the
    // text or title. The port differs from test to test, so it is taken from the simulator; the
    // address nobody listens on is tried at that same port.
    const QString nothing =
        "Info|Could not identify any device, make sure the master device has API enabled in the 'interfaces' tab.\n"
        "\n127.0.0.63: IPAPI connection refused: nothing listens on port " +
        QString::number(simulator_->ipapiPort(0)) + " (connection_refused)";
    // Nothing known before: the window starts over.
    {
      // The scope ends this record and its answer before the second load brings its own.
      ModalAnswers modals({press("OK")});
      window_->loadAppData("ips", targets({kNobody}), true);
      QVERIFY(idle());
      QCOMPARE(modals.seen(), QStringList{nothing});
    }
    // The progress page's last word agrees with its bar.
    QCOMPARE(w<QLabel>("l_progress_list")->text(),
             QString("Identifying devices, scanning rings... 100%\nEvaluated 1/1 devices"));
    QCOMPARE(w<QProgressBar>("p_progress_list")->value(), 100);
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Start);
    QVERIFY(!w<QWidget>("b_clear")->isEnabled());

    // Devices known before stay, and the list shows them.
    loadFleet();
    ModalAnswers modals({press("OK")});
    // Now without the init flag, as when devices are added. The failed address must take nothing
    // away from the five that are known.
    window_->loadAppData("ips", targets({kNobody}), false);
    QVERIFY(idle());
    QCOMPARE(modals.seen(), QStringList{nothing});
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Table);
  }

  // A ring that gives nothing and a ring with a unit rebooting do not hold the others
  // back, and the window names both.
  void aLoadNamesTheInterfacesAndUnitsItCouldNotReach() {
    // A third ring in a simulator of its own, on the same port as the others because the settings
    // know only one. As a local it is gone before cleanup() runs.
    sim::Simulator rebooting(testing_support::ringsOnOnePort({{"127.0.0.64", 3}}, simulator_->ipapiPort(0), 60));
    rebooting.start();
    // Set before the load, so that unit 2 stays silent while the ring still counts it. The scan
    // then finds 2 of 3 units here, and with the three of ring A that makes the five devices
    // expected below.
    QVERIFY(rebooting.ring(0).setValue(testing_support::hwidOf(2), "rsboot", dedar::Value(1)));
    ModalAnswers modals({press("OK")});
    window_->loadAppData("ips", targets({kRingA, kNobody, "127.0.0.64"}), true);
    QVERIFY(idle());
    QCOMPARE(modals.seen(),
             QStringList{"Info|Some units could not be reached:\n"
                         "\n127.0.0.63: IPAPI connection refused: nothing listens on port " +
                         QString::number(simulator_->ipapiPort(0)) +
                         " (connection_refused)"
                         "\n127.0.0.64: the ring scan found 2 of the 3 units the ring counts; the others did not answer"});
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
  }

  // What --targets loads: the file's interfaces with its own keys, as a scan would.
  void aTargetsFileLoadsItsInterfaces() {
    ModalAnswers modals;
    const QString path = dir_->filePath("site.json");
    // A plain address stands for the whole ring and "#2" for that unit alone, so 3 + 1 = 4 devices
    // are expected. The key is the one the simulated rings are set up with.
    const QByteArray file = QByteArray("{\"") + kRingA + "\": {\"ipapi_key\": \"" + testing_support::kTestKey.c_str() +
                            "\", \"dontUse\": [\"WEBAPI\"]},\n \"" + kRingB + "#2\": {\"ipapi_key\": \"" +
                            testing_support::kTestKey.c_str() + "\", \"dontUse\": [\"WEBAPI\"]}}";
    app_testing::writeFile(path, file);
    window_->loadTargetsFile(path);
    QVERIFY(idle());
    QCOMPARE(modals.seen(), QStringList());
    // The whole first ring, and of the second only the unit named.
    QStringList uids;
    for (const auto& device : window_->deviceManager().devices()) uids << QString::fromStdString(device->getUid().value_or("?"));
    // Sorted, because the test is about which devices were loaded and not about their order.
    uids.sort();
    QCOMPARE(uids, QStringList({"127.0.0.61#1", "127.0.0.61#2", "127.0.0.61#3", "127.0.0.62#2"}));
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 4);
    QCOMPARE(window_->form().interfacesPage(), tkmt::InterfacesPage::Graph);
    QStringList loaded;
    for (const auto& [key, params] : window_->savedLogin()) loaded << QString::fromStdString(key);
    QCOMPARE(loaded, QStringList({kRingA, QString(kRingB) + "#2"}));
    // Nothing is written back: not the file, not the settings.
    QCOMPARE(app_testing::readFile(path), file);
    QVERIFY(!app_testing::readFile(settings_->fileName()).contains(testing_support::kTestKey.c_str()));
  }

  void aTargetsFileThatCannotBeUsed_data() {
    QTest::addColumn<QByteArray>("file");  // "-": no file at all
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << QByteArray("-") << "cannot read ";
    // The position is that of the brace where a colon is due. On the second line two spaces, the
    // quoted address of 12 characters and one more space fill columns 1 to 15, so the brace stands
    // in column 16.
    QTest::newRow("not JSON") << QByteArray("{\"127.0.0.61\": {},\n  \"127.0.0.62\" {}}")
                              << "the targets file is not valid JSON: line 2, column 16: ";
    QTest::newRow("a host name") << QByteArray("{\"localhost\": {\"ipapi_key\": \"1234567890123456\"}}")
                                 << "target localhost: not an IP address";
    QTest::newRow("a malformed address") << QByteArray("{\"127.0.0.300\": {\"ipapi_key\": \"1234567890123456\"}}")
                                         << "target 127.0.0.300: not a valid IPv4 address";
    QTest::newRow("a list") << QByteArray("[\"127.0.0.61\"]") << "the targets file must hold a JSON object of targets";
    // Two characters where 16 are needed, so the key is refused before any connection is tried
    // with it.
    QTest::newRow("short key") << QByteArray("{\"127.0.0.61\": {\"ipapi_key\": \"12\"}}")
                               << "target 127.0.0.61: \"ipapi_key\" must be 16 characters";
    // The file's own text, shown as plain text and cut short.
    QTest::newRow("markup in a long key") << (QByteArray("{\"<b>") + QByteArray(5000, 'x') + "\": 1}")
                                          << "target <b>xxxx";
  }
  void aTargetsFileThatCannotBeUsed() {
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);
    const QString path = dir_->filePath("site.json");
    if (file != "-") app_testing::writeFile(path, file);
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    // The text and format are copied out while the box is open, since it may be gone once it has
    // been answered. close() then ends the box, so that the load can finish.
    ModalAnswers modals({[&](QWidget* box) {
      auto* message = qobject_cast<QMessageBox*>(box);
      QVERIFY(message);
      shown = message->text();
      format = message->textFormat();
      message->close();
    }});
    window_->loadTargetsFile(path);
    QVERIFY(idle());
    QVERIFY(modals.allUsed());
    // Only the start of the reason is compared, because in some rows further detail follows it,
    // such as the parser's own words.
    QVERIFY2(shown.startsWith("Could not load the targets file " + path + ":\n" + reason), qPrintable(shown));
    QVERIFY2(shown.endsWith("or use \"Scan network\"."), qPrintable(shown));
    // Matters for the row with the 5000-character key, whose message would be far longer than this
    // if the key were shown in full.
    QVERIFY2(shown.size() < 1000, qPrintable(QString::number(shown.size())));
    // As plain text the "<b>" in a key is shown as it is and not taken for formatting.
    QCOMPARE(format, Qt::PlainText);
    // The window stays empty, ready for a scan.
    QVERIFY(window_->deviceManager().devices().empty());
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Start);
    QVERIFY(!w<QWidget>("b_clear")->isEnabled());
  }

  void rebootAsksThenGoesLastAddedFirst() {
    loadFleet();
    // Drops what the load itself read, so the counts below belong to the reboot alone.
    registerRequests(0);
    registerRequests(1);
    w<QTableWidget>("device_table")->selectAll();

    // The first click is answered with No and must send nothing; the second is answered with Yes
    // and reboots.
    ModalAnswers modals({press("No"), press("Yes")});
    w<QPushButton>("b_list_reboot")->click();
    QVERIFY(idle());
    // Only requests that start at register 400 are counted, the one the reboot command is written
    // to. Other reads on the rings do not disturb the result.
    QCOMPARE(registerRequests(0, 400) + registerRequests(1, 400), size_t{0});
    // value(0) gives an empty string if no box was shown, so the check fails instead of reading
    // past the end of the list.
    QVERIFY(modals.seen().value(0).startsWith("Confirm|Are you sure you want to reboot all selected devices.\n"));

    w<QPushButton>("b_list_reboot")->click();
    QVERIFY(idle());
    QVERIFY(modals.allUsed());
    // One command for each unit: three on ring A and two on ring B.
    QCOMPARE(registerRequests(0, 400), size_t{3});
    QCOMPARE(registerRequests(1, 400), size_t{2});
    // Ring B's units were added last, so its interface is checked and rebooted first.
    QCOMPARE(echo_->hosts().front(), std::string(kRingB));
    QCOMPARE(w<QPushButton>("b_list_reboot")->text(), QString("Re&boot"));
    QVERIFY(!window_->isRebooting());
    // One journaled reboot per unit; whether a unit restarted is not reported back.
    size_t reboots = 0;
    // A journaled reboot ends as "unverified", since the command is sent without a confirmation
    // that the unit restarted. The count starts over at each "run" record, which leaves the
    // reboots of the last run.
    for (const auto& record : dedar::readJournal(dedar::journalDirectory(window_->settings()), {})) {
      if (record["type"] == "run") reboots = 0;  // the last run counts
      if (record["type"] == "change" && record["operation"] == "reboot" && record["outcome"] == "unverified") ++reboots;
    }
    QCOMPARE(reboots, size_t{5});
    // The refill kept the selection, and the button is live again.
    QCOMPARE(window_->tableHandler().getSelection().size(), size_t{5});
    QVERIFY(w<QWidget>("b_list_reboot")->isEnabled());
  }

  void locateSwitchesTheSignalOfTheSelection() {
    ModalAnswers modals;
    loadFleet();
    // One unit from each ring, so the test also shows that a selection across interfaces reaches
    // both.
    select({{kRingA, 2}, {kRingB, 1}});
    w<QPushButton>("b_list_locate")->click();
    QVERIFY(idle());
    // Ring index 0 is ring A, so this is unit 2 of the first selected pair; index 1 below is ring
    // B.
    QCOMPARE(simValue(0, 2, "stblsu"), int64_t{1});
    QCOMPARE(simValue(1, 1, "stblsu"), int64_t{1});
    QCOMPARE(simValue(0, 1, "stblsu"), kUnset);  // not selected
    QCOMPARE(w<QPushButton>("b_list_locate")->text(), QString("&Locate selection"));

    w<QPushButton>("b_list_locate_reset")->click();
    QVERIFY(idle());
    QCOMPARE(simValue(0, 2, "stblsu"), int64_t{0});
    QCOMPARE(simValue(1, 1, "stblsu"), int64_t{0});
    QCOMPARE(w<QPushButton>("b_list_locate_reset")->text(), QString("&Deactivate locate"));

    // Nothing selected: nothing is written.
    registerRequests(0);
    // Called directly, because the button needs a selection to be enabled.
    window_->doLocate(std::vector<dedar::DevicePtr>{});
    QVERIFY(idle());
    // Register 1478 is where the locate signal is written, so reads elsewhere would not count
    // against this.
    QCOMPARE(registerRequests(0, 1478), size_t{0});
    QVERIFY(modals.seen().isEmpty());
  }

  // The last column says whether registers have to be read from the devices again. Without the
  // cache cleared or a rescan the table is filled from what is already known.
  void reloadDoesWhatWasChosen_data() {
    QTest::addColumn<bool>("execute");
    QTest::addColumn<bool>("reload");
    QTest::addColumn<bool>("rescan");
    QTest::addColumn<bool>("readsAgain");
    QTest::newRow("cancelled") << false << false << false << false;
    QTest::newRow("nothing chosen: table from the cache") << true << false << false << false;
    QTest::newRow("cache forgotten") << true << true << false << true;
    QTest::newRow("rescan") << true << false << true << true;
  }

  void reloadDoesWhatWasChosen() {
    QFETCH(bool, execute);
    QFETCH(bool, reload);
    QFETCH(bool, rescan);
    QFETCH(bool, readsAgain);
    loadFleet();
    // Empties ring A's record after the load, so a request counted later comes from the reload.
    registerRequests(0);
    ModalAnswers modals({[&](QWidget* dialog) {
      dialog->findChild<QCheckBox*>("c_reload")->setChecked(reload);
      // Renewing the connections is switched off in every row, as it has tests of its own and
      // would blur the count.
      dialog->findChild<QCheckBox*>("c_reset")->setChecked(false);
      dialog->findChild<QCheckBox*>("c_rescan")->setChecked(rescan);
      dialog->findChild<QAbstractButton*>(execute ? "b_execute" : "b_cancel")->click();
    }});
    w<QPushButton>("b_reload")->click();
    QVERIFY(idle());
    QCOMPARE(modals.seen(), QStringList{"other|Reload"});
    // Compares only whether anything was read, since the number of requests depends on how the
    // registers are grouped.
    QCOMPARE(registerRequests(0) > 0, readsAgain);
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    // The button shows its symbol again once the reload is over, and after a cancelled dialog too.
    QCOMPARE(w<QPushButton>("b_reload")->text(), QString("\u21bb"));
    QVERIFY(w<QWidget>("b_reload")->isEnabled());
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
  }

  void scanButtonsOpenTheScanDialog() {
    const QList<QPair<const char*, QString>> buttons = {
        {"b_scan_1", "Scan network"}, {"b_scan_2", "Scan network"}, {"b_add_device", "Add devices"}};
    for (const auto& [button, title] : buttons) {
      // Made anew for each button, so each record holds just the dialog of that one click.
      app_testing::ModalAnswers boxes({app_testing::press("Cancel")});
      w<QPushButton>(button)->click();
      QCOMPARE(boxes.seen(), QStringList{"other|" + title});
    }
    QVERIFY(window_->deviceManager().devices().empty());
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Start);
  }

  void viewOptionsChooseTheTableColumns() {
    loadFleet();
    app_testing::ModalAnswers boxes({[](QWidget* box) {
      auto* list = tkmt::findWidget<QListWidget>(box, "readItemList");
      // The item is found by its exact text, so the list must offer "deviceName"; taking the first
      // match relies on that.
      list->findItems("deviceName", Qt::MatchExactly)[0]->setCheckState(Qt::Checked);
      tkmt::findWidget<QPushButton>(box, "b_read")->click();
    }});
    w<QPushButton>("b_list_viewoptions")->click();
    QVERIFY(idle());
    QCOMPARE(boxes.seen(), QStringList{"other|Register selection"});
    // The first register column stands at index 4, right after the unit in column 3.
    QTRY_COMPARE(w<QTableWidget>("device_table")->horizontalHeaderItem(4)->text(), QString("deviceName"));
  }

  void readOpensTheReadDialogForTheSelection() {
    loadFleet();
    select({{kRingA, 1}, {kRingB, 2}});
    app_testing::ModalAnswers boxes({[](QWidget* box) {
      // The title counts the devices, which shows that the dialog got the selection of two and not
      // the whole list of five.
      QVERIFY(tkmt::findWidget<QLabel>(box, "l_title")->text().startsWith("Select registers to be read from 2 device(s)."));
      tkmt::findWidget<QPushButton>(box, "b_cancel")->click();
    }});
    w<QPushButton>("b_list_read")->click();
    QCOMPARE(boxes.seen(), QStringList{"other|Read to file"});
  }

  void anAbortedRefillLeavesEveryRowOnItsOwnDevice() {
    ModalAnswers modals;
    // With B loaded first, the later load of B moves its devices behind A's. Unit 2 of ring A goes
    // from fourth to second place in the list, so a selection kept by position would end up on
    // another device.
    loadBThenA();
    // A register column, so the refill has to read from the (slowed) devices.
    window_->tableHandler().setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    select({{kRingA, 2}});
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("1 device(s) selected\nTotal: 5"));

    // Slow enough to be caught in the middle of the read, yet well within the time-out, so the
    // units still answer.
    simulator_->ring(1).setLatency(std::chrono::milliseconds(40));
    bool locateDuringRefill = true;
    // Set up before the load, because loadAppData() returns while the task is still running and
    // the moment could be missed. The button's state is taken before the abort, which may change
    // it.
    WhenTrue abortRefill([&] { return progressSays("Reading data from devices..."); },
                         [&] {
                           locateDuringRefill = w<QWidget>("b_list_locate")->isEnabled();
                           w<QPushButton>("b_list_abort")->click();
                         });
    window_->loadAppData("ips", targets({kRingB}), false);  // "Add devices..." finding B again
    QVERIFY(idle());
    simulator_->ring(1).setLatency(std::chrono::milliseconds(0));
    // Shows that the abort really fell into the refill. Without this the test could pass on a load
    // that ran through undisturbed.
    QVERIFY(abortRefill.done());
    QVERIFY2(!locateDuringRefill, "the selection could be acted on during the refill");

    // The selection is still unit 2 of ring A, and what acts on it says so.
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("1 device(s) selected\nTotal: 5"));
    const auto selection = window_->tableHandler().getSelection();
    QCOMPARE(selection.size(), size_t{1});
    QCOMPARE(selection[0]->getUid().value_or(""), std::string(kRingA) + "#2");
    QVERIFY(w<QWidget>("b_list_locate")->isEnabled());
    w<QPushButton>("b_list_locate")->click();
    QVERIFY(idle());
    QCOMPARE(simValue(0, 2, "stblsu"), int64_t{1});
    // Neither unit of ring B may have been written, as their rows moved while the selection stood.
    for (int unit : {1, 2}) QCOMPARE(simValue(1, unit, "stblsu"), kUnset);
    QCOMPARE(simValue(0, 1, "stblsu"), kUnset);
    QVERIFY(modals.seen().isEmpty());
  }

  void aRefillKeepsTheSelectionOfTheDevicesStillKnown() {
    ModalAnswers modals;
    loadBThenA();
    select({{kRingA, 3}, {kRingB, 1}});
    // This pointer is taken before the reload, which replaces the device object for the same
    // address and unit.
    const auto drawnB1 = window_->deviceManager().getDevice(kRingB, 1);  // as the graph's node holds it
    window_->loadAppData("ips", targets({kRingB}), false);  // B's devices replaced and moved
    QVERIFY(idle());
    // The graph's menu reaches the device the node stands for, as the list knows it now.
    const auto reached = window_->devicesOr(std::vector<dedar::DevicePtr>{drawnB1});
    QCOMPARE(reached.size(), size_t{1});
    // Compares the pointers themselves: devicesOr() must return the object the manager holds now,
    // not the older one passed in.
    QVERIFY(reached[0] == window_->deviceManager().getDevice(kRingB, 1));
    const auto selection = window_->tableHandler().getSelection();
    // Collected in a set, as the refill may return the selected devices in another order.
    std::set<std::string> uids;
    for (const auto& device : selection) uids.insert(device->getUid().value_or(""));
    QCOMPARE(uids, (std::set<std::string>{std::string(kRingA) + "#3", std::string(kRingB) + "#1"}));
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("2 device(s) selected\nTotal: 5"));
    QVERIFY(w<QWidget>("b_list_reboot")->isEnabled());
  }

  void reloadDuringALoadIsRefusedAndAnAbortKeepsTheFleet() {
    loadFleet();
    // Stretches the identification, so that both clicks fall inside it.
    simulator_->ring(1).setLatency(std::chrono::milliseconds(40));
    ModalAnswers modals({press("OK")});
    // The reload is asked for first and its refusal box answered; only then is the load aborted.
    // Both happen in one go while the first stage is still shown.
    WhenTrue reloadThenAbort([&] { return progressSays("Identifying devices"); },
                             [&] {
                               w<QPushButton>("b_reload")->click();
                               w<QPushButton>("b_list_abort")->click();
                             });
    window_->loadAppData("ips", targets({kRingB}), false);
    QVERIFY(idle());
    simulator_->ring(1).setLatency(std::chrono::milliseconds(0));
    QVERIFY(reloadThenAbort.done());
    QCOMPARE(modals.seen(), QStringList{"Info|Please wait for table load to finish and try again."});
    // Ring B was being identified again when the load was cut short, and its two devices must
    // still be in the list.
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 5"));
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Table);
    QVERIFY(w<QWidget>("b_clear")->isEnabled());
  }

  void oneRebootAtATimeAndAbortEndsIt() {
    loadFleet();
    // With no echo available the reboot has to ask the interface itself, which the latency below
    // keeps silent.
    window_->deviceTasks().setRebootEnvironment(clock_, std::make_shared<NoEcho>());
    select({{kRingA, 1}});
    registerRequests(0);
    // Ring A accepts connections and answers nothing in time.
    simulator_->ring(0).setLatency(std::chrono::milliseconds(1500));
    // Yes confirms the first reboot and OK closes the refusal of the second.
    ModalAnswers modals({press("Yes"), press("OK")});
    QStringList busy;
    QElapsedTimer sinceAbort;
    WhenTrue secondRebootThenAbort([&] { return window_->isRebooting(); },
                                   [&] {
                                     // Collects the names of buttons that are wrongly enabled and
                                     // then the reboot button's text. A correct window leaves
                                     // exactly one entry, the text.
                                     for (const char* name : {"b_list_reboot", "b_list_locate", "b_list_write"})
                                       if (w<QWidget>(name)->isEnabled()) busy << name;
                                     busy << w<QPushButton>("b_list_reboot")->text();
                                     window_->doReboot(std::vector<dedar::DevicePtr>{});  // the graph's "Restart CPU..."
                                     // Started after the refusal box is closed, so only the abort
                                     // is timed.
                                     sinceAbort.start();
                                     w<QPushButton>("b_list_abort")->click();
                                   });
    w<QPushButton>("b_list_reboot")->click();
    QVERIFY(idle());
    simulator_->ring(0).setLatency(std::chrono::milliseconds(0));
    QVERIFY(secondRebootThenAbort.done());
    // Leaves room for a request that is already waiting out its one-second time-out when the abort
    // arrives.
    QVERIFY2(sinceAbort.elapsed() < 2500, qPrintable(QString::number(sinceAbort.elapsed()) + " ms"));
    // Nothing was sent yet: the button must not claim the devices are coming back.
    QCOMPARE(busy, QStringList{"Rebooting... 0%"});
    QCOMPARE(modals.seen().size(), 2);
    QCOMPARE(modals.seen().value(1), QString("Info|Please wait for the running task to finish and try again."));
    QCOMPARE(registerRequests(0, 400), size_t{0});  // the silent interface got no command
    QVERIFY(!window_->isRebooting());
    QCOMPARE(w<QPushButton>("b_list_reboot")->text(), QString("Re&boot"));
    QVERIFY(w<QWidget>("b_list_reboot")->isEnabled());
  }

  void opensAtTheFormsSizeWithEveryButtonWhole() {
    const QSize available = QGuiApplication::primaryScreen()->availableSize();
    // The expected size uses the screen the test runs on, so this holds on a desktop of any size.
    QCOMPARE(window_->size(), UserInterface::openingSize(QSize(1180, 720), available, window_->minimumSize()));
    // Four fifths of a large screen, the form's size on a middling one, all of a small one.
    const QSize minimum(700, 500);
    // Four fifths of each side: 2560 * 0.8 = 2048 and 1560 * 0.8 = 1248.
    QCOMPARE(UserInterface::openingSize({1180, 720}, {2560, 1560}, minimum), QSize(2048, 1248));
    // Again four fifths, 1536 and 840, as both are still larger than the form's 1180 and 720.
    QCOMPARE(UserInterface::openingSize({1180, 720}, {1920, 1050}, minimum), QSize(1536, 840));
    // Four fifths would be 819 by 592, less than the form needs. The width takes all 1024 the
    // screen has, and the height of 720 fits within 740.
    QCOMPARE(UserInterface::openingSize({1180, 720}, {1024, 740}, minimum), QSize(1024, 720));
    // Every button's text fits at 1024 x 768, on both tabs; smaller stops at the minimum.
    for (const QSize& size : {QSize(1024, 768), QSize(800, 600)}) {
      window_->resize(size);
      for (int tab : {0, 1}) {
        w<QTabWidget>("tab_bar")->setCurrentIndex(tab);
        window_->show();
        // The layout is only settled once the window is shown, so the widths are not read before
        // that.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        // A request below the minimum is widened to it, so the larger of the two is the limit.
        QVERIFY(window_->width() <= std::max(size.width(), window_->minimumWidth()));
        for (QPushButton* button : window_->findChildren<QPushButton*>()) {
          // Buttons on the other tab or on a hidden page have no settled width of their own.
          if (!button->isVisible()) continue;
          QVERIFY2(button->width() >= button->minimumSizeHint().width(),
                   qPrintable(button->objectName() + " at " + QString::number(window_->width())));
        }
      }
    }
    QVERIFY(window_->minimumWidth() <= 1024 && window_->minimumHeight() <= 768);
  }


  void anAbortedRescanKeepsTheFleet() {
    loadFleet();
    // A copy of the list, so the rescan cannot change what is compared at the end.
    const auto before = window_->deviceManager().devices();
    simulator_->ring(0).setLatency(std::chrono::milliseconds(40));
    simulator_->ring(1).setLatency(std::chrono::milliseconds(40));
    ModalAnswers modals({reloadWith(false, false, true)});
    FreezeMeter freeze;
    WhenTrue abortIdentification(
        [&] {
          const auto status = window_->deviceManager().progress()->getStatus();
          return progressSays("Identifying devices") && status && status->progress >= 1 &&
                 window_->deviceManager().updatedDevices() > 0;
        },
        [&] { w<QPushButton>("b_list_abort")->click(); });
    w<QPushButton>("b_reload")->click();
    QVERIFY(idle());
    simulator_->ring(0).setLatency(std::chrono::milliseconds(0));
    simulator_->ring(1).setLatency(std::chrono::milliseconds(0));
    QVERIFY(abortIdentification.done());
    QCOMPARE(modals.seen(), QStringList{"other|Reload"});
    // The window must stay responsive all the way, from the click on reload to the end of the
    // abort.
    QVERIFY2(freeze.longestMs() < 500, qPrintable(QString::number(freeze.longestMs()) + " ms"));
    // Every device known before is known still, each once, and the rows say the same.
    const auto after = window_->deviceManager().devices();
    QCOMPARE(after.size(), before.size());
    std::set<std::string> uids;
    for (const auto& device : after) uids.insert(device->getUid().value_or(""));
    // Five different names in a list of five devices: none is missing and none appears twice.
    QCOMPARE(uids.size(), size_t{5});
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 5"));
    for (const char* name : {"b_clear", "b_generate_report", "b_reload"}) QVERIFY2(w<QWidget>(name)->isEnabled(), name);
    QCOMPARE(window_->knownInterfaces().size(), size_t{2});
  }

  void aSilentInterfaceDuringARescanStaysWithItsDevicesOffline() {
    loadFleet();
    // Stops both rings at once, so the rescan finds no interface that answers.
    simulator_->stop();
    ModalAnswers modals({reloadWith(false, false, true), press("OK")});
    w<QPushButton>("b_reload")->click();
    QVERIFY(idle());
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(window_->knownInterfaces().size(), size_t{2});  // the next Reload rescans both
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    // One unit of each ring is looked at, as the two interfaces fail separately.
    QCOMPARE(statusOf(kRingA, 2), QString("Device not answering"));
    QCOMPARE(statusOf(kRingB, 1), QString("Device not answering"));
    for (const QString& seen : modals.seen()) QVERIFY2(!seen.contains("could not be identified"), qPrintable(seen));
  }

  void clearDuringALoadOrATableReadLeavesNothingShown_data() {
    QTest::addColumn<QString>("phase");
    QTest::newRow("ring scan") << "Identifying devices";
    QTest::newRow("table read") << "Reading data from devices";
  }
  void clearDuringALoadOrATableReadLeavesNothingShown() {
    QFETCH(QString, phase);
    loadFleet();
    window_->tableHandler().setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    if (phase.startsWith("Identifying")) {
      // Changed after loadFleet(), so only the load under test scans with the long quiet period.
      settings_->set_values({{"scan_timeout", 5}});  // a ring scan that waits out its quiet period
    } else {
      for (uint16_t unit : {1, 2})  // each read takes most of a second
        simulator_->ring(1).setUnitLatency(unit, std::chrono::milliseconds(800));
    }
    ModalAnswers modals;
    // Stays negative if the click never happens, which the check on it below would show.
    qint64 clearMs = -1;
    QElapsedTimer sinceClear;
    WhenTrue clear([&] { return progressSays(qPrintable(phase)); },
                   [&] {
                     QElapsedTimer click;
                     click.start();
                     sinceClear.start();
                     w<QPushButton>("b_clear")->setEnabled(true);  // disabled during the load: as a click would
                     w<QPushButton>("b_clear")->click();
                     // Times the click alone: clearing must not wait for a worker that sits in a
                     // slow read.
                     clearMs = click.elapsed();
                   });
    window_->loadAppData("ips", targets({kRingB}), false);
    // The window is idle again at once; the aborted workers end in the background.
    QVERIFY(QTest::qWaitFor([&] { return clear.done() && window_->state() == UserInterface::State::Idle; }, 30000));
    const qint64 loadMs = sinceClear.elapsed();
    QVERIFY(idle());
    QVERIFY(clear.done());
    QVERIFY2(clearMs >= 0 && clearMs < 500, qPrintable(QString::number(clearMs) + " ms"));
    QVERIFY2(loadMs < 500, qPrintable(QString::number(loadMs) + " ms"));
    QVERIFY(window_->deviceManager().devices().empty());
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 0);
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 0"));
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Start);
    for (const char* name : {"b_clear", "b_generate_report", "b_reload"}) QVERIFY2(!w<QWidget>(name)->isEnabled(), name);
    QVERIFY2(modals.seen().isEmpty(), qPrintable(modals.seen().join("; ")));
  }

  void aRebootWhoseInterfaceNeverComesBackSaysSo() {
    loadFleet();
    select({{kRingA, 1}, {kRingA, 2}, {kRingA, 3}});
    // Yes confirms the reboot, and the two OKs close the report after it and the one after the
    // locate.
    ModalAnswers modals({press("Yes"), press("OK"), press("OK")});
    // The interface goes away for good once the commands are out.
    WhenTrue goAway([&] { return w<QPushButton>("b_list_reboot")->text() == "Reconnecting..."; },
                    [&] { simulator_->stop(); });
    w<QPushButton>("b_list_reboot")->click();
    QVERIFY(idle());
    QVERIFY(goAway.done());
    // Entry 0 is the confirmation, so the report on the missing devices is entry 1.
    QCOMPARE(modals.seen().value(1), QString("Info|The following devices did not answer after the reboot:\n\n"
                                             "127.0.0.61#1\n127.0.0.61#2\n127.0.0.61#3"));
    for (int unit : {1, 2, 3}) QCOMPARE(statusOf(kRingA, unit), QString("Device not answering"));
    // Locate on that ring writes nothing and says so.
    select({{kRingA, 2}});
    // The devices stay listed and can be selected although their interface is gone, so the locate
    // is started and has to report its failure.
    w<QPushButton>("b_list_locate")->click();
    QVERIFY(idle());
    QCOMPARE(modals.seen().value(2),
             QString("Info|The locate signal could not be switched on at these devices:\n\n127.0.0.61#2"));
    QVERIFY(modals.allUsed());
  }

  void anInterfaceThatDiesDuringATableReadShowsItsDevicesNotAnswering() {
    loadFleet();
    window_->tableHandler().setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    // Each answer on ring A takes 100 ms, which keeps the read going long enough to stop the
    // simulator in the middle of it.
    simulator_->ring(0).setLatency(std::chrono::milliseconds(100));
    ModalAnswers modals({press("OK")});
    WhenTrue die([&] { return progressSays("Reading data from devices"); }, [&] { simulator_->stop(); });
    window_->tableLoadGUI();
    QVERIFY(idle());
    QVERIFY(die.done());
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    QCOMPARE(statusOf(kRingA, 3), QString("Device not answering"));
    // Only the start is compared, up to the "#". Which units still answered before the stop
    // depends on timing.
    QVERIFY2(modals.seen().value(0).startsWith("Info|The following devices did not answer the table's read:\n\n127.0.0.61#"),
             qPrintable(modals.seen().join("; ")));
  }

  // Both interfaces accept connections and answer nothing in time: each renewal waits out
  // the IPAPI time-out (one second here).
  void renewalRunsPerInterfaceAtOnceAndAnAbortEndsTheReload() {
    loadFleet();
    // Three seconds is well beyond the one-second time-out, so no renewal can succeed in time.
    for (size_t ring : {0, 1}) simulator_->ring(ring).setLatency(std::chrono::milliseconds(3000));
    {
      ModalAnswers modals({reloadWith(true, false, false)});
      QElapsedTimer reload;
      reload.start();
      w<QPushButton>("b_reload")->click();
      QVERIFY(idle());
      // Two time-outs at once take about one second and one after the other about two; the limit
      // lies between them.
      QVERIFY2(reload.elapsed() < 1900, qPrintable(QString::number(reload.elapsed()) + " ms, one after the other"));
    }
    // The first reload may leave its text on the label. Emptied, it cannot set off the watcher
    // below before the second reload starts.
    w<QLabel>("l_progress_list")->clear();
    ModalAnswers modals({reloadWith(true, true, true)});
    QElapsedTimer sinceAbort;
    bool readAfterAbort = false;
    WhenTrue abort([&] { return progressSays("Renewing the interface connections"); },
                   [&] {
                     sinceAbort.start();
                     w<QPushButton>("b_list_abort")->click();
                   });
    // Its action must not run. It notes a table read that begins after the abort, which would mean
    // the remaining steps of the reload went on.
    WhenTrue noRead([&] { return abort.done() && progressSays("Reading data"); }, [&] { readAfterAbort = true; });
    w<QPushButton>("b_reload")->click();
    QVERIFY(idle());
    for (size_t ring : {0, 1}) simulator_->ring(ring).setLatency(std::chrono::milliseconds(0));
    QVERIFY(abort.done());
    QVERIFY2(sinceAbort.elapsed() < 500, qPrintable(QString::number(sinceAbort.elapsed()) + " ms"));
    QVERIFY2(!readAfterAbort, "the refill ran after the abort");
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    QVERIFY(w<QWidget>("b_reload")->isEnabled());
  }

  // A close in the middle of each long task: the window aborts the task, waits for its
  // workers with its events flowing (the timer below keeps running) and is gone within
  // two seconds; the close is never lost.
  void aCloseEndsEveryTaskPromptly_data() {
    QTest::addColumn<QString>("task");
    for (const char* task : {"ring scan", "identification", "table read", "graph", "renewal", "reboot", "locate"})
      QTest::newRow(task) << task;
  }
  void aCloseEndsEveryTaskPromptly() {
    QFETCH(QString, task);
    loadFleet();
    window_->setAttribute(Qt::WA_QuitOnClose, false);  // the other tests still need the event loop
    // Only the reboot asks for confirmation, so in the other rows this answer stays unused and is
    // not checked.
    ModalAnswers modals({press("Yes")});
    // Each branch below sets the condition at which the window is closed and the call that starts
    // the task; the rest of the test is the same for all rows.
    std::function<bool()> closeNow;
    std::function<void()> run;
    if (task == "ring scan") {
      settings_->set_values({{"scan_timeout", 5}});
      closeNow = [&] { return progressSays("Identifying devices"); };
      run = [&] { window_->loadAppData("ips", targets({kRingB}), false); };
    } else if (task == "identification" || task == "table read") {
      for (uint16_t unit : {1, 2}) simulator_->ring(1).setUnitLatency(unit, std::chrono::milliseconds(800));
      window_->tableHandler().setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
      if (task == "identification") {
        // At least one device has been updated by then, so the close falls into the identification
        // and not into the ring scan before it.
        closeNow = [&] { return window_->deviceManager().updatedDevices() > 0; };
        run = [&] { window_->loadAppData("ips", targets({kRingB}), false); };
      } else {
        closeNow = [&] { return progressSays("Reading data from devices"); };
        run = [&] { window_->tableLoadGUI(); };
      }
    } else if (task == "graph") {
      // The generator reads the rings' data from the slowed units.
      for (size_t ring : {0, 1}) simulator_->ring(ring).setLatency(std::chrono::milliseconds(300));
      // With the values still in the cache the graph could be drawn without a read, and there
      // would be no slow task to interrupt.
      for (const auto& device : window_->deviceManager().devices()) device->clearAllCache();
      closeNow = [&] { return window_->state() == UserInterface::State::Drawing; };
      run = [&] { window_->graphLoadGUI(); };
    } else if (task == "renewal") {
      // Interfaces that take connections and answer nothing within the IPAPI time-out,
      // the default one: a close must not wait it out.
      settings_->set_values({{"ipapi_timeout", 5}});
      for (size_t ring : {0, 1}) simulator_->ring(ring).setLatency(std::chrono::milliseconds(6000));
      closeNow = [&] { return progressSays("Renewing the interface connections"); };
      run = [&] { window_->startReloadResetThread(true, false, false); };
    } else if (task == "reboot") {
      window_->deviceTasks().setRebootEnvironment(clock_, std::make_shared<NoEcho>());
      simulator_->ring(0).setLatency(std::chrono::milliseconds(1500));  // answers nothing in time
      closeNow = [&] { return window_->isRebooting(); };
      run = [&] { window_->doReboot(window_->deviceManager().devices()); };
    } else {
      simulator_->ring(0).setLatency(std::chrono::milliseconds(800));
      closeNow = [&] { return window_->state() == UserInterface::State::Locating; };
      run = [&] { window_->doLocate(window_->deviceManager().devices()); };
    }
    // Captures from before the close, because the line that reports its end may be logged at any
    // time after it.
    app_testing::LogCapture log;
    QElapsedTimer sinceClose;
    FreezeMeter freeze;
    qint64 freezeBeforeClose = 0;
    WhenTrue close(closeNow, [&] {
      // Taken just before the close, so a stall that happened while the task was starting can be
      // told apart below.
      freezeBeforeClose = freeze.longestMs();
      sinceClose.start();
      window_->close();
    });
    run();
    QVERIFY2(QTest::qWaitFor([&] { return close.done(); }, 20000), qPrintable(task));
    // Close() may return while workers are still ending. This log line is the sign that the window
    // is through with them.
    const auto closed = [&] { return log.text().find("All clear, application should exit now.") != std::string::npos; };
    QVERIFY2(QTest::qWaitFor(closed, 5000), qPrintable(task + ": the close was lost"));
    // Read before the window is destroyed, since the destructor runs on this thread and would
    // count as a stall.
    const qint64 longestFreeze = freeze.longestMs();
    // Part of the measured time: the two seconds cover the wait for the workers and the
    // destruction.
    window_.reset();
    const qint64 ms = sinceClose.elapsed();
    qInfo("close during the %s: %lld ms", qPrintable(task), ms);
    QVERIFY2(ms < 2000, qPrintable(task + ": " + QString::number(ms) + " ms"));
    // The window's thread kept running its events while the task ended.
    QVERIFY2(longestFreeze < 500 || longestFreeze == freezeBeforeClose,
             qPrintable(task + ": froze " + QString::number(longestFreeze) + " ms"));
  }

  void anAbortedTableReadOfAddedDevicesStillListsThemAll() {
    ModalAnswers modals;
    window_->loadAppData("ips", targets({kRingA}), true);
    QVERIFY(idle());
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 3);
    window_->tableHandler().setDeviceListRegisters(dedar::mnemonicsToRegisters({"stdvnm"}));
    // Both units of ring B answer late but in time, so the abort finds the read of the added
    // devices unfinished.
    for (uint16_t unit : {1, 2}) simulator_->ring(1).setUnitLatency(unit, std::chrono::milliseconds(600));
    WhenTrue abortRead([&] { return progressSays("Reading data from devices"); },
                       [&] { w<QPushButton>("b_list_abort")->click(); });
    window_->loadAppData("ips", targets({kRingB}), false);  // "Add devices..."
    QVERIFY(idle());
    QVERIFY(abortRead.done());
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
    // The first 13 characters are exactly "Device online"; whatever follows is left out. The unit
    // answered the identification, so the aborted read must not show it as silent.
    QCOMPARE(statusOf(kRingB, 2).left(13), QString("Device online"));
    QCOMPARE(w<QLabel>("l_counter")->text(), QString("0 Device(s) selected\nTotal: 5"));
    QVERIFY(modals.seen().isEmpty());
  }

  // The window no longer waits for a reboot that a Clear stopped: its button reads as
  // before and the next reboot starts.
  void aClearDuringARebootLetsTheNextOneStart() {
    loadFleet();
    window_->deviceTasks().setRebootEnvironment(clock_, std::make_shared<NoEcho>());
    simulator_->ring(0).setLatency(std::chrono::milliseconds(1500));  // answers nothing in time
    // One Yes for each of the two reboots.
    ModalAnswers modals({press("Yes"), press("Yes")});
    WhenTrue clear([&] { return window_->isRebooting(); },
                   [&] {
                     w<QPushButton>("b_clear")->setEnabled(true);  // as a click would
                     w<QPushButton>("b_clear")->click();
                   });
    window_->doReboot(window_->deviceManager().devices());
    // Waits for the clear only and not for idle(), so the next two checks see the button right
    // after it.
    QVERIFY(QTest::qWaitFor([&] { return clear.done(); }, 10000));
    QCOMPARE(w<QPushButton>("b_list_reboot")->text(), QString("Re&boot"));
    QVERIFY(!window_->isRebooting());
    QVERIFY(idle());
    simulator_->ring(0).setLatency(std::chrono::milliseconds(0));
    // The clear has forgotten the devices, so they are loaded again before the second reboot.
    loadFleet();
    window_->doReboot(window_->deviceManager().devices());
    // Checked as soon as the call returns: the reboot must have started and not been refused as a
    // second one.
    QVERIFY(window_->isRebooting());
    QVERIFY(idle());
    QVERIFY(modals.allUsed());
  }

  // The refill of "View options" would run beside a load (init: the graph tracks it too)
  // and end it early: it is refused, and the load goes on to its end with the actions off.
  void viewOptionsDuringALoadAreRefused_data() {
    QTest::addColumn<bool>("init");
    QTest::newRow("add") << false;
    QTest::newRow("scan") << true;
  }
  void viewOptionsDuringALoadAreRefused() {
    QFETCH(bool, init);
    loadFleet();
    select({{kRingA, 1}});
    simulator_->ring(1).setLatency(std::chrono::milliseconds(40));
    ModalAnswers modals({press("OK")});
    QStringList enabled;
    // Starts as Idle, the wrong value, so the comparison with Loading fails if the watcher never
    // sets it.
    UserInterface::State during = UserInterface::State::Idle;
    WhenTrue viewOptions([&] { return progressSays("Identifying devices"); },
                         [&] {
                           // The refusal box is closed within this click. The state and the
                           // buttons read next therefore show whether the load is still going on
                           // after it.
                           w<QPushButton>("b_list_viewoptions")->click();
                           during = window_->state();
                           for (const char* name : {"b_list_read", "b_list_write", "b_list_reboot", "b_list_locate"})
                             if (w<QWidget>(name)->isEnabled()) enabled << name;
                         });
    window_->loadAppData("ips", targets({kRingB}), init);
    QVERIFY(idle());
    simulator_->ring(1).setLatency(std::chrono::milliseconds(0));
    QVERIFY(viewOptions.done());
    QCOMPARE(modals.seen(), QStringList{"Info|Please wait for table load to finish and try again."});
    // Cast to int, so that a failure prints the two values.
    QCOMPARE(int(during), int(UserInterface::State::Loading));
    QCOMPARE(enabled, QStringList{});
    // Ring A's devices are kept even in the row with init set, so both rows end with 3 + 2.
    QCOMPARE(window_->deviceManager().devices().size(), size_t{5});
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Table);
  }

  // A second reload asked for while a reboot ends is refused, not put in place of the first.
  void aSecondReloadDuringARebootIsRefused() {
    loadFleet();
    window_->deviceTasks().setRebootEnvironment(clock_, std::make_shared<NoEcho>());
    simulator_->ring(0).setLatency(std::chrono::milliseconds(1500));  // answers nothing in time
    // In order: the reboot's confirmation, the first reload dialog, the second one, and the box
    // that refuses it. The refusal thus comes only after the second dialog has been filled in.
    ModalAnswers modals({press("Yes"), reloadWith(false, true, false), reloadWith(false, true, false), press("OK")});
    WhenTrue reloadTwice([&] { return window_->isRebooting(); },
                         [&] {
                           // Both dialogs are answered inside this one action, while the reboot is
                           // still waiting for the silent interface.
                           w<QPushButton>("b_reload")->click();
                           w<QPushButton>("b_reload")->click();
                           // Set back only after both requests, since the faster answers could let
                           // the reboot move on before them.
                           simulator_->ring(0).setLatency(std::chrono::milliseconds(0));  // for the refill
                         });
    window_->doReboot(window_->deviceManager().devices());
    QVERIFY(QTest::qWaitFor([&] { return reloadTwice.done(); }, 10000));
    QVERIFY(idle());
    QVERIFY(modals.allUsed());
    QCOMPARE(modals.seen().size(), 4);
    QCOMPARE(modals.seen().value(3), QString("Info|Please wait for the running task to finish and try again."));
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Table);
  }

  // The refill after a Clear that cut a table read short does not wait on the window
  // thread for the aborted read, which may sit in a read time-out.
  void theRefillAfterAClearDoesNotWaitForTheAbortedOne() {
    loadFleet();
    // Longer than the time-out, so the first read is still waiting when the clear comes.
    simulator_->ring(0).setLatency(std::chrono::milliseconds(1500));  // answers nothing in time
    FreezeMeter freeze;
    qint64 longestBefore = -1;
    WhenTrue clearThenRefill([&] { return progressSays("Reading data"); },
                             [&] {
                               // Kept for the failure text, which then tells whether the stall
                               // came before the clear or after it.
                               longestBefore = freeze.longestMs();
                               w<QPushButton>("b_clear")->click();
                               // Called in the same event as the clear, so the aborted read cannot
                               // have ended yet. It runs over an empty device list, which is why
                               // no rows are expected below.
                               window_->tableLoadGUI();
                             });
    window_->tableLoadGUI();
    QVERIFY(QTest::qWaitFor([&] { return clearThenRefill.done(); }, 10000));
    QVERIFY(idle());
    const qint64 longest = freeze.longestMs();
    simulator_->ring(0).setLatency(std::chrono::milliseconds(0));
    QVERIFY2(longest < 500, qPrintable(QString::number(longest) + " ms, before the Clear " +
                                       QString::number(longestBefore) + " ms"));
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 0);
    // A full load afterwards shows that the late end of the aborted read has not spoilt the table.
    loadFleet();
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 5);
  }

  void clearForgetsEverything() {
    loadFleet();
    w<QPushButton>("b_clear")->click();
    // Checked without waiting: with no task running, the clear does all its work within the click.
    QVERIFY(window_->deviceManager().devices().empty());
    QCOMPARE(window_->form().deviceListPage(), tkmt::DeviceListPage::Start);
    QCOMPARE(window_->form().currentTab(), tkmt::MainTab::Graph);
    for (const char* name : {"b_clear", "b_generate_report", "b_reload"}) QVERIFY2(!w<QWidget>(name)->isEnabled(), name);
  }
};

// Built during static initialisation, before main() starts. The .moc include after it has to stay,
// because the Q_OBJECT class is defined in this source file and not in a header.
static app_testing::Register<MainWindowTest> registerMainWindowTest;
#include "MainWindowTest.moc"
