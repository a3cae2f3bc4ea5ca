#include <sys/stat.h>
// The firmware dialog against two simulated rings: the overview of the plan with its
// colours and locked rows, the version picker, an external file and its remembered
// folder, the broadcast boxes, an update run to its end and one cancelled, and the main
// window's button with the reload after an update. Firmware images are made here.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "dedar/journal/JournaledWrite.h"
#include "app/dialogs/DFirmwareUpdate.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/window/PackagedFirmware.h"
#include "app/common/TaskWatcher.h"
#include "app/window/UserInterface.h"
#include "dedar/DeviceManager.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SimFleet.h"


using namespace tkmt;
using app_testing::ModalAnswers;
using app_testing::press;

namespace {

// The position in the fleet is the ring index that simVersion takes: 0 for this ring, 1 for the
// next.
constexpr const char* kRingA = "127.0.0.81";  // units 1..3
constexpr const char* kRingB = "127.0.0.82";  // units 1..2
// The picker is expected to list this one as "260_231201000042_PL0042" and the next as
// "150_Firmware", without the leading zero and the hexadecimal parts.
const char* const kHybrid = "TKFW-0260-0A1B2C3D-9F8E-231201000042_PL0042.bin";
const char* const kClassic = "TKFW-0150-0059CC9D-EB3A_Firmware.bin";

// Reports every address as reachable without sending anything, so an update does not depend on
// real echo replies.
class AlwaysAnswers : public dedar::EchoCheck {
 public:
  dedar::EchoResult echo(const std::string&) override { return dedar::EchoResult::reply(); }
};

// Simulated seconds pass at once, with a sliver of real time so the simulator keeps up;
// held, every sleep waits until it is let go.
class QuickClock : public testing_support::ManualClock {
 public:
  void sleep(std::chrono::duration<double> duration) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The condition runs on the sleeping thread with mutex_ held, so it must not call holdWhen()
      // or sleep on this clock. It is dropped once it has been true, which makes the hold happen a
      // single time.
      if (holdWhen_ && holdWhen_()) {
        holdWhen_ = nullptr;
        held_ = true;
      }
    }
    while (held_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The simulated time moves by the full duration while the thread really waits a fiftieth of
    // it: a sleep of 5 seconds costs 0.1.
    ManualClock::sleep(duration);
    std::this_thread::sleep_for(duration / 50);
  }
  // Letting go does not remove a condition that is still waiting; the next sleep may hold again
  // because of it.
  void hold(bool held) { held_ = held; }
  // Holds at the first sleep at which the condition is true.
  void holdWhen(std::function<bool()> condition) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWhen_ = std::move(condition);
  }

 private:
  // Atomic because sleeping threads spin on it outside the mutex while the test thread changes it.
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::function<bool()> holdWhen_;
};

}  // namespace

class FirmwareDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QTemporaryDir> firmware_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<dedar::DeviceManager> manager_;
  QuickClock clock_;

  // The content is one repeated byte; the tests tell images apart by the version and build in
  // their names.
  void writeImage(const QString& folder, const char* name, int size) {
    app_testing::writeFile(QDir(folder).filePath(name), QByteArray(size, '\x5a'));
  }

  dedar::DevicePtr device(const char* ip, int unit) const { return manager_->getDevice(ip, static_cast<uint16_t>(unit)); }

  // The firmware folder is read during this call, so a test that needs a further image must write
  // it first.
  std::unique_ptr<DFirmwareUpdate> dialog(std::vector<dedar::DevicePtr> devices) {
    auto update = std::make_unique<DFirmwareUpdate>(std::move(devices), *settings_, *manager_,
                                                    get_packaged_firmware_binaries(firmware_->path()), nullptr);
    // Replaces the dialog's own way of making a manager, so that updates run on the quick clock. A
    // test may set another factory afterwards, as long as it does so before pressing the update
    // button.
    update->setManagerFactory([this](Settings& store) { return updateManager(store); });
    update->show();
    return update;
  }

  // Holds an update of the window's firmware dialog in its verification on the test
  // clock, and lets it go when it goes.
  struct HeldUpdate {
    explicit HeldUpdate(QuickClock& clock) : clock(clock) {
      clock.holdWhen([this] {
        auto* running = made.load();
        if (!running) return false;
        const auto lines = running->progressMap();
        return !lines.empty() && lines.begin()->second.status == "FW verification";
      });
    }
    ~HeldUpdate() {
      clock.holdWhen(nullptr);
      clock.hold(false);
    }
    QuickClock& clock;
    std::atomic<dedar::FirmwareUpdateManager*> made{nullptr};
    bool waiting = false;
  };

  // Starts an update from the window and presses Cancel, then Close, while it is held in
  // its verification; false unless the dialog then waits for the update to end.
  bool closeWhileTheUpdateIsHeld(UserInterface& window, HeldUpdate& held) {
    window.setFirmwareDialogSetup([this, &held](DFirmwareUpdate& update) {
      update.setManagerFactory([this, &held](Settings& store) {
        auto manager = updateManager(store);
        held.made = manager.get();
        return manager;
      });
      QTimer::singleShot(0, &update, [&update, &held] {
        auto* cancel = findWidget<QPushButton>(&update, "b_cancel");
        findWidget<QPushButton>(&update, "b_update")->click();
        auto* table = findWidget<QTableWidget>(&update, "t_overview");
        QVERIFY(QTest::qWaitFor([&] { return rows(table).value(0).section('|', 2, 2) == "FW verification"; }, 30000));
        cancel->click();  // aborts; the verification runs on
        cancel->click();  // Close
        held.waiting = cancel->text() == "Waiting for running updates to finish...";
      });
    });
    window.doFWUpdate();
    return QTest::qWaitFor([&] { return held.waiting; }, 30000);
  }

  // Shows the window (a close of it must not end the tests' event loop), loads ring B
  // and selects all of it; false when the window does not show or the load does not end.
  static bool showWithRingBSelected(UserInterface& window) {
    window.setAttribute(Qt::WA_QuitOnClose, false);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    dedar::TargetMap targets;
    targets[kRingB] = testing_support::ipapiOnly();
    window.loadAppData("ips", targets, true);
    if (!QTest::qWaitFor([&] { return window.isIdle(); }, 30000)) return false;
    window.form().device_table->selectAll();
    return true;
  }

  std::unique_ptr<dedar::FirmwareUpdateManager> updateManager(Settings& store) {
    auto made = std::make_unique<dedar::FirmwareUpdateManager>(&store, clock_, std::make_shared<AlwaysAnswers>());
    made->setUpdateTimeout(0.3);
    return made;
  }

  // Each row of the table as its cells' texts, "[x]"/"[ ]" for a check box, "-" for a separator.
  static QStringList rows(QTableWidget* table) {
    QStringList lines;
    for (int row = 0; row < table->rowCount(); ++row) {
      // A height of one pixel is the mark of a separator between rings; its cells are not read.
      if (table->rowHeight(row) == 1) {
        lines << "-";
        continue;
      }
      QStringList cells;
      for (int column = 0; column < table->columnCount(); ++column) {
        // Widgets come before items: the broadcast column holds a check box, and the progress
        // column a bar whose percentage is read from a label.
        if (auto* cell = table->cellWidget(row, column)) {
          if (auto* box = cell->findChild<QCheckBox*>()) cells << (box->isChecked() ? "[x]" : "[ ]");
          if (auto* label = cell->findChild<QLabel*>()) cells << label->text();
        } else {
          // A missing item still adds an empty text, so the columns keep their places:
          // "|QUARN|1|259|260|[x]" is a unit listed under the address of a row above it.
          cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
        }
      }
      lines << cells.join("|");
    }
    return lines;
  }

  // Valid only for a unit's row while the plan is shown. A separator or the four-column progress
  // table has no cell widget in column 5, and the null pointer would be followed.
  static QCheckBox* box(QTableWidget* table, int row) { return table->cellWidget(row, 5)->findChild<QCheckBox*>(); }

  // Asks the simulator directly, so a value cached by the manager cannot hide an update that did
  // not happen. The ring counts from 0, the unit from 1; a value that is not a whole number gives
  // 0.
  int64_t simVersion(size_t ring, int unit) {
    return simulator_->ring(ring).value(testing_support::hwidOf(unit), "idfwvs")->toWhole().value_or(0);
  }

 private slots:
  void initTestCase() { TaskWatcher::setIntervalMs(10); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    firmware_ = std::make_unique<QTemporaryDir>();
    writeImage(firmware_->path(), kClassic, 300);
    writeImage(firmware_->path(), kHybrid, 700);
    // The platform's settings store of this run, where the firmware folder is remembered.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_->filePath("platform"));
    const uint16_t port = testing_support::freeLoopbackPort();
    auto fleet = testing_support::ringsOnOnePort({{kRingA, 3}, {kRingB, 2}}, port, 0.2);
    for (auto& setup : fleet.interfaces) {
      for (auto& unit : setup.ring) {
        unit.idfwvs = 259;
        unit.registers = {{"idfwbd", "231101000041_PL0041"}};
      }
    }
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    settings_ = std::make_unique<Settings>(dir_->filePath("tkmt_config.ini"), std::make_shared<MemorySecretStore>());
    settings_->set_values({{"ipapi_port", port}, {"ipapi_timeout", 0.3}, {"scan_timeout", 0.2},
                           {"journal_dir", dir_->filePath("journal")}});
    manager_ = std::make_unique<dedar::DeviceManager>(settings_.get());
    dedar::TargetMap targets;
    for (const char* ip : {kRingA, kRingB}) targets[ip] = testing_support::ipapiOnly();
    manager_->startLoadInterfaces(targets);
    QCOMPARE(app_testing::waitForTask(manager_->progress()), TaskOutcome::Done);
    manager_->progress()->closeThreads();
    QCOMPARE(manager_->devices().size(), size_t{5});
  }

  void cleanup() {
    // The manager goes first because it is a client of the simulator and holds a pointer to
    // settings_, which the next init() replaces.
    manager_.reset();
    simulator_.reset();
  }

  void theOverviewShowsThePlan() {
    auto update = dialog({device(kRingA, 2)});
    QCOMPARE(update->windowTitle(), QString("Firmware update"));
    auto* picker = findWidget<QComboBox>(update.get(), "c_version_picker");
    QStringList entries;
    for (int n = 0; n < picker->count(); ++n) entries << picker->itemText(n);
    QCOMPARE(entries, (QStringList{DFirmwareUpdate::LATEST_ENTRY, "150_Firmware", "260_231201000042_PL0042"}));
    QVERIFY(findWidget<QRadioButton>(update.get(), "r_internal")->isChecked());
    QVERIFY(!findWidget<QPushButton>(update.get(), "b_browse")->isEnabled());

    // The selected unit by broadcast; its ring neighbours come along, yellow and locked.
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    // The selected unit 2 leads and carries the address; units 1 and 3 follow with an empty first
    // cell, in the order of the ring.
    QCOMPARE(rows(table), (QStringList{"127.0.0.81|QUARN|2|259|260|[x]", "|QUARN|1|259|260|[x]",
                                       "|QUARN|3|259|260|[x]"}));
    QCOMPARE(table->item(0, 1)->background().style(), Qt::NoBrush);
    QCOMPARE(table->item(1, 2)->background().color(), QColor(215, 215, 150, 100));
    // Dark green is expected where the new version is higher, here 260 over 259.
    QCOMPARE(table->item(0, 4)->foreground().color(), QColor(0, 100, 0));
    QVERIFY(box(table, 0)->isEnabled());
    QVERIFY(!box(table, 1)->isEnabled());
    QVERIFY(findWidget<QPushButton>(update.get(), "b_update")->isEnabled());
    auto* note = findWidget<QLabel>(update.get(), "l_fw_message");
    QVERIFY(note->text().startsWith("Make sure you have a recent version of this tool"));
    QCOMPARE(note->styleSheet(), QString("color:black"));

    // A classic image fits none of them: red rows, nothing to update, the red note.
    picker->setCurrentText("150_Firmware");
    // With 150 the neighbours disappear from the plan and only the selected unit stays, still
    // checked.
    QCOMPARE(rows(table), (QStringList{"127.0.0.81|QUARN|2|259|150|[x]"}));
    QCOMPARE(table->item(0, 3)->background().color(), QColor(230, 75, 75, 100));
    QVERIFY(!findWidget<QPushButton>(update.get(), "b_update")->isEnabled());
    QVERIFY(note->text().startsWith("Some of the devices must be updated to firmware version 258 first."));
    QCOMPARE(note->styleSheet(), QString("color:red"));

    // Must exist before the click, which returns only after the help box has been closed.
    ModalAnswers boxes({press("OK")});
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_help"), Qt::LeftButton);
    QCOMPARE(boxes.seen().size(), 1);
    QVERIFY(boxes.seen()[0].startsWith("Info|Yellow rows represent devices that are not in your selection."));
  }

  void twoRingsAreSeparatedAndEqualBuildsKeepTheirColour() {
    // Written before dialog() reads the folder. Version 259 and build 231101000041_PL0041 are
    // exactly what init() gave the units, so nothing about them would change.
    writeImage(firmware_->path(), "TKFW-0259-0A1B2C3D-9F8E-231101000041_PL0041.bin", 300);
    auto update = dialog({device(kRingA, 1), device(kRingB, 2)});
    findWidget<QComboBox>(update.get(), "c_version_picker")->setCurrentText("259_231101000041_PL0041");
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    QCOMPARE(rows(table), (QStringList{"127.0.0.81|QUARN|1|259|259|[x]", "|QUARN|2|259|259|[x]",
                                       "|QUARN|3|259|259|[x]", "-", "127.0.0.82|QUARN|2|259|259|[x]",
                                       "|QUARN|1|259|259|[x]"}));
    // An equal version with an equal build keeps the default colour.
    QCOMPARE(table->item(0, 4)->foreground().style(), Qt::NoBrush);
  }

  void theBroadcastBoxOfAMasterMakesItFastAgain() {
    auto master = device(kRingA, 1);
    // Changes only the manager's copy of the unit, not the simulator. With this value the row
    // reads "QUARN (fast)", starts unchecked and brings no neighbours along.
    master->storeGroup("ethernet", {{"ethmod", dedar::Value(0)}});
    auto update = dialog({master});
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    QCOMPARE(rows(table), (QStringList{"127.0.0.81|QUARN (fast)|1|259|260|[ ]"}));
    // Checked, it is a broadcast to its ring ("fast" is never taken back).
    box(table, 0)->click();
    // The table follows the click through the event loop, so the comparison is retried. The box is
    // then looked up again instead of keeping a pointer across the change.
    QTRY_COMPARE(rows(table), (QStringList{"127.0.0.81|QUARN (fast)|1|259|260|[x]", "|QUARN|2|259|260|[x]",
                                           "|QUARN|3|259|260|[x]"}));
    QCOMPARE(table->item(1, 1)->background().color(), QColor(215, 215, 150, 100));
    box(table, 0)->click();
    QTRY_COMPARE(rows(table), (QStringList{"127.0.0.81|QUARN (fast)|1|259|260|[ ]"}));
  }

  void anExternalFileAndItsRememberedFolder() {
    QTemporaryDir own;
    writeImage(own.path(), "TKFW-0261-0A1B2C3D-9F8E-x_PL0050.bin", 300);
    writeImage(own.path(), "not-a-firmware.bin", 300);
    // Nothing used yet: the home folder, not the program's own.
    QSettings().remove(tkmt::DFirmwareUpdate::DEFAULT_FW_DIR_KEY);
    QStringList offered;
    QString answer = own.filePath("not-a-firmware.bin");
    auto chooser = [&](QWidget*, const QString& start) -> std::optional<QString> {
      offered << start;
      return answer;
    };
    {
      auto update = dialog({device(kRingA, 2)});
      update->setFileChooser(chooser);
      auto* picker = findWidget<QComboBox>(update.get(), "c_version_picker");
      picker->setCurrentText("260_231201000042_PL0042");
      ModalAnswers boxes({press("OK")});
      findWidget<QRadioButton>(update.get(), "r_external")->click();
      QCOMPARE(boxes.seen(), QStringList{"Info|Could not open firmware file"});
      QVERIFY(findWidget<QRadioButton>(update.get(), "r_internal")->isChecked());
      QVERIFY(picker->isEnabled());
      QVERIFY(!findWidget<QPushButton>(update.get(), "b_browse")->isEnabled());
      QCOMPARE(picker->currentText(), QString("260_231201000042_PL0042"));

      answer = own.filePath("TKFW-0261-0A1B2C3D-9F8E-x_PL0050.bin");
      findWidget<QRadioButton>(update.get(), "r_external")->click();
      QCOMPARE(findWidget<QLabel>(update.get(), "l_path")->text(), answer);
      QVERIFY(!picker->isEnabled());
      auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
      QCOMPARE(table->item(0, 4)->text(), QString("261"));
    }
    // A new dialog, as after a restart, starts in the folder of the last file.
    auto again = dialog({device(kRingA, 2)});
    again->setFileChooser(chooser);
    findWidget<QRadioButton>(again.get(), "r_external")->click();
    QCOMPARE(offered.size(), 3);
    QCOMPARE(offered[0], QDir::homePath());
    QCOMPARE(offered[2], QFileInfo(answer).absolutePath());
    // A folder that is gone since: home again.
    QSettings().setValue(tkmt::DFirmwareUpdate::DEFAULT_FW_DIR_KEY, own.filePath("gone"));
    findWidget<QRadioButton>(again.get(), "r_external")->click();
    QCOMPARE(offered.value(3), QDir::homePath());
  }

  void theOverviewIsOneTabStopAndSpaceSwitchesTheRowsBroadcast() {
    auto update = dialog({device(kRingA, 2)});
    update->show();
    update->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(update.get()));
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    QVERIFY(!table->tabKeyNavigation());
    QCOMPARE(box(table, 0)->focusPolicy(), Qt::NoFocus);
    table->setFocus();
    table->setCurrentCell(0, 0);
    QTest::keyClick(table, Qt::Key_Space);
    QTRY_COMPARE(rows(table), QStringList{"127.0.0.81|QUARN|2|259|260|[ ]"});
  }

  // A build without packaged images offers a file of the operator's own instead of
  // marking every device as unable to take a version that is not there.
  void withoutDeliveredFirmwareAFileIsTheChoice() {
    QTemporaryDir empty, own;
    writeImage(own.path(), "TKFW-0261-0A1B2C3D-9F8E-x_PL0050.bin", 300);
    DFirmwareUpdate update({device(kRingA, 2)}, *settings_, *manager_, get_packaged_firmware_binaries(empty.path()),
                           nullptr);
    update.setFileChooser([&](QWidget*, const QString&) -> std::optional<QString> {
      return own.filePath("TKFW-0261-0A1B2C3D-9F8E-x_PL0050.bin");
    });
    update.show();
    QVERIFY(findWidget<QRadioButton>(&update, "r_external")->isChecked());
    QVERIFY(findWidget<QPushButton>(&update, "b_browse")->isEnabled());
    auto* note = findWidget<QLabel>(&update, "l_fw_message");
    QCOMPARE(note->text(), QString("No firmware is delivered with this tool: choose From a file."));
    auto* table = findWidget<QTableWidget>(&update, "t_overview");
    QCOMPARE(table->item(0, 3)->background().style(), Qt::NoBrush);
    QVERIFY(!findWidget<QPushButton>(&update, "b_update")->isEnabled());

    findWidget<QPushButton>(&update, "b_browse")->click();
    QCOMPARE(rows(table).value(0), QString("127.0.0.81|QUARN|2|259|261|[x]"));
    QVERIFY(note->text().startsWith("Make sure you have a recent version of this tool"));
    QVERIFY(findWidget<QPushButton>(&update, "b_update")->isEnabled());
  }

  void onlyARegularFileIsTakenAsAnImage() {
    QTemporaryDir own;
    const QString fifo = own.filePath("TKFW-0261-0A1B2C3D-9F8E-x_PL0050.bin");
    QVERIFY(mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    auto update = dialog({device(kRingA, 2)});
    update->setFileChooser([&](QWidget*, const QString&) -> std::optional<QString> { return fifo; });
    ModalAnswers boxes({press("OK")});
    findWidget<QRadioButton>(update.get(), "r_external")->click();  // returns: a FIFO is never opened for reading
    QCOMPARE(boxes.seen(), QStringList{"Info|Could not open firmware file: " + fifo + " is not a regular file"});
    QVERIFY(findWidget<QRadioButton>(update.get(), "r_internal")->isChecked());
  }

  void changingThePickerDropsTheBroadcastChoices() {
    auto update = dialog({device(kRingA, 2)});
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    box(table, 0)->click();  // an individual update: the neighbours leave the plan
    QTRY_COMPARE(rows(table), QStringList{"127.0.0.81|QUARN|2|259|260|[ ]"});
    // Compared without retrying, so the new plan must be in place when the picker's change
    // returns. Checking the first row is enough to see that the broadcast is back on.
    findWidget<QComboBox>(update.get(), "c_version_picker")->setCurrentText("260_231201000042_PL0042");
    QCOMPARE(rows(table).value(0), QString("127.0.0.81|QUARN|2|259|260|[x]"));
  }

  void anUpdateRunsToItsEndAndTheDialogCloses() {
    auto update = dialog({device(kRingB, 1)});
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_update"), Qt::LeftButton);
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    QCOMPARE(table->columnCount(), 4);
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QString("Status"));
    for (const char* name : {"b_update", "r_internal", "r_external", "c_version_picker"})
      QVERIFY2(!findWidget<QWidget>(update.get(), name)->isEnabled(), name);
    auto* cancel = findWidget<QPushButton>(update.get(), "b_cancel");
    QTRY_COMPARE_WITH_TIMEOUT(cancel->text(), QString("Close"), 30000);
    QTRY_COMPARE(rows(table), (QStringList{"127.0.0.82|260|Done|100%"}));
    QCOMPARE(table->cellWidget(0, 3)->findChild<QProgressBar*>()->value(), 100);
    QCOMPARE(simVersion(1, 1), 260);
    QCOMPARE(simVersion(1, 2), 260);
    QCOMPARE(simVersion(0, 1), 259);
    // Journaled as verified: both units of the ring report the target version.
    QStringList journaled;
    for (const auto& record : dedar::readJournal(dir_->filePath("journal").toStdString(), {})) {
      if (record["type"] == "change")
        journaled << QString::fromStdString(record.value("uid", "") + " " + record.value("operation", "") + " " +
                                            record["before"].dump() + " " + record["requested"].dump() + " " +
                                            record.value("outcome", ""));
      if (record["type"] == "end") journaled << QString::fromStdString(record.value("end", ""));
    }
    QCOMPARE(journaled, (QStringList{"127.0.0.82#1 firmware 259 260 applied", "127.0.0.82#2 firmware 259 260 applied",
                                     "finished"}));
    QVERIFY(cancel->isDefault());
    cancel->click();
    QCOMPARE(update->result(), int(QDialog::Accepted));
    QVERIFY(!update->isVisible());
  }

  // The window empties its device manager (a close, Clear) while an update runs: the
  // journal still names each unit by its hardware id.
  void theJournalKeepsHardwareIdsWhenTheDeviceListEmptiesDuringAnUpdate() {
    auto update = dialog({device(kRingB, 1)});
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_update"), Qt::LeftButton);
    QVERIFY(update->updateManager() && !update->updateManager()->threadsEnded());
    manager_->reset();
    QTRY_COMPARE_WITH_TIMEOUT(findWidget<QPushButton>(update.get(), "b_cancel")->text(), QString("Close"), 30000);
    QStringList journaled;
    for (const auto& record : dedar::readJournal(dir_->filePath("journal").toStdString(), {})) {
      if (record["type"] == "change")
        journaled << QString::fromStdString(record.value("uid", "") + " " + record.value("hardware_id", ""));
    }
    QCOMPARE(journaled, (QStringList{QString("127.0.0.82#1 ") + testing_support::hwidOf(1).c_str(),
                                     QString("127.0.0.82#2 ") + testing_support::hwidOf(2).c_str()}));
  }

  // A unit that lost a block of the broadcast is journaled as failed and offered again;
  // the unit that reached the target is not.
  void aUnitThatMissedTheTargetIsOfferedAgain() {
    simulator_->ring(1).setUnitDropsBlock(testing_support::hwidOf(2), 0);
    auto update = dialog({device(kRingB, 1)});
    auto* retry = findWidget<QPushButton>(update.get(), "b_retry");
    QVERIFY(!retry->isEnabled());
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_update"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(findWidget<QPushButton>(update.get(), "b_cancel")->text(), QString("Close"), 30000);
    QTRY_VERIFY(retry->isEnabled());
    QStringList offered;
    for (const auto& unit : update->retryDevices()) offered << QString::fromStdString(unit->getUid().value_or(""));
    QCOMPARE(offered.join(","), QString("127.0.0.82#2"));
    QVERIFY(!update->retryFirmware());  // the latest packaged image, as before
    QStringList journaled;
    for (const auto& record : dedar::readJournal(dir_->filePath("journal").toStdString(), {})) {
      if (record["type"] == "change")
        journaled << QString::fromStdString(record.value("uid", "") + " " + record.value("outcome", ""));
    }
    QCOMPARE(journaled, (QStringList{"127.0.0.82#1 applied", "127.0.0.82#2 failed"}));
    retry->click();
    QVERIFY(update->retryRequested());
    QVERIFY(!update->isVisible());
  }

  void cancelBeforeAndDuringAnUpdate() {
    {
      auto update = dialog({device(kRingB, 1)});
      QTest::keyClick(update.get(), Qt::Key_Escape);
      QCOMPARE(update->result(), int(QDialog::Rejected));
      QVERIFY(!update->isVisible());
      QVERIFY(!update->devicesChanged());
    }
    auto update = dialog({device(kRingA, 2), device(kRingB, 1)});
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    box(table, 0)->click();  // ring A's unit alone
    QTRY_COMPARE(rows(table), (QStringList{"127.0.0.81|QUARN|2|259|260|[ ]", "-", "127.0.0.82|QUARN|1|259|260|[x]",
                                           "|QUARN|2|259|260|[x]"}));
    clock_.hold(true);  // the updates stop at their first pause
    struct Release {
      QuickClock& clock;
      ~Release() { clock.hold(false); }
    } release{clock_};
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_update"), Qt::LeftButton);
    QTRY_COMPARE(rows(table).value(0).section('|', 0, 2), QString("127.0.0.81#2|260|Writing header"));
    auto* cancel = findWidget<QPushButton>(update.get(), "b_cancel");
    cancel->click();
    clock_.hold(false);
    QCOMPARE(cancel->text(), QString("Close"));
    const QStringList lines = rows(table);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].section('|', 0, 2), QString("127.0.0.81#2|260|Aborted"));
    QCOMPARE(lines[1].section('|', 0, 2), QString("127.0.0.82|260|Aborted"));
    cancel->click();
    QTRY_VERIFY(update->isHidden());
    QCOMPARE(update->result(), int(QDialog::Accepted));
    QVERIFY(update->updateManager()->threadsEnded());
    QCOMPARE(simVersion(0, 2), 259);
  }

  // Aborted while its ring verifies a complete image, a broadcast still reboots the ring
  // and reports; Close waits for it with the lines refreshing.
  void anAbortAfterTheLastBlockWaitsForTheUpdateToEnd() {
    auto update = dialog({device(kRingB, 1)});
    // The updater threads look at the manager before the dialog holds it.
    std::atomic<dedar::FirmwareUpdateManager*> made{nullptr};
    update->setManagerFactory([this, &made](Settings& store) {
      auto manager = updateManager(store);
      made = manager.get();
      return manager;
    });
    clock_.holdWhen([&made] {
      auto* running = made.load();
      if (!running) return false;
      const auto lines = running->progressMap();
      return !lines.empty() && lines.begin()->second.status == "FW verification";
    });
    struct Release {
      QuickClock& clock;
      ~Release() {
        clock.holdWhen(nullptr);
        clock.hold(false);
      }
    } release{clock_};
    QTest::mouseClick(findWidget<QPushButton>(update.get(), "b_update"), Qt::LeftButton);
    auto* table = findWidget<QTableWidget>(update.get(), "t_overview");
    QTRY_COMPARE_WITH_TIMEOUT(rows(table).value(0).section('|', 0, 2), QString("127.0.0.82|260|FW verification"), 30000);
    auto* cancel = findWidget<QPushButton>(update.get(), "b_cancel");
    cancel->click();
    QCOMPARE(cancel->text(), QString("Close"));
    QCOMPARE(rows(table).value(0).section('|', 0, 2), QString("127.0.0.82|260|FW verification"));

    // While Close waits, watch what the dialog shows.
    QStringList buttonTexts, statuses;
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, [&] {
      if (!buttonTexts.contains(cancel->text())) buttonTexts << cancel->text();
      const QString status = rows(table).value(0).section('|', 2, 2);
      if (!statuses.contains(status)) statuses << status;
    });
    watch.start();
    QTimer::singleShot(50, [this] { clock_.hold(false); });
    cancel->click();
    // Close does not wait in place: the dialog goes once the update has ended.
    QTRY_VERIFY_WITH_TIMEOUT(update->isHidden(), 30000);
    watch.stop();
    QVERIFY2(buttonTexts.contains("Waiting for running updates to finish..."), qPrintable(buttonTexts.join(",")));
    QVERIFY2(statuses.size() >= 2, qPrintable(statuses.join(",")));  // the line kept changing meanwhile
    QCOMPARE(rows(table).value(0).section('|', 0, 2), QString("127.0.0.82|260|Done"));
    QCOMPARE(update->result(), int(QDialog::Accepted));
    QVERIFY(update->updateManager()->threadsEnded());
    QCOMPARE(simVersion(1, 1), 260);
    QCOMPARE(simVersion(1, 2), 260);
  }


  // A window manager's close (WM_DELETE_WINDOW) that comes during the ring scan of the
  // reload after an update ends the window every time.
  void aCloseDuringTheReloadAfterAnUpdateIsNeverLost() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    qint64 slowest = 0;
    settings_->setValue(FIRMWARE_FOLDER_KEY, firmware_->path());
    settings_->set_values({{"scan_timeout", 0.5}});
    for (int attempt = 0; attempt < 10; ++attempt) {
      UserInterface window(*settings_);
      QVERIFY(showWithRingBSelected(window));
      window.setFirmwareDialogSetup([&](DFirmwareUpdate& update) {
        update.setManagerFactory([this](Settings& store) { return updateManager(store); });
        QTimer::singleShot(0, &update, [&update] {
          findWidget<QPushButton>(&update, "b_update")->click();
          QVERIFY(QTest::qWaitFor([&update] { return findWidget<QPushButton>(&update, "b_cancel")->text() == "Close"; }, 30000));
          findWidget<QPushButton>(&update, "b_cancel")->click();
        });
      });
      app_testing::LogCapture log;
      bool sent = false;
      QTimer closer;
      QObject::connect(&closer, &QTimer::timeout, [&] {
        if (sent || log.text().find("Scanning 127.0.0.82 using IPAPI") == std::string::npos) return;
        sent = true;
        app_testing::sendWindowManagerClose(window.winId());
      });
      closer.start(5);
      QElapsedTimer sinceClose;
      sinceClose.start();
      window.doFWUpdate();
      QVERIFY2(QTest::qWaitFor([&] { return sent; }, 30000), qPrintable(QString::number(attempt)));
      sinceClose.restart();
      QTRY_VERIFY2_WITH_TIMEOUT(!window.isVisible(), qPrintable("attempt " + QString::number(attempt)), 3000);
      QVERIFY(log.text().find("All clear, application should exit now.") != std::string::npos);
      slowest = std::max(slowest, sinceClose.elapsed());
    }
    qInfo("slowest close during the reload after an update: %lld ms", slowest);
    QVERIFY2(slowest < 2000, qPrintable(QString::number(slowest) + " ms"));
  }

  // Close pressed while an update that sent its last block still runs: the dialog stays
  // on screen but is no longer modal, so a window manager's close of the main window
  // meanwhile is not dropped; the window closes once the update has ended, with no reload.
  void aCloseWhileTheDialogWaitsForItsUpdateIsNotLost() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    settings_->setValue(FIRMWARE_FOLDER_KEY, firmware_->path());
    UserInterface window(*settings_);
    QVERIFY(showWithRingBSelected(window));
    HeldUpdate held(clock_);
    app_testing::LogCapture log;
    QVERIFY(closeWhileTheUpdateIsHeld(window, held));
    const bool blocked = QApplication::activeModalWidget() != nullptr;
    app_testing::sendWindowManagerClose(window.winId());
    QTimer::singleShot(100, [this] { clock_.hold(false); });
    QTRY_VERIFY2_WITH_TIMEOUT(!window.isVisible(), blocked ? "lost: the waiting dialog was still modal" : "lost", 5000);
    QVERIFY(log.text().find("All clear, application should exit now.") != std::string::npos);
    QVERIFY(log.text().find("Reset all interface connections") == std::string::npos);
  }

  // While the dialog waits for its updates it is not modal, but the window stays with the
  // update: nothing in the tool row starts, and the reload after it runs once it has ended.
  void theToolRowWaitsForTheDialogThatWaitsForItsUpdate() {
    settings_->setValue(FIRMWARE_FOLDER_KEY, firmware_->path());
    UserInterface window(*settings_);
    QVERIFY(showWithRingBSelected(window));
    HeldUpdate held(clock_);
    app_testing::LogCapture log;
    QVERIFY(closeWhileTheUpdateIsHeld(window, held));
    QStringList usable;
    for (QWidget* button : {window.form().b_scan_1, window.form().b_scan_2, window.form().b_add_device,
                            window.form().b_clear, window.form().b_reload, window.form().b_list_firmwareupdate})
      if (button->isEnabled()) usable << button->objectName();
    // A Clear that gets through anyway (a shortcut, an accessibility action) is refused.
    {
      app_testing::ModalAnswers modals({app_testing::press("OK")});
      window.form().b_clear->setEnabled(true);
      window.form().b_clear->click();
      QCOMPARE(modals.seen(), QStringList{"Info|Please wait for the running task to finish and try again."});
    }
    QCOMPARE(usable, QStringList{});
    QCOMPARE(int(window.state()), int(UserInterface::State::Updating));
    QCOMPARE(window.deviceManager().devices().size(), size_t{2});
    clock_.hold(false);
    QVERIFY(QTest::qWaitFor([&] { return window.isIdle(); }, 30000));
    QVERIFY(log.text().find("Reset all interface connections") != std::string::npos);
    QCOMPARE(window.deviceManager().devices().size(), size_t{2});
    for (QWidget* button : {window.form().b_scan_1, window.form().b_add_device, window.form().b_clear,
                            window.form().b_reload})
      QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
  }

  // A window manager's close while the modal dialog runs an update (which Qt on its own
  // drops): the update is aborted and the window is gone within two seconds, with no
  // reload after it.
  void aCloseWhileAnUpdateRunsIsNotLost() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    settings_->setValue(FIRMWARE_FOLDER_KEY, firmware_->path());
    UserInterface window(*settings_);
    QVERIFY(showWithRingBSelected(window));
    std::atomic<dedar::FirmwareUpdateManager*> made{nullptr};
    window.setFirmwareDialogSetup([&](DFirmwareUpdate& update) {
      update.setManagerFactory([this, &made](Settings& store) {
        auto manager = updateManager(store);
        made = manager.get();
        return manager;
      });
      QTimer::singleShot(0, &update, [&update] { findWidget<QPushButton>(&update, "b_update")->click(); });
    });
    app_testing::LogCapture log;
    QElapsedTimer sinceClose;
    app_testing::WhenTrue close(
        [&] { return made.load() && made.load()->isProgressRunning() && QApplication::activeModalWidget(); },
        [&] {
          sinceClose.start();
          app_testing::sendWindowManagerClose(window.winId());
        });
    // A lost close leaves the window open: close it from the program, and let the bound fail.
    app_testing::WhenTrue lost([&] { return close.done() && sinceClose.elapsed() > 4000; }, [&] { window.close(); });
    window.doFWUpdate();
    QVERIFY(QTest::qWaitFor([&] { return close.done(); }, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 8000);
    const qint64 ms = sinceClose.elapsed();
    qInfo("close while an update runs: %lld ms", ms);
    QVERIFY2(ms < 2000, qPrintable(QString::number(ms) + " ms"));
    QVERIFY(log.text().find("All clear, application should exit now.") != std::string::npos);
    QVERIFY(log.text().find("Reset all interface connections") == std::string::npos);
  }

  void theMainWindowButtonReloadsAfterAnUpdate() {
    settings_->setValue(FIRMWARE_FOLDER_KEY, firmware_->path());
    UserInterface window(*settings_);
    dedar::TargetMap targets;
    targets[kRingB] = testing_support::ipapiOnly();
    window.loadAppData("ips", targets, true);
    QVERIFY(QTest::qWaitFor([&] { return window.isIdle(); }, 30000));
    auto* table = window.form().device_table;
    table->selectAll();
    auto* button = window.form().b_list_firmwareupdate;
    QVERIFY(button->isEnabled());
    bool ran = false;
    window.setFirmwareDialogSetup([&](DFirmwareUpdate& update) {
      update.setManagerFactory([this](Settings& store) { return updateManager(store); });
      QTimer::singleShot(0, &update, [&update, &ran] {
        QCOMPARE(findWidget<QComboBox>(&update, "c_version_picker")->count(), 3);
        findWidget<QPushButton>(&update, "b_update")->click();
        QVERIFY(QTest::qWaitFor([&update] { return findWidget<QPushButton>(&update, "b_cancel")->text() == "Close"; }, 30000));
        ran = true;
        findWidget<QPushButton>(&update, "b_cancel")->click();
      });
    });
    app_testing::LogCapture log;
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return ran && window.isIdle(); }, 60000));
    const std::string text = log.text();
    QVERIFY(text.find("Feeding update scheme into FirmwareUpdate") != std::string::npos);
    QVERIFY(text.find("Reset all interface connections") != std::string::npos);
    QVERIFY(text.find("Reset all device cache") != std::string::npos);
    QCOMPARE(simVersion(1, 1), 260);
    QCOMPARE(window.deviceManager().getDevice(kRingB, 1)->readValue("idfwvs"), std::optional<dedar::Value>(260));
  }
};

// Its constructor adds the factory before main starts, which is all it takes for the class to run.
static app_testing::Register<FirmwareDialogTest> registerFirmwareDialogTest;
#include "FirmwareDialogTest.moc"
