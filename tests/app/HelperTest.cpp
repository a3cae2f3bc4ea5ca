#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/window/PackagedFirmware.h"
#include "app/common/TKMTHelper.h"
#include "app/common/TaskWatcher.h"
#include "dedar/ProgressManager.h"
#include "tests/app/AppTest.h"

using namespace tkmt;
using app_testing::writeFile;

namespace {

struct DialogSeen {
  QString title;
  QStringList filters;
  QString directory;
  QString proposed;  // the file it starts with, if any
};

// Once the file dialog is up: notes what it shows, then chooses the file, or cancels
// when the file is empty.
void answerFileDialog(DialogSeen& seen, const QString& file) {
  auto* timer = new QTimer(qApp);
  auto ticks = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, ticks, &seen, file] {
    // Under load the first ticks can come before the dialog is shown, and a file chosen
    // then may not reach it: answer only a shown dialog, and accept only once it holds
    // the chosen file.
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    if (seen.title.isEmpty())
      seen = {dialog->windowTitle(), dialog->nameFilters(), dialog->directory().absolutePath(),
              dialog->selectedFiles().value(0)};
    const auto finish = [&](bool accept) {
      timer->stop();
      timer->deleteLater();
      accept ? static_cast<QDialog*>(dialog)->accept() : dialog->reject();
    };
    // Given up after some seconds, so a dialog that never takes the file fails the
    // comparisons instead of hanging the test.
    if (file.isEmpty() || ++*ticks > 3000) return finish(false);
    // Typed as a user would: selectFile() leaves the name field alone while it has the
    // focus, which it gets as soon as the dialog is activated.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(name);
    name->setText(file);
    if (dialog->selectedFiles().value(0) == file) finish(true);
  });
  timer->start(10);
}

}  // namespace

class HelperTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  QString path(const QString& name) const { return dir_->filePath(name); }

 private slots:
  // The widget dialogs behave alike on every platform and can be driven here.
  void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true); }
  void cleanupTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); }
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }

  void selectFile_data() {
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("choose");
    QTest::addColumn<QString>("filter");
    QTest::newRow("chosen") << "bin" << true << "BIN(*.bin)";
    QTest::newRow("cancelled") << "XLSX" << false << "XLSX(*.xlsx)";
  }
  void selectFile() {
    QFETCH(QString, extension);
    QFETCH(bool, choose);
    QFETCH(QString, filter);
    writeFile(path("image.bin"), "x");
    DialogSeen seen;
    answerFileDialog(seen, choose ? path("image.bin") : QString());
    app_testing::LogCapture log;
    const auto chosen = TKMTHelper::selectFile(nullptr, extension, dir_->path());
    QCOMPARE(seen.title, QString("Open File"));
    QCOMPARE(seen.filters, QStringList{filter});
    QCOMPARE(seen.directory, dir_->path());
    if (choose) {
      QVERIFY(chosen);
      QCOMPARE(chosen->first, path("image.bin"));
      QCOMPARE(chosen->second, QString("image.bin"));
    } else {
      QVERIFY(!chosen);
      QVERIFY(QString::fromStdString(log.text()).contains("Invalid file selection"));
    }
  }

  void selectDir_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("choose");
    QTest::addColumn<QString>("filter");
    QTest::newRow("chosen") << "TKMTReport" << "zip" << true << "ZIP(*.zip)";
    QTest::newRow("cancelled") << "export" << "XLSX" << false << "XLSX(*.xlsx)";
  }
  void selectDir() {
    QFETCH(QString, name);
    QFETCH(QString, extension);
    QFETCH(bool, choose);
    QFETCH(QString, filter);
    DialogSeen seen;
    answerFileDialog(seen, choose ? path("chosen.zip") : QString());
    app_testing::LogCapture log;
    const auto chosen = TKMTHelper::selectDir(nullptr, name, extension);
    QCOMPARE(seen.title, QString("Choose save location"));
    QCOMPARE(seen.filters, QStringList{filter});
    QCOMPARE(seen.proposed, QDir::home().filePath(name + "." + extension.toLower()));
    QCOMPARE(chosen.value_or("none"), choose ? path("chosen.zip") : QString("none"));
    if (!choose)
      QVERIFY(QString::fromStdString(log.text()).contains(QString("Invalid file selection %1 %2").arg(name, extension)));
  }

  void tableResize_data() {
    QTest::addColumn<int>("textLength");
    QTest::addColumn<bool>("sorting");
    QTest::newRow("columns fit") << 3 << true;
    QTest::newRow("too wide") << 60 << false;
  }
  void tableResize() {
    QFETCH(int, textLength);
    QFETCH(bool, sorting);
    QTableWidget table(2, 3);
    for (int column = 0; column < 3; ++column)
      table.setItem(0, column, new QTableWidgetItem(QString(textLength * (column + 1), 'W')));
    table.resize(500, 200);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    QHeaderView* header = table.horizontalHeader();
    // Qt's own fit to the contents, then widths unrelated to them.
    table.resizeColumnsToContents();
    QList<int> contents;
    int sum = 0;
    for (int column = 0; column < 3; ++column) {
      contents.append(header->sectionSize(column));
      sum += contents.last();
      table.setColumnWidth(column, 100);
    }
    const int width = table.viewport()->width();

    bool lock = false;
    TKMTHelper::tableResize(&table, lock, sorting);
    QVERIFY(!lock);
    QCOMPARE(table.isSortingEnabled(), sorting);
    QVERIFY(table.isVisible());
    if (sum < width) {
      QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
      for (int column = 0; column < 3; ++column)
        QCOMPARE(header->sectionSize(column), width * contents[column] / sum);
    } else {
      QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
      for (int column = 0; column < 3; ++column) QCOMPARE(header->sectionSize(column), contents[column]);
    }

    // While the caller's flag is set, nothing changes.
    lock = true;
    header->resizeSection(0, 77);
    TKMTHelper::tableResize(&table, lock, !sorting);
    QVERIFY(lock);
    QCOMPARE(header->sectionSize(0), 77);
    QCOMPARE(table.isSortingEnabled(), sorting);
  }

  void packagedFirmware() {
    // Created out of name order; listed in name order.
    for (const QString& name : QStringList{"TKFW-0278-02D716A4-B88A-240201PL3228_PL3228.bin", "TKFW-0200-0A1B2C3D-9F8E-x.bin",
                                "TKFW-0150-0059CC9D-EB3A_Firmware.bin", "TKFW-0199-0A1B2C3D-9F8E-y.bin", "README.txt",
                                "TKFW-251-0A1B2C3D-9F8E-x.bin"})
      writeFile(path(name), "");
    QVERIFY(QDir(dir_->path()).mkdir("TKFW-0300-0A1B2C3D-9F8E-d.bin"));  // a folder, not a file
    auto firmware = [this](int version, const char* extra, const QString& name) {
      return dedar::Firmware{version, extra, path(name).toStdString()};
    };
    const std::map<std::string, std::vector<dedar::Firmware>> expected = {
        {"classic",
         {firmware(150, "Firmware", "TKFW-0150-0059CC9D-EB3A_Firmware.bin"),
          firmware(199, "y", "TKFW-0199-0A1B2C3D-9F8E-y.bin")}},
        {"hybrid",
         {firmware(200, "x", "TKFW-0200-0A1B2C3D-9F8E-x.bin"),
          firmware(278, "240201PL3228_PL3228", "TKFW-0278-02D716A4-B88A-240201PL3228_PL3228.bin")}}};
    QVERIFY(get_packaged_firmware_binaries(dir_->path()) == expected);

    // The folder beside the program ships without images.
    QVERIFY(QFileInfo::exists(QDir(packagedFirmwareFolder()).filePath("README.txt")));
    const auto shipped = get_packaged_firmware_binaries();
    QVERIFY(shipped.at("classic").empty() && shipped.at("hybrid").empty());
  }
};

static app_testing::Register<HelperTest> registration;
#include "HelperTest.moc"
