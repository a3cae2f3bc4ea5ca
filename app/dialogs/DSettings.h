#pragma once
// The settings dialog: the library's time-outs, retries, threads and cache lifetime, the
// topology graph's compact-mode thresholds, debug logging and display scaling, plus the
// maintenance actions on the cache, the log, the settings file and the data folder.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

#include "app/forms/SettingsForm.h"

class QAbstractSpinBox;
class QCheckBox;
class QLineEdit;
class QSlider;

namespace dedar {
class DeviceManager;
}

namespace tkmt {

class Settings;

// Starts a program without a shell; ended is called once it has ended (with events
// flowing meanwhile), false when it could not be started or did not end successfully.
void runProgram(const QString& program, const QStringList& arguments, std::function<void(bool succeeded)> ended);

// Made for one use; the caller owns it (usually on the stack) and runs it with exec().
class DSettings : public QDialog {
 public:
  using ProgramRunner =
      std::function<void(const QString& program, const QStringList& arguments, std::function<void(bool)> ended)>;
  using ExitRequest = std::function<void()>;

  static const QString MSG_EXPORT;

  // Without a device manager there is no cache to clear.
  DSettings(Settings& settings, dedar::DeviceManager* deviceManager, QWidget* parent);

  void apply();
  void cancel();
  void clearCache();
  void showLogFile();
  void delete_config();
  void open_user_directory();
  // The change journal's folder (journal_dir, or "journal" in the data folder).
  void open_journal_directory();
  void export_settings();
  void import_settings();

  // How the file browser is started; runProgram unless a test replaces it.
  void setProgramRunner(ProgramRunner runner) { runProgram_ = std::move(runner); }
  // How the application is ended after an import; quitting the event loop unless a test
  // replaces it.
  void setExitRequest(ExitRequest request) { requestExit_ = std::move(request); }

 private:
  void showSettings();
  void alignColumns();
  void setAcceptedRanges();
  QLineEdit* field(const QAbstractSpinBox* box) const;
  // What a file browser's end does: the message when it did not open.
  std::function<void(bool)> openedOrSay(const QString& message);

  Settings& settings_;
  dedar::DeviceManager* deviceManager_;
  const QString settingsPath_;
  const QString dedarConfigPath_;
  SettingsForm form_;
  QCheckBox* writeLog_;
  QCheckBox* autoScaling_;
  QSlider* scaling_;
  ProgramRunner runProgram_ = runProgram;
  ExitRequest requestExit_;
};

}  // namespace tkmt
