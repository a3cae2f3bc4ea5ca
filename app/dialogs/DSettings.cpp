/*
 * Fills a settings form from the stored configuration, writes it back on OK, and runs separate
 * maintenance actions from their own buttons. Construction loads the form, sets the accepted
 * ranges and only then puts in the stored values. One table, kWholeFields, ties the whole-number
 * fields to their keys and bounds, and the range setup, the fill and apply all walk it. apply
 * converts, then checks, then stores, so refused input leaves the settings untouched and the
 * dialog open. The maintenance buttons act at once, without waiting for OK. Outside Windows the
 * file browser is started through the replaceable runProgram_, whose outcome arrives later in a
 * callback.
 */
#include "app/dialogs/DSettings.h"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QIcon>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <optional>

#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"
#include "app/common/FormLoader.h"
#include "app/common/TKMTHelper.h"
#include "dedar/journal/JournaledWrite.h"
#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/LogLevel.h"

namespace tkmt {

const QString DSettings::MSG_EXPORT =
    "New file format is a single file. To restore settings replace the tkmt_config.ini with the backup.";

namespace {

const QString MSG_NOT_INTEGERS =
    "Invalid input, make sure all entered values are valid integers.\n\n"
    "Hovering over a setting's label shows what values are accepted.\n";
const QString MSG_OUT_OF_RANGE = "Invalid input.\n\nHovering over a setting's label shows what values are accepted.\n";
const QString MSG_IMPORT =
    "This is meant to import legacy version 1.1.7 settings into the application. The new file format is a single "
    "file that can simply be replaced by copying.\n\nAfter the import process the application will exit and "
    "requires a manual restart.\n\nPlease select the folder with the backed-up settings you would like to "
    "restore.\n\n Do not import backed-up folders with modified file names.";

// The whole-number fields with the bounds checked on apply (their validators, but for
// the threads, accept any integer).
struct WholeField {
  // A pointer to member, so the table can exist before any form does; form_.*whole.widget finds
  // the spin box of one particular dialog.
  QSpinBox* SettingsForm::*widget;
  const char* key;
  int minimum;
  int maximum;
};
// The key serves both as the name in the settings and as the key in apply's map of entered values.
// A new row also needs its key in kStoreOrder, or apply checks the field without storing it.
const WholeField kWholeFields[] = {
    {&SettingsForm::f_downshift_tries, "downshift_tries", 1, INT_MAX},
    {&SettingsForm::f_ipapi_timeout, "ipapi_timeout", 1, INT_MAX},
    {&SettingsForm::f_webapi_timeout, "webapi_timeout", 1, INT_MAX},
    {&SettingsForm::f_scan_timeout, "scan_timeout", 1, INT_MAX},
    {&SettingsForm::f_cache_expire, "cache_expire", -1, INT_MAX},
    {&SettingsForm::f_threads, "max_threads", 1, 254},
    {&SettingsForm::f_compact_mode_threshold, "compact_mode_threshold", 0, INT_MAX},
    {&SettingsForm::f_pack_minimum, "pack_minimum", 2, INT_MAX},
};

// The order in which apply stores the settings.
const char* const kStoreOrder[] = {
    "compact_mode_threshold", "pack_minimum", "write_log_enabled", "screen_scale_factor",
    "qt_scale_factor",        "downshift_tries", "ipapi_timeout",   "ipapi_yield",
    "webapi_timeout",         "scan_timeout",    "cache_expire",    "max_threads",
};

// A string comes back bare, while dump() would put quotes around it; other values use their JSON
// text, so 15 gives "15". A missing or null value gives an empty text, which apply refuses until a
// number is typed.
QString textOf(const std::optional<dedar::Json>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return QString::fromStdString(value->get<std::string>());
  return QString::fromStdString(value->dump());
}

// A stored whole number, or the key's default when the stored text is none.
int wholeOr(const std::optional<dedar::Json>& value, const char* key) {
  // Only a JSON integer that fits an int is taken. A stored 3000000000, a fraction or a number
  // kept as a string falls through to the default, and at() throws for a key that has no default.
  if (value && value->is_number_integer()) {
    const auto number = value->get<int64_t>();
    if (number >= INT_MIN && number <= INT_MAX) return static_cast<int>(number);
  }
  return KNOWN_DEFAULT_CONFIG().at(key).get<int>();
}

// Mirrors Qt's own numbering (0, 1, 2), which apply stores through int(checkState()), so the three
// states survive a save and reload. Any other number, such as 5 or -1, shows as checked and is
// stored as 2 by the next apply.
Qt::CheckState checkStateOf(int stored) {
  if (stored == 0) return Qt::Unchecked;
  if (stored == 1) return Qt::PartiallyChecked;
  return Qt::Checked;
}

// Returns an empty string when the user cancels, which callers must test before using the path.
QString chooseFolder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QDir::homePath(), QFileDialog::ShowDirsOnly);
}

}  // namespace

void runProgram(const QString& program, const QStringList& arguments, std::function<void(bool)> ended) {
  // Not waited for in place: a file browser that stays in the foreground until closed
  // must not hold the window.
  auto* process = new QProcess;
  // Shared because two handlers hold the callback, and just one of them gets to call it: a program
  // that fails to start never emits finished, and one that started does not report FailedToStart.
  auto report = std::make_shared<std::function<void(bool)>>(std::move(ended));
  // Covers a crash too: it arrives here with CrashExit and is reported as false, as is a non-zero
  // exit code. The process has no parent, so it has to delete itself, and deleteLater is needed
  // because its own signal is still being delivered.
  QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process, [process, report](int code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (*report) (*report)(status == QProcess::NormalExit && code == 0);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
    // Other errors are passed over here. A crash, for one, is followed by finished, and answering
    // both would call the callback twice.
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    if (*report) (*report)(false);
  });
  // Started only after both connections are made, since a failure to start can be signalled from
  // within start() itself.
  process->start(program, arguments);
}

DSettings::DSettings(Settings& settings, dedar::DeviceManager* deviceManager, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      deviceManager_(deviceManager),
      settingsPath_(appDirPath(CONFIG_FILE_NAME)),
      dedarConfigPath_(appDirPath(dedar::DEDAR::DEDAR_CONFIG_FILE_NAME)),
      requestExit_([] { QCoreApplication::exit(0); }) {
  loadForm(this, SettingsForm::kFile);
  form_ = SettingsForm(this);
  writeLog_ = form_.f_write_log_enabled;
  autoScaling_ = form_.aut_display_scaling;
  scaling_ = form_.display_scaling;
  // Connected before showSettings runs, so that moving the slider to its stored position also
  // updates the number beside it.
  auto* scalingValue = form_.l_display_scaling_value;
  connect(scaling_, &QSlider::valueChanged, scalingValue,
          [scalingValue](int position) { scalingValue->setText(QString::number(position)); });

  // The ranges must be set before the values. Changing a spin box's range moves a value outside it
  // to the nearest bound and rewrites the text, which would overwrite what showSettings had put
  // there.
  setAcceptedRanges();
  showSettings();

  alignColumns();
  auto* buttons = form_.buttonBox;
  // The style would give OK and Cancel icons that no other dialog has.
  for (QAbstractButton* button : buttons->buttons()) button->setIcon(QIcon());
  // OK leads to apply and not straight to accept(), because apply calls accept() itself once
  // everything is stored; after a refused value the dialog stays open for correction.
  connect(buttons, &QDialogButtonBox::accepted, this, &DSettings::apply);
  connect(buttons, &QDialogButtonBox::rejected, this, &DSettings::cancel);
  const std::pair<QPushButton*, void (DSettings::*)()> actions[] = {
      {form_.b_clear_cache, &DSettings::clearCache}, {form_.b_showlog, &DSettings::showLogFile},
      {form_.b_delete_config, &DSettings::delete_config}, {form_.b_userdir, &DSettings::open_user_directory},
      {form_.b_journal, &DSettings::open_journal_directory},
      {form_.b_export, &DSettings::export_settings}, {form_.b_import, &DSettings::import_settings},
  };
  for (const auto& action : actions) {
    // Copied into the lambda by value, as the actions array is gone when the constructor returns.
    const auto slot = action.second;
    connect(action.first, &QPushButton::clicked, this, [this, slot] { (this->*slot)(); });
  }
}

void DSettings::alignColumns() {
  // Each group lays out its own labels: give the labels of one column one width, and
  // every field one width, so the fields of all groups of a column line up.
  for (QLayout* layout : {form_.left_column, form_.right_column}) {
    // Collects the groups of one column first, because the label width has to be known over all of
    // them before any is set. Spacers and widgets without a form layout are skipped.
    QList<QFormLayout*> forms;
    for (int n = 0; n < layout->count(); ++n) {
      QWidget* group = layout->itemAt(n)->widget();
      if (auto* form = group ? qobject_cast<QFormLayout*>(group->layout()) : nullptr) forms << form;
    }
    // The widest label of the column decides: with size hints of 80 and 120 in two groups, the
    // labels of both get at least 120.
    int labelWidth = 0;
    for (QFormLayout* form : forms)
      for (int row = 0; row < form->rowCount(); ++row)
        if (QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole))
          labelWidth = std::max(labelWidth, label->sizeHint().width());
    for (QFormLayout* form : forms) {
      form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
      for (int row = 0; row < form->rowCount(); ++row) {
        if (QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole))
          if (label->widget()) label->widget()->setMinimumWidth(labelWidth);
        // Fields get the width of ten zeros in the dialog's font plus 12 pixels, so they follow
        // the font size. The growth policy set above keeps the layout from stretching them.
        if (QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole))
          if (field->widget()) field->widget()->setFixedWidth(fontMetrics().horizontalAdvance("0000000000") + 12);
      }
    }
  }
}

// The child is searched for because QAbstractSpinBox keeps its lineEdit() accessor protected.
QLineEdit* DSettings::field(const QAbstractSpinBox* box) const {
  // The spin box's own text: apply reads what is shown, as it was typed.
  return box->findChild<QLineEdit*>();
}

void DSettings::showSettings() {
  // Sets the text and not the value: setValue() would clamp a stored 500 threads to 254, whereas
  // this puts 500 in the field as stored, and it can also leave a field empty when nothing is
  // stored.
  for (const WholeField& whole : kWholeFields) field(form_.*whole.widget)->setText(textOf(settings_.getConfig(whole.key)));
  field(form_.f_ipapi_yield)->setText(textOf(settings_.getConfig("ipapi_yield")));
  // A stored 1 shows partially checked, which also lets the box cycle through all three states.
  writeLog_->setCheckState(checkStateOf(wholeOr(settings_.getConfig("write_log_enabled"), "write_log_enabled")));
  autoScaling_->setCheckState(checkStateOf(wholeOr(settings_.getConfig("screen_scale_factor"), "screen_scale_factor")));
  scaling_->setValue(wholeOr(settings_.getConfig("qt_scale_factor"), "qt_scale_factor"));
}

void DSettings::setAcceptedRanges() {
  // Spin boxes with the accepted ranges: the arrow keys step, and a number outside the
  // range cannot be typed. Apply checks the bounds again, for a stored value outside.
  for (const WholeField& whole : kWholeFields) (form_.*whole.widget)->setRange(whole.minimum, whole.maximum);
  auto* yield = form_.f_ipapi_yield;
  yield->setLocale(QLocale::c());  // the settings file keeps a decimal point
  yield->setDecimals(3);
  yield->setRange(0, 60);
  yield->setSingleStep(0.1);
}

// The first loop converts every field and the second checks bounds, so a field that is no number
// is reported before one that is out of range. With "abc" in one field and 300 threads in another,
// the user sees the integer message first; once that is corrected, 300 exceeds 254 and the range
// message follows.
void DSettings::apply() {
  try {
    // Every field converts before any bound is checked.
    QVariantMap entered;
    for (const WholeField& whole : kWholeFields) {
      bool ok = false;
      // toInt also fails on an empty text and on a number too large for an int, so both end in the
      // integer message.
      const int value = field(form_.*whole.widget)->text().toInt(&ok);
      if (!ok) return TKMTHelper::popup(this, MSG_NOT_INTEGERS);
      entered.insert(whole.key, value);
    }
    bool ok = false;
    const double yield = field(form_.f_ipapi_yield)->text().toDouble(&ok);
    if (!ok) return TKMTHelper::popup(this, MSG_NOT_INTEGERS);

    for (const WholeField& whole : kWholeFields) {
      const int value = entered.value(whole.key).toInt();
      if (value < whole.minimum || value > whole.maximum) return TKMTHelper::popup(this, MSG_OUT_OF_RANGE);
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative numbers.
    if (!(yield >= 0)) return TKMTHelper::popup(this, MSG_OUT_OF_RANGE);
    entered.insert("ipapi_yield", yield);
    entered.insert("write_log_enabled", int(writeLog_->checkState()));
    entered.insert("screen_scale_factor", int(autoScaling_->checkState()));
    entered.insert("qt_scale_factor", scaling_->value());

    SettingsValues values;
    // Every name in kStoreOrder must have been entered above: the eight whole numbers, the yield,
    // the two check boxes and the slider. A missing one would be passed on as an invalid QVariant
    // without any error.
    for (const char* key : kStoreOrder) values.append({key, entered.value(key)});
    settings_.set_values(values);
    settings_.sync();

    // "--debug" keeps the debug level whatever the setting says.
    const bool debug =
        writeLog_->checkState() != Qt::Unchecked || QCoreApplication::arguments().contains("--debug");
    // Takes effect on the running program's default logger at once, with no restart. A partially
    // checked box counts as debug too.
    spdlog::default_logger()->set_level(debug ? dedar::debugLogLevel() : spdlog::level::warn);
    // Comes last, so an exception while storing leaves the dialog open with the entries still in
    // it.
    accept();
  } catch (const std::exception& failure) {
    spdlog::error("Could not apply the settings: {}", failure.what());
    TKMTHelper::popup(this, MSG_NOT_INTEGERS);
  }
}

void DSettings::cancel() { reject(); }

// Acts on the devices the manager holds now. The manager may be null, in which case the user is
// told there is nothing to clear.
void DSettings::clearCache() {
  if (!deviceManager_) return TKMTHelper::popup(this, "There is no cached data to clear.");
  for (const auto& device : deviceManager_->devices()) device->clearAllCache();
  TKMTHelper::popup(this, "All cache cleared.");
}

// Does nothing when no output.log exists in the data folder.
void DSettings::showLogFile() {
  const QString log = appDirPath("output.log");
  if (QFileInfo::exists(log)) QDesktopServices::openUrl(QUrl::fromLocalFile(log));
}

// No is the default button, so pressing Enter does not delete anything. Closing afterwards
// bypasses apply, so the old values still in the fields are not written back.
void DSettings::delete_config() {
  const auto answer = QMessageBox::question(this, "Confirm",
                                            "Are you sure you want to delete the config file? This will reset any "
                                            "settings and presets you might have previously saved.",
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  settings_.clear_config(true);
  close();
}

// On Windows the result of opening is known immediately; elsewhere the call returns at once and
// the message, if any, comes from openedOrSay's callback.
void DSettings::open_user_directory() {
  const QString directory = appDirPath();
#if defined(Q_OS_WIN)
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(directory)))
    TKMTHelper::popup(this, "User data directory could not be opened");
#elif defined(Q_OS_MACOS)
  runProgram_("open", {directory}, openedOrSay("User data directory could not be opened"));
#else
  runProgram_("xdg-open", {directory}, openedOrSay("User data directory could not be opened"));
#endif
}

std::function<void(bool)> DSettings::openedOrSay(const QString& message) {
  // The browser may end long after this dialog is destroyed. The QPointer is null by then, and the
  // message is dropped instead of reaching a dead window.
  return [dialog = QPointer<DSettings>(this), message](bool opened) {
    if (!opened && dialog) TKMTHelper::popup(dialog, message);
  };
}

// When the folder cannot be prepared, the error's own text is shown and no file browser is
// started.
void DSettings::open_journal_directory() {
  const std::string directory = dedar::journalDirectory(settings_);
  try {
    // Made private before anything is journaled, so the browser has a folder to show.
    dedar::prepareJournalDirectory(directory);
  } catch (const dedar::JournalError& error) {
    TKMTHelper::popup(this, QString::fromStdString(error.what()));
    return;
  }
#if defined(Q_OS_WIN)
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(directory))))
    TKMTHelper::popup(this, "Journal folder could not be opened");
#elif defined(Q_OS_MACOS)
  runProgram_("open", {QString::fromStdString(directory)}, openedOrSay("Journal folder could not be opened"));
#else
  runProgram_("xdg-open", {QString::fromStdString(directory)}, openedOrSay("Journal folder could not be opened"));
#endif
}

// Copies the settings file as it is on disk, so edits not yet applied are not in the backup.
// QFile::copy never overwrites; the time in the name, down to the second, keeps successive backups
// apart.
void DSettings::export_settings() {
  const QString folder = chooseFolder(this, "Choose a folder");
  const QString copyName = "tkmt_config_" + QDateTime::currentDateTime().toString("ddMMyyyy_HHmmss") + ".ini";
  // The tests run left to right and stop at the first failure, so a cancelled folder choice, which
  // is empty, never reaches the copy.
  const bool copied = !folder.isEmpty() && QFileInfo(folder).isDir() && QFileInfo::exists(settingsPath_) &&
                      QFile::copy(settingsPath_, QDir(folder).filePath(copyName));
  if (copied)
    QMessageBox::information(this, "Backup done", MSG_EXPORT + " Name: " + copyName);
  else
    QMessageBox::information(this, "Backup failed", "Exporting settings failed");
}

void DSettings::import_settings() {
  QMessageBox menu(QMessageBox::Information, "Import map selection menu", MSG_IMPORT, QMessageBox::NoButton, this);
  QPushButton* cancel = menu.addButton("Cancel", QMessageBox::RejectRole);
  QPushButton* select = menu.addButton("Select folder", QMessageBox::AcceptRole);
  menu.setEscapeButton(cancel);
  menu.setDefaultButton(select);
  menu.exec();
  // Escape and closing the box count as the cancel button, so only an explicit choice of the
  // folder button goes on.
  if (menu.clickedButton() != select) return;

  const QString folder = chooseFolder(this, "Select back-up settings folder to restore");
  if (folder.isEmpty() || !QFileInfo(folder).isDir())
    return TKMTHelper::popup(this, "No folder selected or folder doesn't exist");

  // The last match in the order the file system lists the folder.
  QString dedarBackup;
  QString tkmtBackup;
  // Both parts of a name must occur somewhere in it, so text between or around them is allowed.
  // Hidden files are listed too, and one file of each kind is required below.
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
    if (name.contains("dedar_config_backup") && name.contains(".json")) dedarBackup = name;
    if (name.contains("tkmt_config_backup") && name.contains(".ini")) tkmtBackup = name;
  }
  if (dedarBackup.isEmpty() || tkmtBackup.isEmpty())
    return TKMTHelper::popup(this, "No files found or back-up folder/files have been modified");
  if (!QFileInfo::exists(settingsPath_) || !QFileInfo::exists(dedarConfigPath_))
    return TKMTHelper::popup(this, "Configuration files in user directory are non-existant");

  try {
    // If this throws, the function returns before the exit request, and both the dialog and the
    // application stay open.
    import_version_0_files(settingsPath_, dedarConfigPath_, folder, dedarBackup, tkmtBackup);
  } catch (const std::exception& failure) {
    return TKMTHelper::popup(this, QString("Importing the back-up settings failed: %1").arg(failure.what()));
  }
  TKMTHelper::popup(this, "Back-up settings are succesfully imported & restored, exiting program");
  close();
  // The restored files are read, and migrated, at the next start.
  requestExit_();
}

}  // namespace tkmt
