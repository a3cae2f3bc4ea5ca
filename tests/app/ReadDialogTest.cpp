// The read dialog against two simulated rings: registers of the chosen devices into a
// workbook that imports back, and what it says when there is no path, no register, a
// file it cannot write, or a cancel during the read.
#include <QFile>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <system_error>
#include <thread>

#include "app/dialogs/DRead.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/common/TaskWatcher.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/SimFleet.h"

using namespace tkmt;
using app_testing::ModalAnswers;
using app_testing::press;

class ReadDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<Settings> settings_;
  // Built with the raw pointer settings_.get(), so the settings have to outlive it. Being declared
  // last, it is also destroyed first.
  std::unique_ptr<dedar::DeviceManager> manager_;

  // Builds a shown dialog over all loaded devices. The path chooser is replaced, so no file dialog
  // opens, and std::nullopt stands for a user who chose no path. Registers are ticked by their
  // display name, so each mnemonic must be known to registerLookup() and its name must be in the
  // list; otherwise the lookup or items.at(0) fails before the test proper begins.
  std::unique_ptr<DRead> dialog(const std::vector<std::string>& mnemonics, std::optional<QString> path) {
    auto read = std::make_unique<DRead>(manager_->devices(), *settings_, *manager_, nullptr);
    read->setPathChooser([path](QWidget*) { return path; });
    auto* list = findWidget<QListWidget>(read.get(), "readItemList");
    for (const auto& mnemonic : mnemonics) {
      const auto items = list->findItems(QString::fromStdString(dedar::registerLookup(mnemonic)->Name), Qt::MatchExactly);
      items.at(0)->setCheckState(Qt::Checked);
    }
    read->show();
    return read;
  }
  QString path(const char* name) const { return dir_->filePath(name); }

 private slots:
  void initTestCase() { TaskWatcher::setIntervalMs(10); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    const uint16_t port = testing_support::freeLoopbackPort();
    auto fleet = testing_support::ringsOnOnePort({{"127.0.0.71", 3}, {"127.0.0.72", 2}}, port, 0.2);
    fleet.interfaces[1].latency_ms = 30;  // long enough to cancel a read of it
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    settings_ = std::make_unique<Settings>(path("tkmt_config.ini"), std::make_shared<MemorySecretStore>());
    settings_->set_values({{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2}});
    manager_ = std::make_unique<dedar::DeviceManager>(settings_.get());
    dedar::TargetMap targets;
    for (const char* ip : {"127.0.0.71", "127.0.0.72"}) targets[ip] = testing_support::ipapiOnly();
    manager_->startLoadInterfaces(targets);
    QCOMPARE(app_testing::waitForTask(manager_->progress()), TaskOutcome::Done);
    manager_->progress()->closeThreads();
    QCOMPARE(manager_->devices().size(), size_t{5});
  }

  void cleanup() {
    // The manager goes first, while the simulated rings still exist and before the next init()
    // replaces the settings it points to.
    manager_.reset();
    simulator_.reset();
  }

  void readsTheChosenRegistersIntoAWorkbookThatImportsBack() {
    // Twelve registers: the read has no ten-register limit.
    const std::vector<std::string> mnemonics = {"idfwvs", "idsnbr", "idtkdm", "idonbr", "idpart", "idchip",
                                                "idaddr", "idfwbd", "idmaca", "stdvnm", "stdvlc", "idspdt"};
    auto read = dialog(mnemonics, path("fleet.xlsx"));
    QCOMPARE(read->windowTitle(), QString("Read"));
    QCOMPARE(findWidget<QPushButton>(read.get(), "b_read")->text(), QString("Read"));
    ModalAnswers boxes({press("OK")});
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    QCOMPARE(boxes.seen(), QStringList{"Info|Done writing to XLSX file."});
    QVERIFY(!read->isVisible());
    QCOMPARE(findWidget<QProgressBar>(read.get(), "p_progress")->value(), 100);

    const auto [scheme, message] = dedar::XLSXFile(*manager_).importFile(path("fleet.xlsx").toStdString());
    QVERIFY2(scheme, message.c_str());
    QCOMPARE(scheme->size(), size_t{5});
  }

  void theUserNameIsReadWithThePassword() {
    app_testing::LogCapture log;
    auto read = dialog({"usname"}, path("users.xlsx"));
    ModalAnswers boxes({press("OK")});
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    const std::string text = log.text();
    const auto line = text.find("Writing ");
    QVERIFY(line != std::string::npos);
    QVERIFY(text.find("uspswd", line) != std::string::npos);
  }

  void saysWhyNothingWasRead_data() {
    QTest::addColumn<bool>("withPath");
    QTest::addColumn<bool>("withRegister");
    QTest::addColumn<QString>("message");
    QTest::newRow("no path") << false << true << "Info|Please enter a valid path.";
    QTest::newRow("no register") << true << false << "Info|No registers selected.";
  }
  void saysWhyNothingWasRead() {
    QFETCH(bool, withPath);
    QFETCH(bool, withRegister);
    QFETCH(QString, message);
    auto read = dialog(withRegister ? std::vector<std::string>{"idfwvs"} : std::vector<std::string>{},
                       withPath ? std::optional<QString>(path("x.xlsx")) : std::nullopt);
    ModalAnswers boxes({press("OK")});
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    QCOMPARE(boxes.seen(), QStringList{message});
    QVERIFY(!read->isVisible());
    QVERIFY(!QFile::exists(path("x.xlsx")));
  }

  void aFileThatCannotBeWrittenIsSaid() {
    auto read = dialog({"idfwvs"}, path("no such folder/x.xlsx"));
    ModalAnswers boxes({press("OK")});
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    QCOMPARE(boxes.seen().size(), 1);
    QVERIFY(boxes.seen()[0].startsWith("Info|Error: Could not write to file!"));
    QVERIFY(!read->isVisible());
  }

  // A read that fails says so and keeps the dialog open with Read enabled, to read again.
  void aFailedReadIsSaidAndCanBeRepeated() {
    auto read = dialog({"idfwvs"}, path("failed.xlsx"));
    read->setThreadLauncher([](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    ModalAnswers boxes({press("OK")});
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    QTRY_COMPARE(boxes.seen().size(), 1);
    QVERIFY2(boxes.seen()[0].startsWith("Info|The read failed before it ended, so nothing was saved."),
             qPrintable(boxes.seen()[0]));
    QVERIFY(read->isVisible());
    QVERIFY(findWidget<QPushButton>(read.get(), "b_read")->isEnabled());
    QVERIFY(!QFile::exists(path("failed.xlsx")));
  }

  void cancelDuringTheReadStopsIt() {
    auto read = dialog({"idfwvs", "idsnbr", "stdvnm", "stdvlc", "idpart", "idchip"}, path("stopped.xlsx"));
    ModalAnswers boxes;
    QTimer::singleShot(50, read.get(), [&read] { read->cancel(); });
    read->apply();
    QTRY_VERIFY_WITH_TIMEOUT(!read->isReading(), 20000);
    QCOMPARE(boxes.seen(), QStringList());
    QVERIFY(!read->isVisible());
    QVERIFY(!QFile::exists(path("stopped.xlsx")));
  }
};

static app_testing::Register<ReadDialogTest> registration;

#include "ReadDialogTest.moc"
