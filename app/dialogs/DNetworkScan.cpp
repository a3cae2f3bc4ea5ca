#include "app/dialogs/DNetworkScan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWhatsThis>
#include <cmath>
#include <limits>

#include "app/scan/ScanTargets.h"
#include "app/scan/ScanValidators.h"
#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"
#include "app/common/FormLoader.h"
#include "app/common/TKMTHelper.h"

namespace tkmt {

namespace {

const QString MSG_INVALID_IP = "Please enter a valid IP address or subnet range";
const QString MSG_NO_WEBAPI =
    "You did not enter a valid WEBAPI username or password, do you want to continue anyway?\n"
    "Some features such as firmware updating,\nwriting settings and reading databus information will not work.";
const QString MSG_NO_IPAPI =
    "You did not enter a valid IPAPI RC4 key, do you want to continue anyway?\n"
    "Some features such as firmware updating and reading/writing of various settings will not work.";
const QString MSG_BAD_KEY = "The IPAPI RC4 key you entered is invalid. (16 characters required)";
const QString MSG_NO_PROTOCOL = "Please enter credentials for at least one protocol.";
const QString MSG_NO_ANSWER =
    "Connection error\n\nTKMT could not connect to the PDU. Check your network or PDU settings";
constexpr int DEFAULT_SCAN_TIMEOUT_S = 5;
const QString MSG_SECRET_READING = "Reading from the credential store\u2026";
const QString MSG_SECRET_UNKNOWN = "Not read: the credential store did not answer";

// No is the default: a held or doubled Enter must not agree to scanning without a protocol.
bool askToContinue(QWidget* parent, const QString& question) {
  return TKMTHelper::askYesNo(parent, "Confirm", question);
}

// An optional library setting as stored, else its default.
dedar::Json settingOrDefault(const Settings& settings, const std::string& key) {
  // The lookup with at() throws for a key that has no default, so pass only keys listed among the
  // optional defaults.
  const auto stored = settings.getConfig(key);
  return stored ? *stored : dedar::optionalDefaults().at(key);
}

}  // namespace

const QString DNetworkScan::HELP_TEXT =
    "TKMT Discover menu\n\nFor a successful login it is recommended to login on a device using both IPAPI & "
    "WEBAPI credentials. Both protocols provide full functionality in TKMT, but they can be used separately if "
    "desired.\n\nWEBAPI is the protocol that allows a connection to a device using the web protocol. These are "
    "the same credentials that are used to login in the web interface. Port 80 is default. Please look up the IP "
    "address of the device you want to access and enter user credentials. Note: depending on user permissions "
    "functions may or may not be available.\n\nIPAPI is the protocol that allows a connection to a device using "
    "the high level api. This protocol is required for updating the firmware for example. A IPAPI login requires "
    "a correct RC4 key. This key can be set or read in the web interface of the device. Make sure the API is "
    "enabled in the web interface. ";

QString get_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without a socket the guess is one loopback address rather than a network, so it has no /24
  // suffix.
  if (fd < 0) return "127.0.0.1";
  QString guess = "127.0.0.1";
  // Connecting a datagram socket sends nothing; it only makes the system pick the
  // interface that outside traffic would leave through.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // No packet is sent, so nothing has to listen on this port.
  remote.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // Both calls must succeed before local is read; otherwise the loopback guess stands.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    const quint32 address = ntohl(local.sin_addr.s_addr);
    guess = QString("%1.%2.%3.0/24").arg(address >> 24).arg((address >> 16) & 0xFF).arg((address >> 8) & 0xFF);
  }
  ::close(fd);
  return guess;
}

FactoryCredentials factoryCredentials(const Settings& settings) {
  FactoryCredentials factory;
  // A list of one reads back from the settings file as a plain text.
  const dedar::Json passwords = settingOrDefault(settings, "webapi_factory_passwords");
  // A single text is wrapped into an array so that one loop serves both forms; entries that are
  // not text are skipped.
  for (const dedar::Json& password : passwords.is_array() ? passwords : dedar::Json::array({passwords}))
    if (password.is_string()) factory.webapiPasswords << QString::fromStdString(password.get<std::string>());
  const dedar::Json key = settingOrDefault(settings, "ipapi_factory_key");
  if (key.is_string()) factory.ipapiKey = QString::fromStdString(key.get<std::string>());
  return factory;
}

DNetworkScan::DNetworkScan(Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), factory_(factoryCredentials(settings)) {
  loadForm(this, NetworkScanForm::kFile);
  form_ = NetworkScanForm(this);
  picker_ = form_.i_login_picker;
  // The picker's own parts, which the form cannot name.
  picker_->lineEdit()->setAccessibleName("Preset name");
  picker_->view()->setAccessibleName("Saved presets");
  ip_ = form_.f_ip;
  user_ = form_.f_user;
  password_ = form_.f_password;
  port_ = form_.f_http_port;
  key_ = form_.f_rc4;
  warning_ = form_.l_warning;
  progress_ = form_.i_progress;
  scanButton_ = form_.b_scan;

  presets_ = new ScanPresetModel(&settings_, this);
  connect(presets_, &ScanPresetModel::secretsAnswered, this, &DNetworkScan::fillAwaitedSecrets);
  connect(presets_, &ScanPresetModel::saved, this, [this](const QString& problem) {
    if (!problem.isEmpty()) TKMTHelper::popup(this, problem);
  });
  QVariantMap defaults = ScanPresetModel::SCAN_PRESET_DEFAULTS();
  defaults.insert("ip_input", get_local_ip());
  defaults.insert("webapi_port", QString::number(HTTP_PORT_DEFAULT));
  presets_->add_preset(ScanPresetModel::SCAN_PRESET_DEFAULT_NAME, defaults);
  presets_->load_from_settings();
  presets_->sort(0);
  picker_->setModel(presets_);
  picker_->setInsertPolicy(QComboBox::NoInsert);
  // Completing a typed name to a stored one would refill the fields with that preset's
  // values when the picker loses focus, and Save would store those instead of the edits.
  picker_->setCompleter(nullptr);
  picker_->setCurrentIndex(0);
  fillFromPreset(0);
  insertRecentSeparator();
  connect(picker_, qOverload<int>(&QComboBox::activated), this, &DNetworkScan::selectPreset);
  // Qt activates a matching entry when focus leaves the typed name or Enter is pressed
  // in it; only a choice made in the list refills the fields.
  connect(picker_->lineEdit(), &QLineEdit::textEdited, this, [this] { nameTyped_ = true; });
  connect(picker_, qOverload<int>(&QComboBox::highlighted), this, [this] { nameTyped_ = false; });
  connect(form_.btn_preset_add, &QPushButton::clicked, this, [this] { on_preset_add(); });
  connect(form_.btn_preset_remove, &QPushButton::clicked, this,
          &DNetworkScan::on_preset_remove);

  warning_->setWordWrap(true);
  warning_->hide();
  progress_->setTextVisible(true);
  progress_->hide();

  connect(form_.b_cancel, &QPushButton::clicked, this, &DNetworkScan::on_scan_cancel);
  connect(scanButton_, &QPushButton::clicked, this, &DNetworkScan::on_scan_start);
  for (QLineEdit* field : {password_, key_}) {
    connect(field, &QLineEdit::textEdited, this, &DNetworkScan::defaultCredentialsCheck);
  }
  for (QLineEdit* field : {ip_, user_, password_, port_, key_}) {
    connect(field, &QLineEdit::textEdited, this, &DNetworkScan::presetModifiedCheck);
  }

  user_->setValidator(new UsernameValidator(user_));
  key_->setValidator(new RC4Validator(key_));
  ip_->setValidator(new IPAddressValidator(ip_));
  port_->setValidator(new QIntValidator(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), port_));
}

// A scanner that exists but has not finished counts as scanning, including the moment between its
// creation and its start.
bool DNetworkScan::isScanning() const { return scan_thread_ && !scan_thread_->isFinished(); }

QVariantMap DNetworkScan::get_scan_fields() const {
  QVariantMap fields;
  const auto presetFields = form_.presetFields();
  for (const auto& [name, key] : SCAN_FIELD_MAP()) fields.insert(name, presetFields.value(name)->text());
  return fields;
}

void DNetworkScan::update_scan_fields(const QVariantMap& fields) {
  const auto presetFields = form_.presetFields();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (auto* field = presetFields.value(it.key())) field->setText(it.value().toString());
  }
}

std::optional<ScanCredentials> DNetworkScan::validate_input(const QVariantMap& fields) {
  const QString ipText = fields.value("f_ip").toString();
  try {
    resolve_ip_targets(ipText);
  } catch (const TargetParseError& error) {
    TKMTHelper::popup(this, MSG_INVALID_IP + " " + QString::fromUtf8(error.what()));
    return std::nullopt;
  }
  if (ipText.isEmpty()) {
    TKMTHelper::popup(this, MSG_INVALID_IP);
    return std::nullopt;
  }
  bool portIsNumber = false;
  const int port = fields.value("f_http_port").toString().toInt(&portIsNumber);
  if (!portIsNumber) {
    TKMTHelper::popup(this, "Invalid input");
    return std::nullopt;
  }

  ScanCredentials credentials;
  const QString user = fields.value("f_user").toString();
  const QString password = fields.value("f_password").toString();
  if (user.isEmpty() || password.isEmpty()) {
    if (!askToContinue(this, MSG_NO_WEBAPI)) return std::nullopt;
  } else {
    credentials.webapi = WebapiScanCredentials{user, password, port,
                                               static_cast<int>(settings_.getInt("webapi_https_port"))};
  }

  QString key = fields.value("f_rc4").toString();
  if (key.isEmpty()) {
    if (!askToContinue(this, MSG_NO_IPAPI)) return std::nullopt;
  } else {
    int position = 0;
    if (RC4Validator().validate(key, position) != QValidator::Acceptable) {
      TKMTHelper::popup(this, MSG_BAD_KEY);
      return std::nullopt;
    }
    credentials.ipapiKey = key;
  }

  if (credentials.protocols().empty()) {
    TKMTHelper::popup(this, MSG_NO_PROTOCOL);
    return std::nullopt;
  }
  return credentials;
}

int DNetworkScan::scanTimeoutSeconds() const {
  const auto value = settings_.getConfig("ipapi_timeout");
  if (!value || !value->is_number()) return DEFAULT_SCAN_TIMEOUT_S;
  const double seconds = value->get<double>();
  // A stored 7.0 gives 7, while 2.5 and -1 fall back to the default. The upper bound has to be
  // tested before the cast, since converting a double that does not fit an int is undefined.
  if (seconds != std::floor(seconds) || seconds < 0 || seconds > std::numeric_limits<int>::max()) {
    return DEFAULT_SCAN_TIMEOUT_S;
  }
  return static_cast<int>(seconds);
}

void DNetworkScan::setInputsEnabled(bool enabled) {
  for (QWidget* input : std::initializer_list<QWidget*>{form_.f_ip, form_.f_user, form_.f_password, form_.f_rc4,
                                                        form_.f_http_port, form_.b_scan, form_.i_login_picker,
                                                        form_.btn_preset_add, form_.btn_preset_remove}) {
    input->setEnabled(enabled);
  }
}

void DNetworkScan::on_scan_start() {
  // Also refused while validation asks its questions: the inputs are off then.
  if (isScanning() || !scanButton_->isEnabled()) return;
  // Asked while the inputs are still on; a refused save returns with the form untouched.
  if (!check_preset_state()) return;
  setInputsEnabled(false);
  const auto credentials = validate_input();
  if (!credentials) {
    // Only a failed validation turns the inputs back on. After a start they stay off, because the
    // end of the scan closes the dialog.
    setInputsEnabled(true);
    return;
  }
  // Kept in a member because on_worker_finished builds the connection record from the credentials
  // that were probed.
  credentials_ = *credentials;
  const QString ipText = ip_->text();
  // The text has just passed this parser in validate_input, and the disabled inputs keep it from
  // changing in between.
  const QStringList addresses = resolve_ip_targets(ipText);
  std::vector<ProbeTarget> targets;
  for (ScanProtocol protocol : credentials_.protocols()) {
    // Targets are grouped by protocol: 10 addresses with both protocols make 20 targets, the first
    // ten for one protocol. The progress bar counts these 20, while the warning text names the 10
    // addresses.
    for (const QString& address : addresses) targets.push_back({protocol, address});
  }
  const int connections = scanConnections(MAX_CONNECTIONS());
  const int timeout = scanTimeoutSeconds();
  spdlog::info("Scan starting on {} with {} connections with a timeout of {} s.", ipText.toStdString(), connections,
               timeout);

  progress_->setMaximum(static_cast<int>(targets.size()));
  progress_->setValue(0);
  progress_->show();
  const long long worstCase = worstCaseScanSeconds(targets.size(), connections, timeout);
  // The label that warns about factory credentials is reused for the estimate, so its text is
  // replaced from here on.
  warning_->setText("Worst case scan time is ~" + QString::number(worstCase) + " s. for " +
                    QString::number(addresses.size()) + " addresses with a timeout of " + QString::number(timeout) +
                    " s. Values can be adjusted in settings tab.");
  warning_->show();

  const std::chrono::milliseconds timeoutMs =
      timeoutOverrideMs_ ? std::chrono::milliseconds(*timeoutOverrideMs_) : std::chrono::seconds(timeout);
  scan_thread_ = std::make_unique<PDUScanner>(std::move(targets), credentials_, connections, timeoutMs);
  // Both signals are connected before the start so that none is missed, and queued so that their
  // handlers run in the dialog's event loop and not in the thread that emits them.
  connect(scan_thread_.get(), &PDUScanner::connection_done, this,
          [this](const ProbeResult&) { progress_->setValue(progress_->value() + 1); }, Qt::QueuedConnection);
  connect(scan_thread_.get(), &QThread::finished, this, &DNetworkScan::on_worker_finished, Qt::QueuedConnection);
  scan_thread_->start();
}

void DNetworkScan::on_worker_finished() {
  if (cancelled_ || !scan_thread_) return;
  dedar::ConnectionParams record;
  if (!credentials_.webapi) record.dontUse.push_back(dedar::Protocol::WEBAPI);
  if (!credentials_.ipapiKey) record.dontUse.push_back(dedar::Protocol::IPAPI);
  if (credentials_.webapi) {
    record.webapi_user = credentials_.webapi->user.toStdString();
    record.webapi_pass = credentials_.webapi->password.toStdString();
    record.webapi_port = credentials_.webapi->port;
  }
  if (credentials_.ipapiKey) record.ipapi_key = credentials_.ipapiKey->toStdString();
  for (const ProbeTarget& answer : scan_thread_->results()) scanResult_[answer.address.toStdString()] = record;
  if (scanResult_.empty()) TKMTHelper::popup(this, MSG_NO_ANSWER);
  accept();
}

void DNetworkScan::on_scan_cancel() {
  if (isScanning()) {
    // Set before the wait, so that a finished signal queued meanwhile finds it and does nothing.
    cancelled_ = true;
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_->setFormat("Stopping threads %v/%m");
    progress_->repaint();  // the wait below holds the window
    scan_thread_->cancel();
    // The thread has to be joined before the dialog can go, since destroying a QThread that is
    // still running ends the program.
    scan_thread_->wait();
  }
  // Calls the base class explicitly; the overridden reject() leads back here and would recurse
  // without end.
  QDialog::reject();
}

void DNetworkScan::reject() { on_scan_cancel(); }

void DNetworkScan::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      reject();
      break;
    case Qt::Key_Enter:
    case Qt::Key_Return:
      // The base class is not called for Enter, as QDialog would click the default button. The
      // guard in on_scan_start makes a repeated Enter harmless during a scan.
      on_scan_start();
      break;
    default:
      break;  // nothing else does anything here
  }
  event->accept();
}

bool DNetworkScan::event(QEvent* event) {
  if (event->type() == QEvent::EnterWhatsThisMode) {
    // Answered once every window has heard of the mode: it is left, then the help shown.
    // The box does not block: a scan that ends meanwhile closes the dialog, and the box with it.
    QTimer::singleShot(0, this, [this] {
      QWhatsThis::leaveWhatsThisMode();
      spdlog::info("{}", HELP_TEXT.toStdString());
      auto* box = new QMessageBox(QMessageBox::Information, "Info", HELP_TEXT, QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    });
    return true;
  }
  return QDialog::event(event);
}

// Presets.

void DNetworkScan::fillFromPreset(int row) {
  const ScanPresetItem* preset = presets_->presetAt(row);
  if (!preset) return;
  const QVariantMap values = preset->to_qt_fields();
  QVariantMap fields;
  for (const auto& [name, key] : SCAN_FIELD_MAP()) fields.insert(name, values.value(name, QString()));
  update_scan_fields(fields);
  setPresetNameItalic(false);
  nameTyped_ = false;
  secretsAwaited_ = presets_->secretsPending(preset->name()) ? preset->name() : QString();
  showSecretState(preset->secretsKnown());
}

void DNetworkScan::fillAwaitedSecrets(const QString& name) {
  if (secretsAwaited_.isEmpty() || name != secretsAwaited_) return;
  secretsAwaited_.clear();
  const ScanPresetItem* preset = presets_->presetAt(picker_->findText(name));
  const QVariantMap values = preset ? preset->to_qt_fields() : QVariantMap();
  // Only the secret fields: they were off while awaited, the others may have been edited.
  password_->setText(values.value("f_password").toString());
  key_->setText(values.value("f_rc4").toString());
  showSecretState(preset && preset->secretsKnown());
  presetModifiedCheck();
}

void DNetworkScan::showSecretState(bool known) {
  const bool awaiting = !secretsAwaited_.isEmpty();
  const QString note = awaiting ? MSG_SECRET_READING : known ? QString() : MSG_SECRET_UNKNOWN;
  for (QLineEdit* field : {password_, key_}) {
    field->setPlaceholderText(note);
    field->setEnabled(!awaiting);
  }
  // A scan or a save now would go without the secrets that are still coming.
  scanButton_->setEnabled(!awaiting);
  form_.btn_preset_add->setEnabled(!awaiting);
}

void DNetworkScan::selectPreset(int row) {
  if (nameTyped_) {
    // The activation came from a typed name, so the fields keep their edits and only the italic
    // mark is brought up to date.
    presetModifiedCheck();
    return;
  }
  fillFromPreset(row);
}

void DNetworkScan::presetModifiedCheck() {
  const ScanPresetItem* preset = presets_->presetAt(picker_->currentIndex());
  // Without a preset at the current row the comparison is against empty values, so any filled
  // field counts as modified.
  const QVariantMap stored = preset ? preset->to_qt_fields() : QVariantMap();
  const QVariantMap fields = get_scan_fields();
  bool modified = false;
  for (const auto& [name, key] : SCAN_FIELD_MAP()) {
    if (fields.value(name).toString() != stored.value(name).toString()) modified = true;
  }
  setPresetNameItalic(modified);
}

void DNetworkScan::setPresetNameItalic(bool italic) {
  QFont font = picker_->lineEdit()->font();
  // The font is more than decoration: check_preset_state reads it back to decide whether to offer
  // saving.
  font.setItalic(italic);
  picker_->lineEdit()->setFont(font);
}

void DNetworkScan::insertRecentSeparator() {
  const auto recent = static_cast<int>(presets_->recently_used().size());
  // Row 0 comes before the recent presets, hence the 1: with two of them in rows 1 and 2 the
  // separator goes to row 3.
  if (recent > 0) picker_->insertSeparator(recent + 1);
}

bool DNetworkScan::on_preset_add() {
  const QString name = picker_->currentText().trimmed();
  if (name.isEmpty() || name == ScanPresetModel::SCAN_PRESET_DEFAULT_NAME) {
    QMessageBox::information(this, "Save preset", "A preset requires a name (not Default) before it can be saved.");
    return false;
  }
  if (!secretsAwaited_.isEmpty()) return false;  // the button is off meanwhile
  const std::unique_ptr<ScanPresetItem> preset(ScanPresetItem::from_qt_fields(name, get_scan_fields()));
  QVariantMap settings = preset->to_settings();
  // A secret the store did not answer for and the operator left empty stays unknown: the
  // store keeps what it holds instead of losing it.
  const ScanPresetItem* before = presets_->presetAt(picker_->findText(name));
  const QVariantMap known = before ? before->record() : QVariantMap();
  for (const auto& [field, key] : {std::pair{password_, "webapi_password"}, std::pair{key_, "ipapi_rc4_key"}}) {
    if (before && !known.contains(key) && field->text().isEmpty()) settings.remove(key);
  }
  presets_->add_preset(name, settings, true);
  insertRecentSeparator();
  picker_->setCurrentIndex(1);
  fillFromPreset(1);
  presets_->save_to_settings();  // a problem is shown when the store answers
  setPresetNameItalic(false);
  return true;
}

void DNetworkScan::on_preset_remove() {
  const int row = picker_->currentIndex();
  const ScanPresetItem* selected = presets_->presetAt(row);
  if (picker_->currentText().trimmed() == ScanPresetModel::SCAN_PRESET_DEFAULT_NAME || !selected ||
      selected->name() == ScanPresetModel::SCAN_PRESET_DEFAULT_NAME) {
    QMessageBox::warning(this, "", "The default preset cannot be removed.");
    return;
  }
  presets_->remove_preset(row);
  try {
    presets_->save_to_json_file(appDirPath(REMEMBER_FILE_NAME));
  } catch (const std::exception& error) {
    spdlog::error("{}", error.what());
  }
  presets_->save_to_settings();
  const int shown = presets_->presetAt(picker_->currentIndex()) ? picker_->currentIndex() : 0;
  picker_->setCurrentIndex(shown);
  fillFromPreset(shown);
  insertRecentSeparator();
}

bool DNetworkScan::check_preset_state() {
  if (!picker_->lineEdit()->font().italic()) return true;
  const auto answer = QMessageBox::question(this, "Save", "The preset is modified; would you like to save it?",
                                            QMessageBox::Yes | QMessageBox::No);
  // Declining to save does not stop the scan, which goes on with the edited fields.
  if (answer != QMessageBox::Yes) return true;
  return on_preset_add();
}

void DNetworkScan::defaultCredentialsCheck() {
  // One match is enough: a factory password or the factory key. The check runs on each edit of
  // either field, so the warning goes away once neither matches.
  const bool factoryDefault =
      factory_.webapiPasswords.contains(password_->text()) || key_->text() == factory_.ipapiKey;
  warning_->setVisible(factoryDefault);
}

}  // namespace tkmt
