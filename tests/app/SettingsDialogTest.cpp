// The settings dialog against a settings file in a private data directory, and the
// reload options dialog. Modal boxes are answered as they open.
#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QDialogButtonBox>
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QtTest>
#include <climits>

#include "app/dialogs/DReloadOptions.h"
#include "app/dialogs/DSettings.h"
#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"
#include "app/common/FormLoader.h"
#include "dedar/DeviceManager.h"
#include "tests/app/AppTest.h"

using namespace tkmt;
using app_testing::Answer;
using app_testing::key;
using app_testing::ModalAnswers;
using app_testing::press;
using app_testing::readFile;
using app_testing::writeFile;

namespace {

// Chooses the folder, or cancels when none is given.
Answer folder(const QString& path) {
  // Runs when the box opens, possibly long after folder() returned, hence the copy of the path.
  return [path](QWidget* box) {
    auto* dialog = qobject_cast<QFileDialog*>(box);
    if (!dialog) {
      // Closing comes before QFAIL, because QFAIL returns from the lambda and would leave the
      // modal box open.
      box->close();
      QFAIL("no folder box");
    }
    // An empty path plays the user who presses Cancel. reject() returns void, so the lambda still
    // returns nothing, as QFAIL needs.
    if (path.isEmpty()) return dialog->reject();
    // The directory must be set before accepting, since it is what the box then returns. The call
    // through QDialog is virtual, so QFileDialog's own accept still runs.
    dialog->setDirectory(path);
    static_cast<QDialog*>(dialog)->accept();  // the folder box's own accept is protected
  };
}

// Each field and where apply stores it in the file.
const QList<QPair<QString, QString>> kFieldKeys = {
    {"f_downshift_tries", "dedar/downshift_tries"}, {"f_ipapi_timeout", "dedar/ipapi_timeout"},
    {"f_ipapi_yield", "dedar/ipapi_yield"},         {"f_webapi_timeout", "dedar/webapi_timeout"},
    {"f_scan_timeout", "dedar/scan_timeout"},       {"f_cache_expire", "dedar/cache_expire"},
    {"f_threads", "dedar/max_threads"},             {"f_compact_mode_threshold", "compact_mode_threshold"},
    {"f_pack_minimum", "pack_minimum"},
};

// One accepted value for each name in kFieldKeys. The refused cases override one or two of them,
// so that only the overridden fields can be the cause of a refusal.
const QVariantMap kValidFields = {
    {"f_downshift_tries", "3"}, {"f_ipapi_timeout", "7"}, {"f_ipapi_yield", "0.25"},
    {"f_webapi_timeout", "8"},  {"f_scan_timeout", "20"}, {"f_cache_expire", "600"},
    {"f_threads", "10"},        {"f_compact_mode_threshold", "40"}, {"f_pack_minimum", "4"},
};

// Expected when a text does not convert to a number of the field's kind, for example "abc", an
// empty field, or "1.5" in a whole-number field.
const QString MSG_NOT_INTEGERS =
    "Invalid input, make sure all entered values are valid integers.\n\n"
    "Hovering over a setting's label shows what values are accepted.\n";
// Expected when every text converts but a value lies outside its range, such as 255 threads.
const QString MSG_OUT_OF_RANGE = "Invalid input.\n\nHovering over a setting's label shows what values are accepted.\n";

// insert() replaces the value of an existing key, so the overrides win: kValidFields merged with
// f_threads "254" keeps its eight other values, and "10" becomes "254". base is a copy, so the
// shared constant stays as it is.
QVariantMap merged(QVariantMap base, const QVariantMap& overrides) {
  for (auto it = overrides.begin(); it != overrides.end(); ++it) base.insert(it.key(), it.value());
  return base;
}

// The text of a setting's spin box, which apply reads.
QLineEdit* edit(const QWidget* dialog, const QString& name) {
  // Gives the line edit inside the spin box, through which a test can put in text that the spin
  // box itself would not accept as a value.
  return findWidget<QAbstractSpinBox>(dialog, name)->findChild<QLineEdit*>();
}

// setText does not consult the validator, unlike typed keys. That is how a text such as "255" for
// the threads gets as far as apply, whose own checks are then tested.
void fill(const QWidget* dialog, const QVariantMap& texts) {
  for (auto it = texts.begin(); it != texts.end(); ++it) edit(dialog, it.key())->setText(it.value().toString());
}

// A device file of two units with a cached settings group each.
const QByteArray kDeviceFile =
    R"([{"compat": 6, "graph_sum": null}, [[)"
    R"(["Kelvo", "127.0.0.1", 1, null, true, null, null, {"settings": [1, {"stdvnm": "first"}]}], )"
    R"(["Kelvo", "127.0.0.1", 2, null, false, null, null, {"settings": [1, {"stdvnm": "second"}]}]]]])";

}  // namespace

// Every test, and every row of a test with data, gets a new data folder and new settings from
// init. Results are mostly read back from the settings file by path, and the outside world (folder
// box, browser, exit) is replaced by answers or callbacks.
class SettingsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<app_testing::DataHome> home_;
  // Its file lies in the folder of home_, so it is created after home_ and released before it.
  std::unique_ptr<Settings> settings_;
  // Filled by recordOpenedUrl and emptied by init, so it holds the URLs of the running test only.
  QList<QUrl> openedUrls_;
  // Lives as long as the test object, unlike home_, because the redirected Qt settings are needed
  // by all the tests.
  QTemporaryDir config_;

  // Without a manager the dialog gets a null pointer, which it must cope with; clearCache tests
  // both cases.
  std::unique_ptr<DSettings> dialog(dedar::DeviceManager* manager = nullptr) {
    return std::make_unique<DSettings>(*settings_, manager, nullptr);
  }
  QString settingsPath() const { return appDirPath(CONFIG_FILE_NAME); }
  // Opens the file by its path instead of asking settings_, so a key has to be given with its
  // section, as in "dedar/max_threads".
  QVariant stored(const QString& key) const { return QSettings(settingsPath(), QSettings::IniFormat).value(key); }

 public slots:
  // The desktop's handler for local files, while a test installs it.
  void recordOpenedUrl(const QUrl& url) { openedUrls_ << url; }

 private slots:
  void initTestCase() {
    // The folder box keeps its state in the user's Qt settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config_.path());
  }
  void cleanupTestCase() {
    // setPath acts on the whole process and would outlast this class, leaving Qt pointed at the
    // folder that config_ removes.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  }
  void init() {
    // The data folder has to be in place before settingsPath() is evaluated for the settings.
    home_ = std::make_unique<app_testing::DataHome>();
    settings_ = std::make_unique<Settings>(settingsPath(), std::make_shared<MemorySecretStore>());
    openedUrls_.clear();
  }
  void cleanup() {
    // The reverse of init: the settings are released while the folder of their file still exists.
    settings_.reset();
    home_.reset();
  }

  // Qt Test runs the function of the same name without "_data" once for each row. A column's name
  // and type must match the QFETCH that reads it.
  void opensWithStoredValuesAndKeepsThemOnApply_data() {
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<QString>("yield");
    QTest::addColumn<int>("autoScaling");
    QTest::addColumn<int>("scaling");
    // The row stores nothing, so its expectations are the defaults. Check states are kept as Qt's
    // numbers: 0 unchecked, 1 partially checked, 2 checked.
    QTest::newRow("fresh file") << QVariantMap() << "52" << "0.1" << int(Qt::PartiallyChecked) << 0;
    QTest::newRow("stored") << QVariantMap{{"max_threads", 10}, {"ipapi_yield", 0.5}, {"screen_scale_factor", 0},
                                           {"qt_scale_factor", 2}}
                            << "10" << "0.5" << int(Qt::Unchecked) << 2;
  }
  void opensWithStoredValuesAndKeepsThemOnApply() {
    QFETCH(QVariantMap, settings);
    QFETCH(QString, threads);
    QFETCH(QString, yield);
    QFETCH(int, autoScaling);
    QFETCH(int, scaling);
    // The keys are given bare and Settings picks the section: max_threads set here is read back
    // below as "dedar/max_threads", while screen_scale_factor stays at the top level.
    for (auto it = settings.begin(); it != settings.end(); ++it) settings_->setValue(it.key(), it.value());

    auto d = dialog();
    QCOMPARE(edit(d.get(), "f_threads")->text(), threads);
    QCOMPARE(edit(d.get(), "f_ipapi_yield")->text(), yield);
    // Neither row sets cache_expire, so both must show its default.
    QCOMPARE(edit(d.get(), "f_cache_expire")->text(), QString("1000"));
    auto* box = findWidget<QCheckBox>(d.get(), "aut_display_scaling");
    QCOMPARE(int(box->checkState()), autoScaling);
    QCOMPARE(findWidget<QSlider>(d.get(), "display_scaling")->value(), scaling);

    // Nothing was edited, yet apply writes the values out: after the "fresh file" row, the
    // defaults 52 and 0.1 are in the file too.
    d->apply();
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(stored("dedar/max_threads").toString(), threads);
    QCOMPARE(stored("dedar/ipapi_yield").toString(), yield);
    QCOMPARE(stored("screen_scale_factor").toInt(), autoScaling);
    QCOMPARE(stored("qt_scale_factor").toInt(), scaling);
    QCOMPARE(stored("write_log_enabled").toInt(), 0);
  }

  // A partially checked box cycles through all three states.
  void partialScalingBoxCyclesThroughThreeStates() {
    auto d = dialog();
    auto* box = findWidget<QCheckBox>(d.get(), "aut_display_scaling");
    QList<int> states;
    // With three states, Qt steps to (state + 1) % 3. From partially checked (1), which is the
    // default of a fresh file, that gives 2, 0 and 1: checked, unchecked and partially checked
    // again.
    for (int click = 0; click < 3; ++click) {
      box->click();
      states << int(box->checkState());
    }
    QCOMPARE(states, QList<int>({Qt::Checked, Qt::Unchecked, Qt::PartiallyChecked}));
  }

  void applyStoresEachSettingInItsSection_data() {
    QTest::addColumn<QVariantMap>("fields");
    QTest::newRow("typical") << kValidFields;
    // Each field at the bottom of its range. The bounds differ: the cache goes down to -1, the
    // yield and the compact mode to 0, and the pack minimum stops at 2.
    QTest::newRow("lowest accepted") << QVariantMap{
        {"f_downshift_tries", "1"}, {"f_ipapi_timeout", "1"}, {"f_ipapi_yield", "0"},
        {"f_webapi_timeout", "1"},  {"f_scan_timeout", "1"},  {"f_cache_expire", "-1"},
        {"f_threads", "1"},         {"f_compact_mode_threshold", "0"}, {"f_pack_minimum", "2"}};
    // The threads are the only whole-number field with an upper bound below INT_MAX.
    QTest::newRow("most threads") << merged(kValidFields, {{"f_threads", "254"}});
  }
  void applyStoresEachSettingInItsSection() {
    QFETCH(QVariantMap, fields);
    auto d = dialog();
    fill(d.get(), fields);
    // An empty script: accepted input must not open a box, which the empty seen() confirms.
    ModalAnswers answers;
    d->apply();
    QCOMPARE(answers.seen(), QStringList());
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QSettings file(settingsPath(), QSettings::IniFormat);
    // Compared as text, so a value has to come back just as it was entered, "0.25" as "0.25".
    for (const auto& [name, key] : kFieldKeys) QCOMPARE(file.value(key).toString(), fields.value(name).toString());
    // A value must not also turn up in the wrong section: max_threads belongs under "dedar" only,
    // and compact_mode_threshold at the top level only.
    QVERIFY(!file.contains("max_threads"));
    QVERIFY(!file.contains("dedar/compact_mode_threshold"));
    QCOMPARE(file.value(KEY_MAGIC).toInt(), Settings::magic_version());
  }

  void refusedInputStoresNothing_data() {
    QTest::addColumn<QVariantMap>("overrides");
    QTest::addColumn<QString>("message");
    // The typed parameter lets a row give its overrides as a braced list, which the << operator
    // could not take directly.
    const auto row = [](const char* name, QVariantMap overrides, const QString& message) {
      QTest::newRow(name) << overrides << message;
    };
    // The range rows lie one step outside a bound: 0 where 1 is the lowest, -2 where it is -1, and
    // 255 where 254 is the highest.
    row("downshift 0", {{"f_downshift_tries", "0"}}, MSG_OUT_OF_RANGE);
    row("IPAPI time-out 0", {{"f_ipapi_timeout", "0"}}, MSG_OUT_OF_RANGE);
    row("yield below 0", {{"f_ipapi_yield", "-0.1"}}, MSG_OUT_OF_RANGE);
    row("WEBAPI time-out 0", {{"f_webapi_timeout", "0"}}, MSG_OUT_OF_RANGE);
    row("scan time 0", {{"f_scan_timeout", "0"}}, MSG_OUT_OF_RANGE);
    row("cache -2", {{"f_cache_expire", "-2"}}, MSG_OUT_OF_RANGE);
    row("threads 0", {{"f_threads", "0"}}, MSG_OUT_OF_RANGE);
    row("threads 255", {{"f_threads", "255"}}, MSG_OUT_OF_RANGE);
    row("compact mode -1", {{"f_compact_mode_threshold", "-1"}}, MSG_OUT_OF_RANGE);
    row("pack 1", {{"f_pack_minimum", "1"}}, MSG_OUT_OF_RANGE);
    // An empty field is refused as unconvertible; it does not count as 0, which would bring the
    // other message.
    row("threads empty", {{"f_threads", ""}}, MSG_NOT_INTEGERS);
    row("yield no number", {{"f_ipapi_yield", "abc"}}, MSG_NOT_INTEGERS);
    row("fraction in a whole field", {{"f_scan_timeout", "1.5"}}, MSG_NOT_INTEGERS);
    // 99999999999 is above INT_MAX (2147483647), so it fails to convert and gives the message
    // about integers, not the one about the range.
    row("beyond the integers", {{"f_cache_expire", "99999999999"}}, MSG_NOT_INTEGERS);
    // One field is out of range and another does not convert. The conversion message must win,
    // although the field out of range stands first.
    row("unconvertible before range", {{"f_downshift_tries", "0"}, {"f_pack_minimum", "x"}}, MSG_NOT_INTEGERS);
  }
  void refusedInputStoresNothing() {
    QFETCH(QVariantMap, overrides);
    QFETCH(QString, message);
    auto d = dialog();
    fill(d.get(), merged(kValidFields, overrides));
    ModalAnswers answers({press("OK")});
    d->apply();
    QCOMPARE(answers.seen(), QStringList({"Info|" + message}));
    // The dialog is not accepted, so the user can correct the entry.
    QVERIFY(d->result() != QDialog::Accepted);
    // A refusal is all or nothing: the valid fields are not stored either, neither in the settings
    // object nor on disk. The data folder is new, so even the existence of the file would show a
    // write.
    QVERIFY(settings_->to_dict().isEmpty());
    QVERIFY(!QFileInfo::exists(settingsPath()));
  }

  void validatorsRefuseWhileTyping_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // "2" and "25" pass, but the next 5 would make 255, above 254, so that key is refused and "25"
    // stays.
    QTest::newRow("threads 255") << "f_threads" << "255" << "25";
    QTest::newRow("threads 254") << "f_threads" << "254" << "254";
    // The minus sign alone is not yet a number; the validator has to let it pass as a beginning,
    // or -1 could not be typed.
    QTest::newRow("cache -1") << "f_cache_expire" << "-1" << "-1";
    // Only the refused letter is lost, and the digits around it join up to "12".
    QTest::newRow("letters in a whole field") << "f_scan_timeout" << "1a2" << "12";
    QTest::newRow("yield fraction") << "f_ipapi_yield" << "0.5x" << "0.5";
  }
  void validatorsRefuseWhileTyping() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    auto d = dialog();
    QLineEdit* line = edit(d.get(), field);
    // Emptied first, or the keys would be added to the default text.
    line->clear();
    // Key presses go through the validator, which setText in fill() passes by.
    QTest::keyClicks(line, typed);
    QCOMPARE(line->text(), shown);
  }

  void debugLoggingSwitchesTheLevelAtOnce_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("level");
    QTest::newRow("checked") << int(Qt::Checked) << int(spdlog::level::debug);
    QTest::newRow("unchecked") << int(Qt::Unchecked) << int(spdlog::level::warn);
  }
  void debugLoggingSwitchesTheLevelAtOnce() {
    QFETCH(int, state);
    QFETCH(int, level);
    app_testing::LogCapture log;
    // Starts at the level opposite to the expected one, so the level can only be right afterwards
    // if apply changed it.
    spdlog::default_logger()->set_level(state == Qt::Checked ? spdlog::level::warn : spdlog::level::debug);
    auto d = dialog();
    findWidget<QCheckBox>(d.get(), "f_write_log_enabled")->setCheckState(Qt::CheckState(state));
    d->apply();
    QCOMPARE(stored("write_log_enabled").toInt(), state);
    QCOMPARE(int(spdlog::default_logger()->level()), level);
  }

  void enterAppliesEscapeCancels_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("applied");
    // Qt has separate codes for Enter on the keypad and Return on the main keys, so both are
    // tested.
    QTest::newRow("Enter") << int(Qt::Key_Enter) << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << true;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << false;
  }
  void enterAppliesEscapeCancels() {
    QFETCH(int, key);
    QFETCH(bool, applied);
    auto d = dialog();
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    // The key goes to the line edit inside a spin box, where the focus of a typing user would be.
    // The field must not keep the key to itself.
    QTest::keyClick(edit(d.get(), "f_threads"), Qt::Key(key));
    QCoreApplication::processEvents();  // Return arrives as a posted Enter
    QVERIFY(!d->isVisible());
    // A fresh settings file has no such key, so its presence tells whether apply ran or the dialog
    // just closed.
    QCOMPARE(settings_->contains("dedar/max_threads"), applied);
  }

  // The numbers are spin boxes with the accepted ranges; Up steps a value.
  void spinBoxesCarryTheAcceptedRanges() {
    auto d = dialog();
    const QList<std::tuple<const char*, int, int>> ranges = {
        {"f_downshift_tries", 1, INT_MAX}, {"f_ipapi_timeout", 1, INT_MAX}, {"f_webapi_timeout", 1, INT_MAX},
        {"f_scan_timeout", 1, INT_MAX},    {"f_cache_expire", -1, INT_MAX}, {"f_threads", 1, 254},
        {"f_compact_mode_threshold", 0, INT_MAX}, {"f_pack_minimum", 2, INT_MAX}};
    // A field's minimum and maximum are the same limits that apply enforces in
    // refusedInputStoresNothing; a change to one has to be made in the other as well.
    for (const auto& [name, minimum, maximum] : ranges) {
      auto* spin = findWidget<QSpinBox>(d.get(), name);
      QCOMPARE(spin->minimum(), minimum);
      QCOMPARE(spin->maximum(), maximum);
    }
    auto* yield = findWidget<QDoubleSpinBox>(d.get(), "f_ipapi_yield");
    QCOMPARE(yield->minimum(), 0.0);
    auto* threads = findWidget<QSpinBox>(d.get(), "f_threads");
    // The box opens on the default of 52, and one step up gives 53.
    QTest::keyClick(threads, Qt::Key_Up);
    QCOMPARE(edit(d.get(), "f_threads")->text(), QString("53"));
  }

  // The fields of every group of a column line up, and OK and Cancel carry no icons
  // (no other dialog has them).
  void fieldsLineUpAndTheButtonsHaveNoIcons() {
    auto d = dialog();
    // Positions are only final once the window is shown and laid out, so this has to come before
    // any measuring.
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    for (const QStringList& column : {QStringList{"f_ipapi_timeout", "f_ipapi_yield", "f_downshift_tries",
                                                  "f_webapi_timeout", "f_scan_timeout"},
                                      QStringList{"f_cache_expire", "f_threads", "f_compact_mode_threshold",
                                                  "f_pack_minimum"}}) {
      // A field's own position is relative to its parent, and the fields of a column sit in
      // different groups. Mapping the corner to the dialog gives them a common origin.
      const auto place = [&](const QString& name) {
        QLineEdit* field = edit(d.get(), name);
        return QRect(field->mapTo(d.get(), QPoint()), field->size());
      };
      for (const QString& name : column) {
        // Each field is measured against the first of its column; the message names the one that
        // is out of line.
        QVERIFY2(place(name).left() == place(column[0]).left(), qPrintable(name));
        QCOMPARE(place(name).width(), place(column[0]).width());
      }
    }
    for (QAbstractButton* button : findWidget<QDialogButtonBox>(d.get(), "buttonBox")->buttons())
      QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
  }

  void exportSettings_data() {
    QTest::addColumn<bool>("settingsFile");
    QTest::addColumn<bool>("chooseFolder");
    QTest::newRow("copied") << true << true;
    QTest::newRow("folder box cancelled") << true << false;
    QTest::newRow("no settings file") << false << true;
  }
  void exportSettings() {
    QFETCH(bool, settingsFile);
    QFETCH(bool, chooseFolder);
    // Without this write there is no settings file to copy, which is the case of the last row.
    if (settingsFile) {
      settings_->setValue("pack_minimum", 5);
      settings_->sync();
    }
    QTemporaryDir target;
    auto d = dialog();
    // The file name carries the time to the second. The clock may tick during the export, so the
    // time is taken before and after it, and a name with either is accepted.
    const QString before = QDateTime::currentDateTime().toString("ddMMyyyy_HHmmss");
    // The second answer confirms the closing message, which appears in every row, whether the
    // export succeeded or failed.
    ModalAnswers answers({folder(chooseFolder ? target.path() : QString()), press("OK")});
    d->export_settings();
    const QString after = QDateTime::currentDateTime().toString("ddMMyyyy_HHmmss");
    QVERIFY(answers.allUsed());
    QCOMPARE(answers.seen().value(0), QString("folder|Choose a folder"));

    const QStringList copies = QDir(target.path()).entryList(QDir::Files);
    // A cancelled folder box and a missing settings file end in the same message, with nothing
    // written to the target.
    if (!settingsFile || !chooseFolder) {
      QCOMPARE(answers.seen().mid(1), QStringList({"Backup failed|Exporting settings failed"}));
      QVERIFY(copies.isEmpty());
      return;
    }
    QCOMPARE(copies.size(), 1);
    const QString name = copies.first();
    QVERIFY2(name == "tkmt_config_" + before + ".ini" || name == "tkmt_config_" + after + ".ini", qPrintable(name));
    QCOMPARE(answers.seen().mid(1), QStringList({"Backup done|" + DSettings::MSG_EXPORT + " Name: " + name}));
    // The copy must match the settings file byte for byte.
    QCOMPARE(readFile(target.filePath(name)), readFile(settingsPath()));
  }

  void deleteSettings_data() {
    // Buttons and keys share one column. Their Qt codes do not overlap, so the test below can tell
    // a button from a key by its number.
    QTest::addColumn<int>("answer");  // a button, or a key
    QTest::addColumn<bool>("deleted");
    QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("No") << int(QMessageBox::No) << false;
    QTest::newRow("Enter means No") << int(Qt::Key_Enter) << false;
    QTest::newRow("Escape means No") << int(Qt::Key_Escape) << false;
  }
  void deleteSettings() {
    QFETCH(int, answer);
    QFETCH(bool, deleted);
    settings_->set_values({{"max_threads", 10}, {"compact_mode_threshold", 7}});
    settings_->sync();
    // Read before the deletion, as the only record of what the backup must contain.
    const QByteArray before = readFile(settingsPath());
    auto d = dialog();
    d->show();
    ModalAnswers answers({answer == QMessageBox::Yes  ? press("Yes")
                          : answer == QMessageBox::No ? press("No")
                                                      : key(answer)});
    d->delete_config();
    QCOMPARE(answers.seen(), QStringList({"Confirm|Are you sure you want to delete the config file? This will reset "
                                          "any settings and presets you might have previously saved."}));
    // Confirming closes the dialog, while any refusal leaves it open with the settings as they
    // were.
    QCOMPARE(d->isVisible(), !deleted);
    const QStringList backups = QDir(appDirPath()).entryList({"tkmt_config_backup_*.ini"}, QDir::Files);
    if (!deleted) {
      QVERIFY(backups.isEmpty());
      QCOMPARE(*settings_->getConfig("max_threads"), dedar::Json(10));
      return;
    }
    QCOMPARE(backups.size(), 1);
    // The backup has to hold the content from before the reset, so it must be made before the file
    // is touched.
    QCOMPARE(readFile(QDir(appDirPath()).filePath(backups.first())), before);
    // After the reset, each known key must give its default again, including the two changed
    // above.
    for (const auto& [key, value] : KNOWN_DEFAULT_CONFIG().items()) QCOMPARE(*settings_->getConfig(key), value);
  }

  void importSettings_data() {
    QTest::addColumn<bool>("selectFolder");      // in the first box
    QTest::addColumn<QString>("folderContent");  // "": the folder box is cancelled
    QTest::addColumn<bool>("libraryFile");       // the current dedar_config.json exists
    QTest::addColumn<QString>("message");        // empty: none
    QTest::newRow("menu cancelled") << false << "" << true << "";
    QTest::newRow("no folder") << true << "" << true << "No folder selected or folder doesn't exist";
    // The folder has a settings backup, but dedar_config.json does not carry the name of a backup,
    // so the pair is incomplete and refused.
    QTest::newRow("no library backup") << true << "tkmt_config_backup_01052019_123456.ini dedar_config.json" << true
                                       << "No files found or back-up folder/files have been modified";
    QTest::newRow("no current library file")
        << true << "tkmt_config_backup_01052019_123456.ini dedar_config_backup_01052019_123456.json" << false
        << "Configuration files in user directory are non-existant";
    // The stamp in the names may be as short as "1", and an unrelated file such as notes.txt does
    // not get in the way.
    QTest::newRow("restored") << true << "notes.txt tkmt_config_backup_1.ini dedar_config_backup_1.json" << true
                              << "Back-up settings are succesfully imported & restored, exiting program";
  }
  void importSettings() {
    QFETCH(bool, selectFolder);
    QFETCH(QString, folderContent);
    QFETCH(bool, libraryFile);
    QFETCH(QString, message);
    const QString libraryPath = appDirPath("dedar_config.json");
    settings_->sync();
    // Kept for the rows that restore nothing, in which the file must end up unchanged.
    const QByteArray currentSettings = readFile(settingsPath());
    if (libraryFile) writeFile(libraryPath, R"({"max_threads": 52})");
    QTemporaryDir backups;
    // Each file contains its own name, so the content found after the import tells which backup
    // was copied where.
    for (const QString& name : folderContent.split(' ', Qt::SkipEmptyParts))
      writeFile(backups.filePath(name), "backup of " + name.toUtf8());

    auto d = dialog();
    bool exitRequested = false;
    // Stands in for leaving the program, which would end the test run; the flag records the
    // request.
    d->setExitRequest([&] { exitRequested = true; });
    // The script follows the row: a cancelled menu needs one answer, while the other rows need
    // three, for the menu, the folder box and the closing message.
    std::vector<Answer> script{press(selectFolder ? "Select folder" : "Cancel")};
    if (selectFolder) script.push_back(folder(folderContent.isEmpty() ? QString() : backups.path()));
    if (!message.isEmpty()) script.push_back(press("OK"));
    ModalAnswers answers(script);
    d->import_settings();

    QVERIFY(answers.allUsed());
    const QStringList seen = answers.seen();
    QVERIFY2(seen.value(0).startsWith("Import map selection menu|This is meant to import legacy version 1.1.7"),
             qPrintable(seen.value(0)));
    // Only the beginning and the end of the long menu text are compared.
    QVERIFY(seen.value(0).endsWith("\n\n Do not import backed-up folders with modified file names."));
    if (selectFolder) QCOMPARE(seen.value(1), QString("folder|Select back-up settings folder to restore"));
    QCOMPARE(seen.mid(2), message.isEmpty() ? QStringList() : QStringList({"Info|" + message}));

    const bool restored = message.startsWith("Back-up settings are succesfully");
    QCOMPARE(exitRequested, restored);
    // The restored backup replaces the current settings file under that file's own name; otherwise
    // the content is the same as before.
    QCOMPARE(readFile(settingsPath()), restored ? QByteArray("backup of tkmt_config_backup_1.ini") : currentSettings);
    if (libraryFile)
      QCOMPARE(readFile(libraryPath),
               restored ? QByteArray("backup of dedar_config_backup_1.json") : QByteArray(R"({"max_threads": 52})"));
  }

  void clearCache_data() {
    QTest::addColumn<bool>("withDeviceManager");
    QTest::newRow("device manager") << true;
    QTest::newRow("no device manager") << false;
  }
  void clearCache() {
    QFETCH(bool, withDeviceManager);
    writeFile(home_->filePath("devices.json"), kDeviceFile);
    // The manager is loaded in both rows. In the row without one, the dialog does not get to know
    // it, and its devices must keep their caches.
    dedar::DeviceManager manager(settings_.get());
    manager.loadFile(home_->filePath("devices.json").toStdString());
    QCOMPARE(manager.devices().size(), size_t(2));
    // Makes sure that there is something to clear; with empty caches the last check would pass
    // even if clearCache did nothing.
    for (const auto& device : manager.devices()) QVERIFY(!device->cache().empty());

    auto d = dialog(withDeviceManager ? &manager : nullptr);
    ModalAnswers answers({press("OK")});
    d->clearCache();
    QCOMPARE(answers.seen(), QStringList({withDeviceManager ? "Info|All cache cleared."
                                                            : "Info|There is no cached data to clear."}));
    for (const auto& device : manager.devices()) QCOMPARE(device->cache().empty(), withDeviceManager);
  }

  void showLogFile_data() {
    QTest::addColumn<bool>("logExists");
    QTest::newRow("log") << true;
    QTest::newRow("no log") << false;
  }
  void showLogFile() {
    QFETCH(bool, logExists);
    if (logExists) writeFile(appDirPath("output.log"), "a record\n");
    // Qt hands "file" URLs to this handler instead of the desktop, and finds the method by its
    // name, which is why recordOpenedUrl has to be a slot.
    QDesktopServices::setUrlHandler("file", this, "recordOpenedUrl");
    dialog()->showLogFile();
    // The handler is global to the process, so it is taken out before another test or class opens
    // a file.
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(openedUrls_, logExists ? QList<QUrl>({QUrl::fromLocalFile(appDirPath("output.log"))}) : QList<QUrl>());
  }

  void openUserDirectory_data() {
    QTest::addColumn<bool>("started");
    QTest::newRow("browser started") << true;
    QTest::newRow("browser failed") << false;
  }
  void openUserDirectory() {
    QFETCH(bool, started);
    auto d = dialog();
    QStringList call;
    // Takes the place of the real program start: it records the command and reports the outcome at
    // once, so no browser opens and the result is there when open_user_directory returns.
    d->setProgramRunner([&](const QString& program, const QStringList& arguments, std::function<void(bool)> ended) {
      call << program << arguments;
      ended(started);
    });
    // Only a failed start brings up a box, so the other row gets an empty script and any box would
    // show in seen().
    ModalAnswers answers(started ? std::vector<Answer>() : std::vector<Answer>{press("OK")});
    d->open_user_directory();
    QCOMPARE(call, QStringList({"xdg-open", appDirPath()}));
    QCOMPARE(answers.seen(), started ? QStringList() : QStringList({"Info|User data directory could not be opened"}));
  }

  // The journal's folder: "journal" in the data folder unless journal_dir names another;
  // made private before the browser shows it.
  void openJournalDirectory_data() {
    QTest::addColumn<QString>("configured");
    QTest::newRow("default") << QString();
    QTest::newRow("journal_dir") << "elsewhere/journal";
  }
  void openJournalDirectory() {
    QFETCH(QString, configured);
    // The configured folder lies outside the usual place but still inside the private test folder.
    const QString expected = configured.isEmpty() ? appDirPath("journal") : home_->filePath(configured);
    if (!configured.isEmpty()) settings_->setValue("journal_dir", expected);
    auto d = dialog();
    QStringList call;
    d->setProgramRunner([&](const QString& program, const QStringList& arguments, std::function<void(bool)> ended) {
      call << program << arguments;
      ended(true);
    });
    // The test does not create the folder, so the dialog must do it, with the right permissions,
    // before the browser is started.
    d->open_journal_directory();
    QCOMPARE(call, QStringList({"xdg-open", expected}));
    // The mask keeps the read, write and execute bits of owner, user, group and others. The
    // owner's and the user's add up to 0x7700, so any right for group or others makes the
    // comparison fail.
    QCOMPARE(QFile(expected).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                         QFileDevice::WriteUser | QFileDevice::ExeUser);
  }

  // Programs start without a shell, so a path with blanks and shell characters arrives whole.
  void runProgram_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("succeeded");
    QTest::newRow("ends well") << "true" << QStringList() << true;
    QTest::newRow("ends failing") << "false" << QStringList() << false;
    // A program that cannot start must still report back, with false, or a caller would wait for
    // ever.
    QTest::newRow("no such program") << "tkmt-no-such-program" << QStringList() << false;
    // "test -d" succeeds only if the whole path arrives as one argument. A shell would split it at
    // the blanks, end the command at the semicolon, and expand the rest.
    QTest::newRow("one argument") << "test" << QStringList({"-d", "{dir}/a folder; $(false) *"}) << true;
  }
  void runProgram() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, succeeded);
    QVERIFY(QDir(home_->path()).mkpath("a folder; $(false) *"));
    // The rows are built before init creates the data folder, so they carry "{dir}", which is
    // replaced here.
    arguments.replaceInStrings("{dir}", home_->path());
    // Empty until the callback runs, which keeps "not ended yet" apart from "ended with a
    // failure".
    std::optional<bool> ended;
    tkmt::runProgram(program, arguments, [&](bool ok) { ended = ok; });
    // Runs the event loop while waiting, for up to ten seconds, because the end of the program is
    // reported through it.
    QVERIFY(QTest::qWaitFor([&] { return ended.has_value(); }, 10000));
    QCOMPARE(*ended, succeeded);
  }

  void reloadOptionsResult_data() {
    QTest::addColumn<bool>("reload");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("rescan");
    QTest::addColumn<bool>("byEnter");
    QTest::newRow("only rescan") << false << false << true << false;
    QTest::newRow("reload and reset") << true << true << false << false;
    QTest::newRow("all, by Enter") << true << true << true << true;
    // Executing with nothing checked is still an answer: the result exists with all three flags
    // false, unlike after a cancel.
    QTest::newRow("none") << false << false << false << false;
  }
  // With byEnter the key goes to a check box, not to the button, so Enter has to execute from
  // anywhere in the dialog without changing the box.
  void reloadOptionsResult() {
    QFETCH(bool, reload);
    QFETCH(bool, reset);
    QFETCH(bool, rescan);
    QFETCH(bool, byEnter);
    DReloadOptions d(nullptr);
    d.show();
    findWidget<QCheckBox>(&d, "c_reload")->setChecked(reload);
    findWidget<QCheckBox>(&d, "c_reset")->setChecked(reset);
    findWidget<QCheckBox>(&d, "c_rescan")->setChecked(rescan);
    if (byEnter)
      QTest::keyClick(findWidget<QCheckBox>(&d, "c_reset"), Qt::Key_Enter);
    else
      findWidget<QPushButton>(&d, "b_execute")->click();
    QVERIFY(!d.isVisible());
    const auto result = d.getResult();
    QVERIFY(result);
    QCOMPARE(result->reload, reload);
    QCOMPARE(result->reset, reset);
    QCOMPARE(result->rescan, rescan);
  }

  void reloadOptionsCancelled_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
  }
  // Both ways out must close the dialog and leave no result, so a caller can tell a cancel from a
  // run with no options.
  void reloadOptionsCancelled() {
    QFETCH(bool, byEscape);
    DReloadOptions d(nullptr);
    d.show();
    if (byEscape)
      QTest::keyClick(&d, Qt::Key_Escape);
    else
      findWidget<QPushButton>(&d, "b_cancel")->click();
    QVERIFY(!d.isVisible());
    QVERIFY(!d.getResult());
  }
};

// The .moc include below must stay after the class, since it holds the generated code for its
// slots, by which Qt Test finds the test functions.
static app_testing::Register<SettingsDialogTest> registration;
#include "SettingsDialogTest.moc"
