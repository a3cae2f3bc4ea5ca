#pragma once
// The scan dialog: where the devices are (addresses, networks, ranges) and how to log in
// to them, or a saved preset of both. Its scan only finds out which addresses answer;
// the main window identifies the devices behind them.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "app/forms/NetworkScanForm.h"
#include "app/scan/PDUScanner.h"
#include "dedar/ConnectionParams.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tkmt {

class Settings;
class ScanPresetModel;

// The local /24 network guessed from the interface that would carry outside traffic
// ("192.168.5.0/24"), or "127.0.0.1" when there is none.
QString get_local_ip();

// The credentials devices are delivered with, which the dialog warns about: the
// optional settings "webapi_factory_passwords" (a list) and "ipapi_factory_key", whose
// defaults are the factory values.
struct FactoryCredentials {
  QStringList webapiPasswords;
  QString ipapiKey;
};
FactoryCredentials factoryCredentials(const Settings& settings);

// Made for one use; the caller owns it (usually on the stack), runs it with exec() and
// reads scan_result() afterwards. Closing it stops a running scan and joins its thread.
class DNetworkScan : public QDialog {
  Q_OBJECT

 public:
  static constexpr int HTTP_PORT_DEFAULT = 80;
  static const QString HELP_TEXT;

  DNetworkScan(Settings& settings, QWidget* parent);

  // Every address that answered, each with the one record of the scan's credentials;
  // empty unless a scan ended with an answer.
  const dedar::TargetMap& scan_result() const { return scanResult_; }

  // The credentials of the fields (keyed by widget object name), or none after telling
  // the operator what is wrong or after the operator chose not to go on.
  std::optional<ScanCredentials> validate_input(const QVariantMap& fields);
  std::optional<ScanCredentials> validate_input() { return validate_input(get_scan_fields()); }

  QVariantMap get_scan_fields() const;
  void update_scan_fields(const QVariantMap& fields);

  void on_scan_start();
  // Stops a running scan, waits for its thread, and closes the dialog.
  void on_scan_cancel();
  bool on_preset_add();
  void on_preset_remove();
  // False when the operator wanted a modified preset saved and saving failed.
  bool check_preset_state();
  void defaultCredentialsCheck();

  bool isScanning() const;
  ScanPresetModel& presets() const { return *presets_; }
  // Tests: the scan's time-out in milliseconds instead of the setting's seconds.
  void setTimeoutOverride(std::optional<int> milliseconds) { timeoutOverrideMs_ = milliseconds; }

 public slots:
  void reject() override;  // Escape, Cancel and closing the window all end here

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void on_worker_finished();
  void selectPreset(int row);
  void fillFromPreset(int row);
  // The credential store answered for a preset whose secrets the fields await.
  void fillAwaitedSecrets(const QString& name);
  void showSecretState(bool known);
  void presetModifiedCheck();
  void setPresetNameItalic(bool italic);
  void insertRecentSeparator();
  void setInputsEnabled(bool enabled);
  int scanTimeoutSeconds() const;

  Settings& settings_;
  ScanPresetModel* presets_;
  FactoryCredentials factory_;
  std::unique_ptr<PDUScanner> scan_thread_;
  ScanCredentials credentials_;
  dedar::TargetMap scanResult_;
  bool cancelled_ = false;
  std::optional<int> timeoutOverrideMs_;
  // A name was typed into the picker since the fields were last filled: the picker
  // then names where Save stores the fields, and must not refill them.
  bool nameTyped_ = false;
  // The preset whose secrets the credential store has yet to give the fields, or empty.
  QString secretsAwaited_;

  NetworkScanForm form_;
  QComboBox* picker_;
  QLineEdit* ip_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* port_;
  QLineEdit* key_;
  QLabel* warning_;
  QProgressBar* progress_;
  QPushButton* scanButton_;
};

}  // namespace tkmt
