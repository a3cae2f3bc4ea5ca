// Writing workbooks to a simulated ring through the write dialog, and renumbering the
// units a load reports by hardware id: what the operator sees before (the diff, the
// refusals) and after (the verified outcome), and what the ring holds.
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <mutex>

#include "app/dialogs/DUnitRenumbering.h"
#include "app/dialogs/DWrite.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/window/DeviceTasks.h"
#include "app/common/FormLoader.h"
#include "app/common/TaskWatcher.h"
#include "app/window/UserInterface.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/journal/Journal.h"
#include "dedar/workbook/XLSXFile.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/XlsxBuilder.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SimFleet.h"

using app_testing::ModalAnswers;
using app_testing::press;
using tkmt::DWrite;
using tkmt::findWidget;

namespace {

constexpr const char* kRing = "127.0.0.81";

class AnsweringEcho : public dedar::EchoCheck {
 public:
  dedar::EchoResult echo(const std::string&) override { return dedar::EchoResult::reply(); }
};

// Holds the reboot's life check until released: the write stays in its reboot stage.
class GatedEcho : public dedar::EchoCheck {
 public:
  dedar::EchoResult echo(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded: a test that fails while holding still ends.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    return dedar::EchoResult::reply();
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

QString uid(int unit) { return QString("%1#%2").arg(kRing).arg(unit); }

dedar::TargetMap ringTargets() {
  dedar::TargetMap map;
  map[kRing] = testing_support::ipapiOnly();
  return map;
}

// One simulated ring on kRing and a main window whose settings reach it.
struct RingWithWindow {
  QTemporaryDir dir;
  testing_support::ManualClock clock;
  std::unique_ptr<sim::Simulator> simulator;
  std::unique_ptr<tkmt::Settings> settings;
  std::unique_ptr<tkmt::UserInterface> window;

  explicit RingWithWindow(sim::InterfaceSpec ring) {
    const uint16_t port = testing_support::freeLoopbackPort();
    ring.ipapi_port = port;
    ring.reboot_seconds = 0.1;
    sim::FleetSpec fleet;
    fleet.interfaces = {ring};
    simulator = std::make_unique<sim::Simulator>(fleet);
    simulator->start();
    settings = std::make_unique<tkmt::Settings>(dir.filePath("tkmt_config.ini"),
                                                std::make_shared<tkmt::MemorySecretStore>());
    settings->set_values({{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2},
                          {"journal_dir", dir.filePath("journal")}});
    window = std::make_unique<tkmt::UserInterface>(*settings);
    window->deviceTasks().setRebootEnvironment(clock, std::make_shared<AnsweringEcho>());
  }
  ~RingWithWindow() {
    window.reset();
    simulator.reset();
  }

  // hardware id -> unit address on the simulated ring.
  std::map<std::string, int> addresses() const {
    std::map<std::string, int> held;
    const dedar::Json state = simulator->dump();
    for (const auto& unit : state["interfaces"][0]["ring"]) held[unit["hwid"]] = unit["address"];
    return held;
  }
};

// Closes the window (by the program, or as a window manager does, through the X server)
// once closeNow holds while run() starts what opens one of the window's dialogs, and
// gives the milliseconds from the close until the window has closed, or -1 when the
// close never came or was lost.
qint64 closeDuring(tkmt::UserInterface& window, bool byWindowManager, std::function<bool()> closeNow,
                   const std::function<void()>& run) {
  window.setAttribute(Qt::WA_QuitOnClose, false);  // the other tests still need the event loop
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return -1;
  app_testing::LogCapture log;
  QElapsedTimer sinceClose;
  app_testing::WhenTrue close(std::move(closeNow), [&] {
    sinceClose.start();
    if (byWindowManager) {
      app_testing::sendWindowManagerClose(window.winId());
    } else {
      window.close();
    }
  });
  // A lost close leaves the dialog open for good: close again from the program, and let
  // the bound fail.
  app_testing::WhenTrue lost([&] { return close.done() && sinceClose.elapsed() > 4000; }, [&] { window.close(); });
  run();
  const auto closed = [&] {
    return !window.isVisible() && log.text().find("All clear, application should exit now.") != std::string::npos;
  };
  if (!QTest::qWaitFor([&] { return close.done(); }, 30000) || !QTest::qWaitFor(closed, 8000)) return -1;
  return sinceClose.elapsed();
}

void addCloseWays() {
  QTest::addColumn<bool>("byWindowManager");
  QTest::newRow("closed by the program") << false;
  QTest::newRow("closed by the window manager") << true;
}

}  // namespace

class WriteDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<RingWithWindow> ring_;

  std::vector<dedar::DevicePtr> devices(std::initializer_list<int> units) {
    std::vector<dedar::DevicePtr> list;
    for (int unit : units) list.push_back(ring_->window->deviceManager().getDevice(kRing, static_cast<uint16_t>(unit)));
    return list;
  }

  // A workbook as the read dialog writes it, with the given values in place of what
  // the devices hold (unit -> mnemonic -> value).
  QString workbook(const char* name, const std::vector<std::string>& mnemonics,
                   const std::map<int, dedar::Json>& edits) {
    std::vector<dedar::DevicePtr> rows;
    for (const auto& [unit, values] : edits) rows.push_back(devices({unit}).front());
    dedar::MultiReadWrite reader(ring_->settings.get(), rows);
    dedar::MultiResult read = *reader.readAll(mnemonics);
    for (const auto& [unit, values] : edits) {
      for (const auto& [mnemonic, value] : values.items()) read[uid(unit).toStdString()].data[mnemonic] = value;
    }
    const QString path = ring_->dir.filePath(name);
    if (!dedar::XLSXFile(ring_->window->deviceManager()).exportFile(path.toStdString(), read)) qFatal("export failed");
    return path;
  }

  std::unique_ptr<DWrite> openWith(std::vector<dedar::DevicePtr> selection, const QString& path) {
    auto dialog = std::make_unique<DWrite>(std::move(selection), ring_->window->writeContext(), ring_->window.get());
    dialog->setFileChooser([path](QWidget*) { return std::optional<QString>(path); });
    dialog->show();
    dialog->browse();
    // The import, the plan and the read of the current values run off the window thread.
    if (!QTest::qWaitFor([&] { return !dialog->isBusy(); }, 20000)) qWarning("the import did not end");
    return dialog;
  }

  static QStringList column(QTableWidget* table, int col) {
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) texts << table->item(row, col)->text();
    return texts;
  }

  std::map<std::string, int> addresses() const { return ring_->addresses(); }

  int reboots(int index) { return ring_->simulator->dump()["interfaces"][0]["ring"][index]["reboots"]; }

  void waitForResult(DWrite& dialog) {
    QTRY_VERIFY_WITH_TIMEOUT(dialog.resultDialog() && findWidget<QPushButton>(dialog.resultDialog(), "b_close")->isEnabled(),
                             20000);
  }

 private slots:
  void initTestCase() { tkmt::TaskWatcher::setIntervalMs(10); }

  void init() {
    // Unit 2 acknowledges name writes without applying them.
    auto ring = testing_support::ringSpec(4, kRing);
    ring.ring[1].ignore_writes = {"stdvnm"};
    ring_ = std::make_unique<RingWithWindow>(ring);
    ModalAnswers none;
    ring_->window->loadAppData("ips", ringTargets(), true);
    QVERIFY(QTest::qWaitFor([&] { return ring_->window->isIdle(); }, 30000));
    QCOMPARE(ring_->window->deviceManager().devices().size(), size_t{4});
  }

  void cleanup() {
    ring_.reset();
    dedar::resetRegisters();
  }

  // The overview shows the change before the write; the read-back catches the unit that
  // acknowledged a name it did not keep.
  void showsTheDiffThenTheVerifiedOutcome() {
    const QString path = workbook("names.xlsx", {"stdvnm", "cfnrno"},
                                  {{1, {{"stdvnm", "Rack A"}}}, {2, {{"stdvnm", "Rack B"}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({1, 2}), path);
    QCOMPARE(findWidget<QLabel>(dialog.get(), "l_title")->text(), QString("Write data to 2 device(s)"));
    auto* overview = findWidget<QTableWidget>(dialog.get(), "t_overview");
    QCOMPARE(column(overview, 0), (QStringList{uid(1), uid(2)}));
    const QString name = QString::fromStdString(dedar::registerLookup("stdvnm")->Name);
    QVERIFY2(column(overview, 1)[0].contains(name + " (") && column(overview, 1)[0].contains("\u2192 Rack A)"),
             qPrintable(column(overview, 1)[0]));
    // The read-only register is named once above the overview.
    QCOMPARE(findWidget<QLabel>(dialog.get(), "l_read_only")->text(),
             "read-only, not written: " + QString::fromStdString(dedar::registerLookup("cfnrno")->Name));
    QCOMPARE(overview->item(0, 2)->foreground().color(), QColor(200, 0, 0));

    QVERIFY(findWidget<QPushButton>(dialog.get(), "b_write")->isEnabled());
    dialog->write();
    waitForResult(*dialog);
    auto* result = findWidget<QTableWidget>(dialog->resultDialog(), "t_overview");
    QCOMPARE(column(result, 0), (QStringList{uid(1), uid(2)}));
    QCOMPARE(column(result, 1), (QStringList{"success", "fail(s): " + name}));
    QCOMPARE(result->item(1, 1)->foreground().color(), QColor(200, 0, 0));
    QCOMPARE(boxes.seen(), QStringList{});

    findWidget<QPushButton>(dialog->resultDialog(), "b_close")->click();
    QVERIFY(dialog->reloadRequested());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->getResult()->at(uid(1).toStdString()).data, (dedar::Json{{"stdvnm", true}}));
  }

  // The write is journaled as verified, its values before saved as a snapshot that the
  // result names; "Retry failed" writes again only what was not applied.
  void journalsTheWriteAndRetriesWhatFailed() {
    const QString journalDir = ring_->dir.filePath("journal");
    ring_->settings->setValue("journal_dir", journalDir);
    const std::string before1 = *ring_->simulator->ring(0).value(testing_support::hwidOf(1), "stdvnm")->toText();
    const std::string before2 = *ring_->simulator->ring(0).value(testing_support::hwidOf(2), "stdvnm")->toText();
    const QString path = workbook("journaled.xlsx", {"stdvnm"}, {{1, {{"stdvnm", "Rack A"}}}, {2, {{"stdvnm", "Rack B"}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({1, 2}), path);
    dialog->write();
    waitForResult(*dialog);
    auto* label = findWidget<QLabel>(dialog->resultDialog(), "l_snapshot");
    QVERIFY2(label->isVisible() && label->text().contains(journalDir) && label->text().contains("-before.xlsx"),
             qPrintable(label->text()));
    auto changes = [&](const std::string& run) {
      dedar::JournalFilter filter;
      filter.run = run;
      std::vector<std::string> seen;
      for (const auto& record : dedar::readJournal(journalDir.toStdString(), filter)) {
        if (record["type"] == "change")
          seen.push_back(record.value("hardware_id", "") + " " + record.value("outcome", "") + " " +
                         record["before"].dump() + " " + record["requested"].dump());
      }
      return seen;
    };
    const auto records = dedar::readJournal(journalDir.toStdString(), {});
    const std::string first = records.front().value("run", "");
    QCOMPARE(changes(first), (std::vector<std::string>{
                                 testing_support::hwidOf(1) + " applied \"" + before1 + "\" \"Rack A\"",
                                 testing_support::hwidOf(2) + " not_applied \"" + before2 + "\" \"Rack B\""}));
    QCOMPARE(records.back().value("end", ""), std::string("finished"));

    auto* retry = findWidget<QPushButton>(dialog->resultDialog(), "b_retry");
    QVERIFY(retry->isEnabled());
    ring_->simulator->ring(0).setUnitIgnoresWrites(testing_support::hwidOf(2), {});
    ring_->simulator->ring(0).setValue(testing_support::hwidOf(1), "stdvnm", dedar::Value(std::string("moved on")));
    retry->click();
    waitForResult(*dialog);
    QCOMPARE(column(findWidget<QTableWidget>(dialog->resultDialog(), "t_overview"), 0), QStringList{uid(2)});
    QCOMPARE(column(findWidget<QTableWidget>(dialog->resultDialog(), "t_overview"), 1), QStringList{"success"});
    QVERIFY(!findWidget<QPushButton>(dialog->resultDialog(), "b_retry")->isEnabled());
    // Unit 1 was not written again.
    QCOMPARE(*ring_->simulator->ring(0).value(testing_support::hwidOf(1), "stdvnm")->toText(), std::string("moved on"));
    const auto all = dedar::readJournal(journalDir.toStdString(), {});
    const auto retryRun = std::find_if(all.begin(), all.end(), [&](const dedar::Json& record) {
      return record["type"] == "run" && record.value("retry_of", "") == first;
    });
    QVERIFY(retryRun != all.end());
    QCOMPARE(changes(retryRun->value("run", "")),
             (std::vector<std::string>{testing_support::hwidOf(2) + " applied \"" + before2 + "\" \"Rack B\""}));
    QCOMPARE(boxes.seen(), QStringList{});
  }

  // A column no device can write (the serial number of an exported workbook) is named
  // once above the overview, not refused on every row; the dialog widens to its content
  // and every cell says all of its text in its tooltip.
  void readOnlyColumnsAreNamedOnceAndTheOverviewFits() {
    const QString path = workbook("serials.xlsx", {"stdvnm", "idsnbr"},
                                  {{1, {{"stdvnm", "Rack A, hall 2"}}},
                                   {2, {{"stdvnm", "Rack B"}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({1, 2}), path);
    auto* readOnly = findWidget<QLabel>(dialog.get(), "l_read_only");
    QVERIFY(readOnly->isVisible());
    QCOMPARE(readOnly->text(), QString("read-only, not written: serialNumber"));
    auto* overview = findWidget<QTableWidget>(dialog.get(), "t_overview");
    QCOMPARE(column(overview, 2), (QStringList{"-", "-"}));
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 3; ++col) QCOMPARE(overview->item(row, col)->toolTip(), overview->item(row, col)->text());
    int columns = 0;
    for (int col = 0; col < 3; ++col) columns += overview->columnWidth(col);
    QVERIFY2(columns <= overview->viewport()->width(), qPrintable(QString::number(dialog->width())));
    QCOMPARE(overview->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // Without such a column the line is not there.
    auto plain = openWith(devices({1}), workbook("plain.xlsx", {"stdvnm"}, {{1, {{"stdvnm", "Rack A"}}}}));
    QVERIFY(!findWidget<QLabel>(plain.get(), "l_read_only")->isVisible());
  }

  // Values the overview refused (an 18-character name, a duration out of range) were
  // not written: the outcome names them as failed, as the command line reports them false.
  void refusedValuesCountInTheOutcome() {
    const QString path = workbook("refused.xlsx", {"stdvnm", "stpkdr", "cfnrno"},
                                  {{3, {{"stdvnm", "Rack 3 of hall 12"}}}, {4, {{"stpkdr", 99999999}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({3, 4}), path);
    dialog->write();
    waitForResult(*dialog);
    const QString name = QString::fromStdString(dedar::registerLookup("stdvnm")->Name);
    const QString peak = QString::fromStdString(dedar::registerLookup("stpkdr")->Name);
    auto* result = findWidget<QTableWidget>(dialog->resultDialog(), "t_overview");
    QCOMPARE(column(result, 1), (QStringList{"fail(s): " + name, "fail(s): " + peak}));
    QCOMPARE(dialog->getResult()->at(uid(3).toStdString()).data.at("stdvnm"), dedar::Json(false));
  }

  void anUnchangedValueIsMarkedSo() {
    const QString path = workbook("same.xlsx", {"cfnrno", "stdvlc"}, {{3, {{"stdvlc", "Hall"}}}});
    ModalAnswers boxes;
    auto first = openWith(devices({3}), path);
    first->write();
    waitForResult(*first);
    auto again = openWith(devices({3}), path);
    const QString location = QString::fromStdString(dedar::registerLookup("stdvlc")->Name);
    QCOMPARE(findWidget<QTableWidget>(again.get(), "t_overview")->item(0, 1)->text(), location + " (unchanged)");
  }

  // Units 3 and 4 trade addresses; only the renumbering moves the bar.
  void swapsTwoUnitAddresses() {
    const QString path = workbook("swap.xlsx", {"idaddr"}, {{3, {{"idaddr", 4}}}, {4, {{"idaddr", 3}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({3, 4}), path);
    const QString address = QString::fromStdString(dedar::registerLookup("idaddr")->Name);
    QCOMPARE(column(findWidget<QTableWidget>(dialog.get(), "t_overview"), 1),
             (QStringList{address + " (3 \u2192 4)", address + " (4 \u2192 3)"}));
    dialog->write();
    waitForResult(*dialog);
    QCOMPARE(findWidget<QProgressBar>(dialog.get(), "p_progress")->maximum(), 100);
    QCOMPARE(findWidget<QProgressBar>(dialog.get(), "p_progress")->value(), 100);
    QCOMPARE(column(findWidget<QTableWidget>(dialog->resultDialog(), "t_overview"), 1),
             (QStringList{"success", "success"}));
    QCOMPARE(addresses().at(testing_support::hwidOf(3)), 4);
    QCOMPARE(addresses().at(testing_support::hwidOf(4)), 3);
  }

  // The window closing during a write: abortTask stops it and the dialog closes without
  // a result within a bound; the unit not reached keeps its name, the journal's run ends
  // as aborted.
  void anAbortFromOutsideClosesTheDialogPromptly() {
    const QString path = workbook("slow.xlsx", {"stdvnm"},
                                  {{1, {{"stdvnm", "A"}}}, {2, {{"stdvnm", "B"}}}, {3, {{"stdvnm", "C"}}},
                                   {4, {{"stdvnm", "D"}}}});
    ModalAnswers boxes;
    auto dialog = openWith(devices({1, 2, 3, 4}), path);
    ring_->simulator->ring(0).setLatency(std::chrono::milliseconds(300));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->write();
    QVERIFY(dialog->isBusy());
    QElapsedTimer elapsed;
    elapsed.start();
    dialog->abortTask();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!dialog->getResult());
    QVERIFY(!dialog->isVisible());
    QVERIFY(!dialog->isBusy());
    QVERIFY(*ring_->simulator->ring(0).value(testing_support::hwidOf(4), "stdvnm")->toText() != "D");
    const auto records = dedar::readJournal(ring_->dir.filePath("journal").toStdString(), {});
    QCOMPARE(records.back().value("end", ""), std::string("aborted"));
  }

  // A close of the main window while its write dialog runs a step (the read of the
  // current values, or the write itself on a slow ring) aborts the step and the window
  // is gone within two seconds, also when a window manager asks while the modal dialog
  // blocks the window (which Qt on its own drops).
  void aCloseOfTheWindowDuringAWriteEndsItPromptly_data() {
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("byWindowManager");
    for (const char* point : {"current values", "write"}) {
      for (const bool byWindowManager : {false, true})
        QTest::addRow("%s, %s", point, byWindowManager ? "window manager" : "program") << point << byWindowManager;
    }
  }
  void aCloseOfTheWindowDuringAWriteEndsItPromptly() {
    QFETCH(QString, point);
    QFETCH(bool, byWindowManager);
    if (byWindowManager && QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    const QString path = workbook("slow.xlsx", {"stdvnm"},
                                  {{1, {{"stdvnm", "A"}}}, {2, {{"stdvnm", "B"}}}, {3, {{"stdvnm", "C"}}},
                                   {4, {{"stdvnm", "D"}}}});
    auto& simulated = ring_->simulator->ring(0);
    DWrite* dialog = nullptr;
    ModalAnswers boxes({[&](QWidget* box) {
      dialog = dynamic_cast<DWrite*>(box);
      dialog->setFileChooser([path](QWidget*) { return std::optional<QString>(path); });
      QTimer::singleShot(0, dialog, [dialog] { dialog->browse(); });
    }});
    // Each exchange takes 300 ms: a step on the four units runs for seconds.
    if (point == "current values") simulated.setLatency(std::chrono::milliseconds(300));
    app_testing::WhenTrue startWrite(
        [&] { return point == "write" && dialog && !dialog->isBusy() && findWidget<QPushButton>(dialog, "b_write")->isEnabled(); },
        [&] {
          simulated.setLatency(std::chrono::milliseconds(300));
          dialog->write();
        });
    const auto closeNow = [&] {
      if (!dialog || !dialog->isBusy()) return false;
      if (point == "write") return dialog->resultDialog() != nullptr;
      return findWidget<QProgressBar>(dialog, "p_progress")->format().startsWith("Reading current values");
    };
    const qint64 ms = closeDuring(*ring_->window, byWindowManager, closeNow, [&] { ring_->window->doWrite(devices({1, 2, 3, 4})); });
    qInfo("close during the %s: %lld ms", qPrintable(point), ms);
    QVERIFY2(ms >= 0, "the close was lost");
    QVERIFY2(ms < 2000, qPrintable(QString::number(ms) + " ms"));
    QVERIFY(*simulated.value(testing_support::hwidOf(4), "stdvnm")->toText() != "D");
    QCOMPARE(boxes.seen().size(), 1);  // the write dialog, and no message after it
  }

  void refusesWhatCannotBeMatchedOrWouldClash_data() {
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("newAddress");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("row of an unselected device")
        << QList<int>{1} << 2 << 2
        << QStringList{"Info|Some selected devices cannot be associated with XLSX file entries:\n\n" + uid(1),
                       "Info|Some XLSX file entries are not part of your device selection:\n\n" + uid(2)};
    QTest::newRow("address held by a unit outside the workbook")
        << QList<int>{3} << 3 << 1
        << QStringList{"Info|Error: An unselected device in ring causes duplicate unit address, please resolve. Unit "
                       "address 1 of " + uid(3) + " is held on the ring at 127.0.0.81."};
  }
  void refusesWhatCannotBeMatchedOrWouldClash() {
    QFETCH(QList<int>, selected);
    QFETCH(int, row);
    QFETCH(int, newAddress);
    QFETCH(QStringList, messages);
    const QString path = workbook("clash.xlsx", {"idaddr"}, {{row, {{"idaddr", newAddress}}}});
    std::vector<std::function<void(QWidget*)>> answers(static_cast<size_t>(messages.size()), press("OK"));
    ModalAnswers boxes(answers);
    std::vector<dedar::DevicePtr> chosen;
    for (int unit : selected) chosen.push_back(devices({unit}).front());
    auto dialog = openWith(chosen, path);
    QCOMPARE(boxes.seen(), messages);
    QCOMPARE(addresses().at(testing_support::hwidOf(row)), row);
  }

  // An import error shows the cell's text as plain text: markup in a workbook is shown,
  // never loaded or followed; the same for the file's path.
  void importErrorsArePlainText() {
    const QString path = ring_->dir.filePath("markup.xlsx");
    testing_support::writeGrid(path.toStdString(), {{"DO NOT EDIT RED CELLS", "stdvnm"},
                                                    {"", dedar::registerLookup("stdvnm")->Name},
                                                    {"<img src=/dev/zero>", "x"}});
    Qt::TextFormat format = Qt::AutoText;
    ModalAnswers boxes({[&](QWidget* box) {
      if (auto* message = qobject_cast<QMessageBox*>(box)) format = message->textFormat();
      press("OK")(box);
    }});
    auto dialog = openWith(devices({1}), path);
    QCOMPARE(boxes.seen(), QStringList{"Info|Error in device listing: <img src=/dev/zero>"});
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(findWidget<QLabel>(dialog.get(), "l_path")->textFormat(), Qt::PlainText);
    QVERIFY(!findWidget<QPushButton>(dialog.get(), "b_write")->isEnabled());
  }

  // Before the read-back an acknowledgement is only "written": unit 2 acknowledges a name
  // it does not apply, and no row shows success until the read-back found the value.
  void acknowledgedValuesShowAsSuccessOnlyOnceReadBack() {
    dedar::Register name = *dedar::registerLookup("stdvnm");
    name.RebootRequired = true;
    dedar::set_registers({name});
    const QString path = workbook("verify.xlsx", {"stdvnm"}, {{1, {{"stdvnm", "A"}}}, {2, {{"stdvnm", "B"}}}});
    auto echo = std::make_shared<GatedEcho>();
    ring_->window->deviceTasks().setRebootEnvironment(ring_->clock, echo);
    struct Open {
      GatedEcho& echo;
      ~Open() { echo.open(); }
    } openAtEnd{*echo};
    ModalAnswers boxes({press("Restart CPUs")});
    auto dialog = openWith(devices({1, 2}), path);
    dialog->write();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->resultDialog() &&
                                 findWidget<QPushButton>(dialog->resultDialog(), "b_close")->text().startsWith("Wait for reboot"),
                             20000);
    auto* result = findWidget<QTableWidget>(dialog->resultDialog(), "t_overview");
    const QString verifying = QString("written, verifying\u2026");
    QTRY_COMPARE_WITH_TIMEOUT(column(result, 1), (QStringList{verifying, verifying}), 20000);
    echo->open();
    waitForResult(*dialog);
    QCOMPARE(column(result, 1), (QStringList{"success", "fail(s): " + QString::fromStdString(name.Name)}));
  }

  // While the write runs Escape and the title bar's close leave the outcome in sight;
  // once it has ended they act as Close (the window reloads).
  void theOutcomeStaysOpenWhileTheWriteRuns() {
    const QString path = workbook("stay.xlsx", {"stdvnm"}, {{1, {{"stdvnm", "A"}}}});
    ring_->simulator->ring(0).setLatency(std::chrono::milliseconds(200));
    auto dialog = openWith(devices({1}), path);
    dialog->write();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->resultDialog() && dialog->resultDialog()->isVisible(), 20000);
    QDialog* result = dialog->resultDialog();
    QVERIFY(!findWidget<QPushButton>(result, "b_close")->isEnabled());
    QTest::keyClick(result, Qt::Key_Escape);
    QVERIFY(result->isVisible());
    QVERIFY(!result->close());
    QVERIFY(result->isVisible());
    ring_->simulator->ring(0).setLatency(std::chrono::milliseconds(0));
    waitForResult(*dialog);
    QTest::keyClick(result, Qt::Key_Escape);
    QVERIFY(!result->isVisible());
    QVERIFY(dialog->reloadRequested());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
  }

  // A register that needs a reboot asks once; "Restart CPUs" reboots the unit after the
  // write, "Cancel" writes without it.
  void rebootsWhenTheNewSettingsNeedIt_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("rebootsExpected");
    QTest::newRow("restart") << "Restart CPUs" << 1;
    QTest::newRow("cancel") << "Cancel" << 0;
  }
  void rebootsWhenTheNewSettingsNeedIt() {
    QFETCH(QString, answer);
    QFETCH(int, rebootsExpected);
    dedar::Register location = *dedar::registerLookup("stdvlc");
    location.RebootRequired = true;
    dedar::set_registers({location});
    const QString path = workbook("reboot.xlsx", {"stdvlc"}, {{1, {{"stdvlc", "Hall 2"}}}});
    ModalAnswers boxes({press(answer)});
    auto dialog = openWith(devices({1}), path);
    dialog->write();
    waitForResult(*dialog);
    QCOMPARE(boxes.seen().value(0).section('|', 0, 0), QString("Registers to be written require a reboot"));
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(reboots(0), rebootsExpected);
    QCOMPARE(column(findWidget<QTableWidget>(dialog->resultDialog(), "t_overview"), 1), QStringList{"success"});
  }
};

// Units a load reports by hardware id (two at address 0): the renumbering dialog
// proposes highest + 1 and + 2, refuses an address in use, sends the rest and reads
// each back; the main window loads the interfaces again when it renumbered any.
class UnitRenumberingTest : public QObject {
  Q_OBJECT

  std::unique_ptr<RingWithWindow> ring_;

  static QLineEdit* field(QWidget* dialog, int row) {
    return static_cast<QLineEdit*>(findWidget<QTableWidget>(dialog, "t_overview")->cellWidget(row, 2));
  }
  int addressOf(int n) const { return ring_->addresses().at(testing_support::hwidOf(n)); }

 private slots:
  void initTestCase() { tkmt::TaskWatcher::setIntervalMs(10); }

  void init() {
    auto ring = testing_support::ringSpec(4, kRing);
    ring.ring[1].address = 0;  // two units without an address
    ring.ring[2].address = 0;
    ring_ = std::make_unique<RingWithWindow>(ring);
  }

  void cleanup() { ring_.reset(); }

  void proposesRefusesAndSendsOnlyWhatIsLeft() {
    dedar::DeviceManager manager(ring_->settings.get());
    manager.loadInterfaces(ringTargets());
    QCOMPARE(manager.devices().size(), size_t{2});  // units 1 and 4
    tkmt::DUnitRenumbering dialog({{kRing, testing_support::hwidOf(2)}, {kRing, testing_support::hwidOf(3)}},
                                  {{kRing, 4}}, manager, ringTargets(), *ring_->settings, nullptr);
    dialog.show();
    QCOMPARE(field(&dialog, 0)->text(), QString("5"));
    QCOMPARE(field(&dialog, 1)->text(), QString("6"));
    auto* renumber = findWidget<QPushButton>(&dialog, "b_renumber");

    field(&dialog, 0)->setText("4");  // held by unit 4
    {
      ModalAnswers boxes({press("OK")});
      renumber->click();
      QTRY_VERIFY(!dialog.isBusy() && renumber->isEnabled());
      QCOMPARE(boxes.seen(), QStringList{"Info|New unit address (4) already exists in ring 127.0.0.81"});
    }
    QVERIFY(field(&dialog, 0)->styleSheet().contains("rgba(230, 230, 75, 100)"));
    auto* table = findWidget<QTableWidget>(&dialog, "t_overview");
    QCOMPARE(table->item(0, 3)->text(), QString("Correct the address"));
    QVERIFY(field(&dialog, 1)->isEnabled());  // the attempt ended at the refused row
    QCOMPARE(renumber->text(), QString("Renumber"));
    QVERIFY(findWidget<QPushButton>(&dialog, "b_continueAnyway")->isEnabled());

    field(&dialog, 0)->setText("7");
    renumber->click();
    QTRY_COMPARE_WITH_TIMEOUT(renumber->text(), QString("Close"), 20000);
    QVERIFY(field(&dialog, 0)->styleSheet().contains("rgba(0, 230, 75, 100)"));
    QCOMPARE(table->item(0, 3)->text(), QString("Renumbered"));  // in words too
    QCOMPARE(table->item(1, 3)->text(), QString("Renumbered"));
    QCOMPARE(dialog.getResult().size(), size_t{2});
    QCOMPARE((std::vector<int>{addressOf(2), addressOf(3)}), (std::vector<int>{7, 6}));
    // Journaled by hardware id: the refused attempt sent nothing, the second both.
    QStringList journaled;
    for (const auto& record : dedar::readJournal(dedar::journalDirectory(*ring_->settings), {})) {
      if (record["type"] != "run")
        journaled << QString::fromStdString(record["type"] == "end" ? record.value("end", "")
                                                                    : record.value("hardware_id", "") + " " +
                                                                          record["requested"].dump() + " " +
                                                                          record.value("outcome", ""));
    }
    QCOMPARE(journaled, (QStringList{"finished", QString::fromStdString(testing_support::hwidOf(2)) + " 7 applied",
                                     QString::fromStdString(testing_support::hwidOf(3)) + " 6 applied", "finished"}));
    renumber->click();
    QVERIFY(!dialog.isVisible());
  }

  // 0 reaches no unit on its own, and two rows may not take one address: both are
  // refused before anything is sent.
  void refusesZeroAndOneAddressForTwoUnits() {
    dedar::DeviceManager manager(ring_->settings.get());
    manager.loadInterfaces(ringTargets());
    tkmt::DUnitRenumbering dialog({{kRing, testing_support::hwidOf(2)}, {kRing, testing_support::hwidOf(3)}},
                                  {{kRing, 4}}, manager, ringTargets(), *ring_->settings, nullptr);
    dialog.show();
    auto* renumber = findWidget<QPushButton>(&dialog, "b_renumber");
    struct Case {
      QString first, second, message;
    };
    const QList<Case> cases = {
        {"0", "6", "Info|New unit address (0) out of bounds: use 1 to 65279"},
        {"65535", "6", "Info|New unit address (65535) out of bounds: use 1 to 65279"},
        {"6", "6", "Info|New unit address (6) is given to two units of ring 127.0.0.81"},
    };
    for (const auto& c : cases) {
      field(&dialog, 0)->setText(c.first);
      field(&dialog, 1)->setText(c.second);
      ModalAnswers boxes({press("OK")});
      renumber->click();
      QTRY_VERIFY(!dialog.isBusy() && renumber->isEnabled());
      QCOMPARE(boxes.seen(), QStringList{c.message});
      QVERIFY(field(&dialog, 0)->isEnabled());
    }
    QCOMPARE((std::vector<int>{addressOf(2), addressOf(3)}), (std::vector<int>{0, 0}));
    QVERIFY(dialog.getResult().empty());
  }

  // The window closing while a row is sent: that row ends, no further row is sent, and
  // the dialog closes with what was sent.
  void anAbortFromOutsideSendsNoFurtherRow() {
    dedar::DeviceManager manager(ring_->settings.get());
    manager.loadInterfaces(ringTargets());
    tkmt::DUnitRenumbering dialog({{kRing, testing_support::hwidOf(2)}, {kRing, testing_support::hwidOf(3)}},
                                  {{kRing, 4}}, manager, ringTargets(), *ring_->settings, nullptr);
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);
    findWidget<QPushButton>(&dialog, "b_renumber")->click();
    QVERIFY(dialog.isBusy());
    dialog.abortTask();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.getResult().size(), size_t{1});
    QCOMPARE(addressOf(3), 0);
  }

  // A close of the main window while its renumbering dialog sends a row: no further row
  // is sent and the window is gone within two seconds.
  void aCloseOfTheWindowDuringARenumberingEndsItPromptly_data() { addCloseWays(); }
  void aCloseOfTheWindowDuringARenumberingEndsItPromptly() {
    QFETCH(bool, byWindowManager);
    if (byWindowManager && QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    QWidget* renumbering = nullptr;
    ModalAnswers boxes({[&](QWidget* dialog) {
      renumbering = dialog;
      ring_->simulator->ring(0).setLatency(std::chrono::milliseconds(150));
      QTimer::singleShot(0, dialog, [dialog] { findWidget<QPushButton>(dialog, "b_renumber")->click(); });
    }});
    const auto closeNow = [&] {
      return renumbering && findWidget<QPushButton>(renumbering, "b_renumber")->text() == "Please wait...";
    };
    const qint64 ms = closeDuring(*ring_->window, byWindowManager, closeNow,
                                  [&] { ring_->window->loadAppData("ips", ringTargets(), true); });
    qInfo("close during the renumbering: %lld ms", ms);
    QVERIFY2(ms >= 0, "the close was lost");
    QVERIFY2(ms < 2000, qPrintable(QString::number(ms) + " ms"));
    QCOMPARE(boxes.seen(), QStringList{"other|Unit renumbering"});
    QCOMPARE(addressOf(3), 0);  // the second row was not sent
  }

  void theWindowLoadsAgainAfterARenumbering() {
    ModalAnswers boxes({[](QWidget* dialog) {
      // Clicked once the dialog's own loop runs, so its message boxes can be answered;
      // "Close" once every row has been sent.
      QTimer::singleShot(0, dialog, [dialog] { findWidget<QPushButton>(dialog, "b_renumber")->click(); });
      auto* closer = new QTimer(dialog);
      QObject::connect(closer, &QTimer::timeout, dialog, [dialog] {
        auto* button = findWidget<QPushButton>(dialog, "b_renumber");
        if (button->isEnabled() && button->text() == "Close") button->click();
      });
      closer->start(10);
    }});
    ring_->window->loadAppData("ips", ringTargets(), true);
    QVERIFY(QTest::qWaitFor([&] { return ring_->window->isIdle(); }, 30000));
    QCOMPARE(boxes.seen(), QStringList{"other|Unit renumbering"});
    QCOMPARE(ring_->window->deviceManager().devices().size(), size_t{4});
    QVERIFY(ring_->window->deviceManager().getDevice(kRing, 5));
    QVERIFY(ring_->window->deviceManager().getDevice(kRing, 6));
  }

  void continueAnywayDoesNotLoadAgain() {
    ModalAnswers boxes({press("Continue anyway")});
    ring_->window->loadAppData("ips", ringTargets(), true);
    QVERIFY(QTest::qWaitFor([&] { return ring_->window->isIdle(); }, 30000));
    QCOMPARE(boxes.seen(), QStringList{"other|Unit renumbering"});
    QCOMPARE(ring_->window->deviceManager().devices().size(), size_t{2});
  }
};

static app_testing::Register<WriteDialogTest> registerWriteDialogTest;
static app_testing::Register<UnitRenumberingTest> registerUnitRenumberingTest;
#include "WriteDialogTest.moc"
