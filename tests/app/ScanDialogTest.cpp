// The scan dialog: validation and its messages, presets, the default-credentials
// warning, and scans against the simulator on loopback addresses. Modal boxes are
// answered as they open.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWhatsThis>
#include <QtTest>

#include "app/dialogs/DNetworkScan.h"
#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"
#include "app/common/FormLoader.h"
#include "tests/app/AppTest.h"
#include "tests/app/SecretStoreTesting.h"
#include "tests/support/SimFleet.h"

using namespace tkmt;
using app_testing::ModalAnswers;
using app_testing::press;

namespace {

const QString kKey = QString::fromStdString(testing_support::kTestKey);
// These constants hold the start of a box text and are meant for seenStartWith(); kNoAnswer below
// is the complete text and is compared as a whole.
const QString kInvalidIp = "Info|Please enter a valid IP address or subnet range";
const QString kNoWebapi = "Confirm|You did not enter a valid WEBAPI username or password";
const QString kNoIpapi = "Confirm|You did not enter a valid IPAPI RC4 key";
const QString kNoAnswer =
    "Info|Connection error\n\nTKMT could not connect to the PDU. Check your network or PDU settings";

// A complete set of inputs that passes validation. An override replaces the value of the same key,
// so fields({{"f_rc4", ""}}) is a valid form that lacks only the key, and the test sees the effect
// of that one change.
QVariantMap fields(const QVariantMap& overrides = {}) {
  QVariantMap texts = {{"f_ip", "127.0.0.1"}, {"f_user", "admin"}, {"f_password", "admin-pw"},
                       {"f_http_port", "80"}, {"f_rc4", kKey}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) texts.insert(it.key(), it.value());
  return texts;
}

QStringList protocolNames(const std::optional<ScanCredentials>& credentials) {
  // Turns a refusal into a word, so that one column of the data table can express both outcomes.
  // An accepted form gives its protocol names in the order of protocols().
  if (!credentials) return {"refused"};
  QStringList names;
  for (ScanProtocol protocol : credentials->protocols()) names << toString(protocol);
  return names;
}

// Each seen box starts with the expected text (questions are long; their start says which).
bool seenStartWith(const QStringList& seen, const QStringList& expected) {
  // The counts must match as well, so a box too many fails just like a missing one.
  if (seen.size() != expected.size()) return false;
  for (int i = 0; i < seen.size(); ++i)
    if (!seen[i].startsWith(expected[i])) return false;
  return true;
}

}  // namespace

class ScanDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<app_testing::DataHome> home_;
  // Opened on a file path taken after home_ was set up and released before it, both in cleanup()
  // and by the order of declaration.
  std::unique_ptr<Settings> settings_;

  std::unique_ptr<DNetworkScan> dialog() {
    // The dialog is shown at once because later checks use isVisible(), which is false for a child
    // of a hidden window whatever its own state.
    auto scan = std::make_unique<DNetworkScan>(*settings_, nullptr);
    scan->show();
    return scan;
  }
  static QLineEdit* edit(const QWidget* dialog, const QString& name) { return findWidget<QLineEdit>(dialog, name); }
  static QComboBox* picker(const QWidget* dialog) { return findWidget<QComboBox>(dialog, "i_login_picker"); }
  // An italic name in the picker is the sign that the fields differ from the selected preset.
  static bool italic(const QWidget* dialog) { return picker(dialog)->lineEdit()->font().italic(); }

  // Starts a scan and waits until the dialog has closed.
  static void scanToTheEnd(DNetworkScan& scan) {
    // This call returns while the scan is still running; the wait below keeps the event loop going
    // so that results arrive and the dialog can close itself. A failed check in this helper
    // returns only to the caller, with the test already marked as failed.
    scan.on_scan_start();
    QTRY_VERIFY_WITH_TIMEOUT(!scan.isVisible(), 20000);
    QVERIFY(!scan.isScanning());
  }

  // A preset "Lab" saved with the standard fields, then a fresh dialog, active.
  std::unique_ptr<DNetworkScan> activeDialogAfterSavingLab() {
    {
      // The first dialog is destroyed before the second is made, so the second can know "Lab" only
      // from what was stored. A null result means that the setup failed, and callers check for it.
      auto scan = dialog();
      scan->update_scan_fields(fields());
      picker(scan.get())->setEditText("Lab");
      if (!scan->on_preset_add()) return nullptr;
    }
    auto scan = dialog();
    // Focus changes reach the fields only in an active window, and the tests that use this helper
    // depend on what happens when the name field loses focus or takes Enter.
    scan->activateWindow();
    if (!QTest::qWaitForWindowActive(scan.get())) return nullptr;
    return scan;
  }

 private slots:
  void init() {
    // The data home comes first, so that the path asked for on the next line is resolved with it
    // in place.
    home_ = std::make_unique<app_testing::DataHome>();
    settings_ = std::make_unique<Settings>(appDirPath(CONFIG_FILE_NAME), std::make_shared<MemorySecretStore>());
  }
  void cleanup() {
    settings_.reset();
    home_.reset();
  }

  // For each row: the fields changed from the valid form, the buttons pressed in order, the start
  // of each box expected in that order, and the protocols left at the end. "refused" means that
  // validation returned nothing.
  void validationSaysWhatIsWrong_data() {
    QTest::addColumn<QVariantMap>("overrides");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QStringList>("protocols");
    const QStringList none;
    QTest::newRow("complete") << QVariantMap{} << none << none << QStringList{"WEBAPI", "IPAPI"};
    QTest::newRow("network with host bits") << QVariantMap{{"f_ip", "10.0.0.5/24"}} << QStringList{"OK"}
                                            << QStringList{kInvalidIp + " "} << QStringList{"refused"};
    // A /64 leaves 64 bits for hosts, 2^64 addresses, far too many to scan one by one.
    QTest::newRow("too many addresses") << QVariantMap{{"f_ip", "fd00::/64"}} << QStringList{"OK"}
                                        << QStringList{kInvalidIp + " "} << QStringList{"refused"};
    QTest::newRow("empty addresses") << QVariantMap{{"f_ip", ""}} << QStringList{"OK"} << QStringList{kInvalidIp}
                                     << QStringList{"refused"};
    // Unlike an empty field, a list with nothing between its commas passes without a box. The scan
    // of such a list is covered by noAnswerEndsWithTheConnectionError().
    QTest::newRow("commas and blanks only") << QVariantMap{{"f_ip", " , ,"}} << none << none
                                            << QStringList{"WEBAPI", "IPAPI"};
    QTest::newRow("port not a number") << QVariantMap{{"f_http_port", ""}} << QStringList{"OK"}
                                       << QStringList{"Info|Invalid input"} << QStringList{"refused"};
    // "No" refuses the whole form, whereas "Yes" in the next rows goes on with the protocol that
    // is left. Either half of the WEBAPI login missing leads to the same question.
    QTest::newRow("no password, stop") << QVariantMap{{"f_password", ""}} << QStringList{"No"}
                                       << QStringList{kNoWebapi} << QStringList{"refused"};
    QTest::newRow("no user, go on") << QVariantMap{{"f_user", ""}} << QStringList{"Yes"} << QStringList{kNoWebapi}
                                    << QStringList{"IPAPI"};
    QTest::newRow("no key, go on") << QVariantMap{{"f_rc4", ""}} << QStringList{"Yes"} << QStringList{kNoIpapi}
                                   << QStringList{"WEBAPI"};
    // One character short of the required 16. A key that is present but has the wrong length is an
    // error with no choice to go on, unlike an empty one.
    QTest::newRow("key of 15 characters")
        << QVariantMap{{"f_rc4", kKey.left(15)}} << QStringList{"OK"}
        << QStringList{"Info|The IPAPI RC4 key you entered is invalid. (16 characters required)"}
        << QStringList{"refused"};
    // Both questions are answered with "Yes", which drops both protocols. Only then does the third
    // box appear, because nothing is left to scan with.
    QTest::newRow("neither protocol") << QVariantMap{{"f_password", ""}, {"f_rc4", ""}}
                                      << QStringList{"Yes", "Yes", "OK"}
                                      << QStringList{kNoWebapi, kNoIpapi,
                                                     "Info|Please enter credentials for at least one protocol."}
                                      << QStringList{"refused"};
  }
  void validationSaysWhatIsWrong() {
    QFETCH(QVariantMap, overrides);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, seen);
    QFETCH(QStringList, protocols);
    auto scan = dialog();
    std::vector<app_testing::Answer> presses;
    for (const QString& answer : answers) presses.push_back(press(answer));
    // Must exist before validate_input(), which opens the boxes and waits for them inside the
    // call.
    ModalAnswers boxes(presses);
    const auto credentials = scan->validate_input(fields(overrides));
    QVERIFY2(seenStartWith(boxes.seen(), seen), qPrintable(boxes.seen().join("\n")));
    QCOMPARE(protocolNames(credentials), protocols);
  }

  void enterOnAQuestionMeansNo() {
    auto scan = dialog();
    // Presses Enter without choosing a button, so the default button decides. It has to be the one
    // that stops.
    ModalAnswers boxes({app_testing::key(Qt::Key_Enter)});
    QVERIFY(!scan->validate_input(fields({{"f_password", ""}})));
    QVERIFY(seenStartWith(boxes.seen(), {kNoWebapi}));
  }

  void fieldsRefuseGarbage() {
    auto scan = dialog();
    // A valid address sits among characters that no field takes. The fields must not pick it out:
    // one bad character refuses the whole insertion.
    const QString pasted = QString::fromUtf8("\xE2\x82\xAC 10.0.0.1\n\xF0\x9F\x92\xA3\t\x01");
    // Contains no digit, so the port field has to stay empty. The 300 letters at the end test the
    // length limit of the user and key fields.
    const QString typed = QString(";DROP TABLE '\"%$ ") + QString(300, 'x');
    for (const char* name : {"f_ip", "f_user", "f_http_port", "f_rc4"}) {
      QLineEdit* field = edit(scan.get(), name);
      field->clear();
      field->insert(pasted);  // what a paste does: refused as a whole
      QCOMPARE(field->text(), QString());
      QTest::keyClicks(field, typed);  // typed: each field keeps what its validator allows
    }
    QVERIFY(QRegularExpression("^[0-9a-fA-F .,:/*]*$").match(edit(scan.get(), "f_ip")->text()).hasMatch());
    QCOMPARE(edit(scan.get(), "f_http_port")->text(), QString());
    // Blanks are refused and the rest is cut off at 16 characters; at least one character must
    // remain, which shows that typing is filtered key by key and not refused as a whole.
    QVERIFY(QRegularExpression("^[!-~]{1,16}$").match(edit(scan.get(), "f_user")->text()).hasMatch());
    QVERIFY(QRegularExpression("^[!-~]{1,16}$").match(edit(scan.get(), "f_rc4")->text()).hasMatch());
    edit(scan.get(), "f_ip")->clear();
    // Typed key by key, so the validator must also accept each unfinished state on the way, such
    // as "10.0." or "fe80:", and not only complete addresses.
    QTest::keyClicks(edit(scan.get(), "f_ip"), "10.0.0.1, fe80::1/64, 10.1.*");
    QCOMPARE(edit(scan.get(), "f_ip")->text(), QString("10.0.0.1, fe80::1/64, 10.1.*"));
  }

  void scanFindsEveryAnsweringAddressOnce() {
    // .1 answers both protocols, .2 only IPAPI, .3 nothing: named twice, in a list and a range.
    const uint16_t webPort = testing_support::freeLoopbackPort();
    sim::FleetSpec fleet;
    auto web = testing_support::webRingSpec(1, "127.0.23.1");
    web.webapi_port = webPort;
    auto plain = testing_support::ringSpec(1, "127.0.23.2");
    // The form has a field for the web port but none for IPAPI, so the simulated rings listen on
    // the scanner's own constant.
    for (auto* ring : {&web, &plain}) ring->ipapi_port = PDUScanner::IPAPI_PORT;
    fleet.interfaces = {web, plain};
    sim::Simulator simulator(fleet);
    simulator.start();

    app_testing::LogCapture log;
    auto scan = dialog();
    // The list, the range and the single address overlap. Together they come to .1, .2 and .3,
    // each probed once per protocol, which gives the 3 x 2 = 6 steps checked on the progress bar.
    scan->update_scan_fields(fields({{"f_ip", "127.0.23.1, 127.0.23.0/30, 127.0.23.3"}, {"f_http_port", QString::number(webPort)}}));
    ModalAnswers boxes;
    scanToTheEnd(*scan);
    QCOMPARE(boxes.seen(), QStringList());

    dedar::ConnectionParams expected;
    expected.webapi_user = "admin";
    expected.webapi_pass = "admin-pw";
    expected.webapi_port = webPort;
    expected.ipapi_key = testing_support::kTestKey;
    std::vector<std::string> addresses;
    for (const auto& [address, params] : scan->scan_result()) {
      addresses.push_back(address);
      QVERIFY(params == expected);
    }
    // Sorted so that the check does not depend on the order in which the results are kept.
    std::sort(addresses.begin(), addresses.end());
    QCOMPARE(addresses, (std::vector<std::string>{"127.0.23.1", "127.0.23.2"}));

    auto* progress = findWidget<QProgressBar>(scan.get(), "i_progress");
    QCOMPARE(progress->maximum(), 6);  // three addresses, two protocols
    QCOMPARE(progress->value(), 6);
    // The estimated seconds may vary, so the pattern fixes only the address count, the time-out
    // and the wording.
    QVERIFY2(QRegularExpression(R"(^Worst case scan time is ~\d+ s\. for 3 addresses with a timeout of 5 s\. )"
                                R"(Values can be adjusted in settings tab\.$)")
                 .match(findWidget<QLabel>(scan.get(), "l_warning")->text())
                 .hasMatch(),
             qPrintable(findWidget<QLabel>(scan.get(), "l_warning")->text()));
    // The log repeats the addresses as they were typed, while the password and the key must not
    // appear in it.
    QVERIFY(log.text().find("Scan starting on 127.0.23.1, 127.0.23.0/30, 127.0.23.3 with ") != std::string::npos);
    QVERIFY(log.text().find("admin-pw") == std::string::npos);
    QVERIFY(log.text().find(testing_support::kTestKey) == std::string::npos);
  }

  void protocolsLeftOutAreNamedNotToUse() {
    sim::FleetSpec fleet;
    auto plain = testing_support::ringSpec(1, "127.0.23.2");
    plain.ipapi_port = PDUScanner::IPAPI_PORT;
    fleet.interfaces = {plain};
    sim::Simulator simulator(fleet);
    simulator.start();

    auto scan = dialog();
    scan->update_scan_fields(fields({{"f_ip", "127.0.23.2"}, {"f_password", ""}}));
    ModalAnswers boxes({press("Yes")});
    scanToTheEnd(*scan);
    QCOMPARE(scan->scan_result().size(), size_t(1));
    const auto& params = scan->scan_result().begin()->second;
    QCOMPARE(params.dontUse, std::vector<dedar::Protocol>{dedar::Protocol::WEBAPI});
    QCOMPARE(params.webapi_user, std::string());
    QCOMPARE(params.ipapi_key, testing_support::kTestKey);
  }

  // A scan that probes addresses in vain and one that has no address to probe must end the same
  // way: one message, a closed dialog and an empty result.
  void noAnswerEndsWithTheConnectionError_data() {
    QTest::addColumn<QString>("ip");
    QTest::newRow("nothing listens") << "127.0.24.1, 127.0.24.8/31";
    QTest::newRow("no address at all") << " , ,";
  }
  void noAnswerEndsWithTheConnectionError() {
    QFETCH(QString, ip);
    auto scan = dialog();
    scan->update_scan_fields(fields({{"f_ip", ip}}));
    ModalAnswers boxes({press("OK")});
    scanToTheEnd(*scan);
    QCOMPARE(boxes.seen(), QStringList{kNoAnswer});
    QVERIFY(scan->scan_result().empty());
  }

  void cancelEndsTheScanAndEnterDoesNotStartAnother() {
    // A web server that takes connections and never answers holds the probe until the
    // time-out, a minute here.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress("127.0.0.1")));
    // Declared after the server, so the accepted sockets are deleted first. Otherwise the server
    // would delete them as its children and the pointers here would delete them again.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    connect(&silent, &QTcpServer::newConnection, [&] {
      while (silent.hasPendingConnections()) held.emplace_back(silent.nextPendingConnection());
    });
    auto scan = dialog();
    scan->setTimeoutOverride(60000);
    // The empty key leaves only WEBAPI, so the silent server is the single thing probed and the
    // scan cannot end early through IPAPI.
    scan->update_scan_fields(fields({{"f_http_port", QString::number(silent.serverPort())}, {"f_rc4", ""}}));
    ModalAnswers boxes({press("Yes")});
    scan->on_scan_start();
    // Waits until a connection is really held; only then is a probe known to be under way when the
    // keys are pressed.
    QTRY_VERIFY(!held.empty());
    QVERIFY(scan->isScanning());

    // Enter normally starts a scan. During one it must neither start another nor end the current
    // one.
    QTest::keyClick(scan.get(), Qt::Key_Enter);
    QVERIFY(scan->isScanning());
    QElapsedTimer stopping;
    stopping.start();
    QTest::keyClick(scan.get(), Qt::Key_Escape);
    // Checked right after the key press with no wait in between: cancelling has to join the scan
    // before it returns.
    QVERIFY(!scan->isScanning());
    // Far below the time-out of 60 s, so passing shows that the probe was interrupted and did not
    // just run out.
    QVERIFY(stopping.elapsed() < 10000);
    QVERIFY(!scan->isVisible());
    QVERIFY(scan->scan_result().empty());
    QCOMPARE(findWidget<QProgressBar>(scan.get(), "i_progress")->format(), QString("Stopping threads %v/%m"));
    QCOMPARE(boxes.seen().size(), 1);  // the WEBAPI-only question, nothing after the cancel
  }

  void closingDuringAScanJoinsIt() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress("127.0.0.1")));
    auto scan = dialog();
    scan->setTimeoutOverride(60000);
    scan->update_scan_fields(fields({{"f_http_port", QString::number(silent.serverPort())}, {"f_rc4", ""}}));
    ModalAnswers boxes({press("Yes")});
    scan->on_scan_start();
    // Nobody accepts the connection here, so it stays pending in the server, which is enough to
    // hold the probe. The server is declared before the dialog and is still listening when the
    // dialog is destroyed.
    QTRY_VERIFY(silent.hasPendingConnections());
    scan.reset();  // the scanner thread must end with the dialog
  }

  void defaultPresetCanBeNeitherSavedNorRemoved() {
    auto scan = dialog();
    QCOMPARE(picker(scan.get())->currentText(), QString("Default"));
    QCOMPARE(edit(scan.get(), "f_http_port")->text(), QString("80"));
    QCOMPARE(edit(scan.get(), "f_ip")->text(), get_local_ip());
    // One answer for each refusal: the first for saving under the reserved name, the second for
    // removing it.
    ModalAnswers boxes({press("OK"), press("OK")});
    QVERIFY(!scan->on_preset_add());
    scan->on_preset_remove();
    QCOMPARE(boxes.seen(), (QStringList{"Save preset|A preset requires a name (not Default) before it can be saved.",
                                        "|The default preset cannot be removed."}));
    // The picker still holds the default entry alone, without a separator, so neither attempt
    // changed the list.
    QCOMPARE(picker(scan.get())->count(), 1);
  }

  void savedPresetComesBackAndCanBeRemoved() {
    {
      auto scan = dialog();
      scan->update_scan_fields(fields({{"f_ip", "127.0.23.0/29"}}));
      // The blanks around the name are dropped: "  Lab " is saved and shown as "Lab".
      picker(scan.get())->setEditText("  Lab ");
      QVERIFY(scan->on_preset_add());
      QCOMPARE(picker(scan.get())->currentIndex(), 1);
      QCOMPARE(picker(scan.get())->currentText(), QString("Lab"));
      QCOMPARE(picker(scan.get())->count(), 3);  // Default, Lab, the separator before the rest
      // Row 2 is the separator and has no preset behind it. Code that walks the rows has to expect
      // a null there.
      QVERIFY(!scan->presets().presetAt(2));
    }
    // A new dialog has to find the preset in what was stored, since the one that saved it is gone.
    auto scan = dialog();
    QCOMPARE(picker(scan.get())->count(), 3);
    QCOMPARE(picker(scan.get())->itemText(1), QString("Lab"));
    picker(scan.get())->setCurrentIndex(1);
    // QComboBox emits activated() only for a choice by the user, not for setCurrentIndex(), so the
    // test emits it to have the fields filled.
    emit picker(scan.get())->activated(1);
    // Each field comes back, including the password and the key, and the preset does not count as
    // modified right after loading.
    QCOMPARE(scan->get_scan_fields(), fields({{"f_ip", "127.0.23.0/29"}}));
    QVERIFY(!italic(scan.get()));

    // Removes the selected preset and returns to the default, as the port of 80 shows. The
    // separator goes with the last saved preset, so the count drops from 3 to 1.
    scan->on_preset_remove();
    QCOMPARE(picker(scan.get())->count(), 1);
    QCOMPARE(scan->get_scan_fields().value("f_http_port").toString(), QString("80"));
    const QByteArray copy = app_testing::readFile(appDirPath(REMEMBER_FILE_NAME));
    // The preset must be gone from both places: the remembered copy is an empty JSON object and
    // the array in the settings has no entries.
    QCOMPARE(copy, QByteArray("{}"));
    QCOMPARE(settings_->readArray(SECTION_SCAN_PRESETS).size(), 0);
  }

  // While the credential store has not answered for the picked preset, its secret fields
  // and what needs them wait; its answer fills them. A store that never answers leaves
  // them empty and says so, and a save it could not take is reported when that is known.
  void presetSecretsArriveWhenTheStoreAnswers() {
    auto late = std::make_shared<app_testing::LateStore>();
    settings_ = std::make_unique<Settings>(appDirPath(CONFIG_FILE_NAME), late);
    {
      auto scan = dialog();
      scan->update_scan_fields(fields());
      picker(scan.get())->setEditText("Lab");
      QVERIFY(scan->on_preset_add());
      late->answerAll();
    }
    auto scan = dialog();
    picker(scan.get())->setCurrentIndex(1);
    emit picker(scan.get())->activated(1);
    QCOMPARE(edit(scan.get(), "f_user")->text(), QString("admin"));
    for (const QString& name : QStringList{"f_password", "f_rc4"}) {
      QVERIFY(!edit(scan.get(), name)->isEnabled());
      QCOMPARE(edit(scan.get(), name)->text(), QString());
      QVERIFY(edit(scan.get(), name)->placeholderText().startsWith("Reading from the credential store"));
    }
    QVERIFY(!findWidget<QPushButton>(scan.get(), "b_scan")->isEnabled());
    QVERIFY(!findWidget<QPushButton>(scan.get(), "btn_preset_add")->isEnabled());
    scan->on_scan_start();
    QVERIFY(!scan->isScanning());
    edit(scan.get(), "f_user")->setText("operator");  // not a secret: kept when they come

    late->answerAll();
    QCOMPARE(scan->get_scan_fields(), fields({{"f_user", "operator"}}));
    QVERIFY(edit(scan.get(), "f_password")->isEnabled());
    QCOMPARE(edit(scan.get(), "f_rc4")->placeholderText(), QString());
    QVERIFY(findWidget<QPushButton>(scan.get(), "b_scan")->isEnabled());

    scan.reset();
    auto quiet = std::make_shared<app_testing::LateStore>(20);
    quiet->answers = false;
    quiet->entries = late->entries;
    settings_ = std::make_unique<Settings>(appDirPath(CONFIG_FILE_NAME), quiet);
    auto silent = dialog();
    picker(silent.get())->setCurrentIndex(1);
    emit picker(silent.get())->activated(1);
    QVERIFY(!edit(silent.get(), "f_password")->isEnabled());
    QTRY_VERIFY(edit(silent.get(), "f_password")->isEnabled());
    QCOMPARE(edit(silent.get(), "f_password")->text(), QString());
    QCOMPARE(edit(silent.get(), "f_rc4")->placeholderText(),
             QString("Not read: the credential store did not answer"));
    QVERIFY(findWidget<QPushButton>(silent.get(), "b_scan")->isEnabled());

    ModalAnswers boxes({press("OK")});
    // The password was never read and is left empty: the store keeps it.
    silent->update_scan_fields(fields({{"f_password", ""}, {"f_rc4", "fedcba9876543210"}}));
    quiet->requests.clear();
    QVERIFY(silent->on_preset_add());
    QVERIFY(boxes.seen().isEmpty());
    QTRY_COMPARE(boxes.seen().size(), 1);
    QVERIFY(boxes.seen().at(0).startsWith("Info|The system's credential store is not available"));
    QCOMPARE(quiet->requests.size(), 1);
    QVERIFY2(quiet->requests.front().startsWith("write ") && quiet->requests.front().contains("ipapi_rc4_key"),
             qPrintable(quiet->requests.join(", ")));
  }

  void aNewNameThatBeginsAnOldOneSavesTheEdits() {
    auto scan = activeDialogAfterSavingLab();
    QVERIFY(scan);
    QLineEdit* name = picker(scan.get())->lineEdit();
    name->setFocus();
    name->selectAll();
    // "La" is the beginning of "Lab", which is just what a combo box would complete on its own.
    QTest::keyClicks(name, "La");
    QLineEdit* user = edit(scan.get(), "f_user");
    user->setFocus();  // leaving the name must not complete it to "Lab" and refill the fields
    QTest::keyClicks(user, "other");
    // A real click, not a direct call of the slot, so that focus moves as it does for a user.
    QTest::mouseClick(findWidget<QPushButton>(scan.get(), "btn_preset_add"), Qt::LeftButton);

    QCOMPARE(scan->get_scan_fields().value("f_user").toString(), QString("other"));
    // Both presets are looked up afterwards: "La" must have the edited user, and "Lab" must keep
    // its old one, so the save did not land on the wrong entry.
    QMap<QString, QString> users;
    for (int row = 0; row < scan->presets().rowCount(); ++row)
      if (const ScanPresetItem* preset = scan->presets().presetAt(row))
        users[preset->name()] = preset->record().value("webapi_user").toString();
    QCOMPARE(users.value("La"), QString("other"));
    QCOMPARE(users.value("Lab"), QString("admin"));
  }

  void aTypedExistingNameKeepsTheEditedFields_data() {
    QTest::addColumn<bool>("save");  // Save clicked, or Enter pressed in the name
    QTest::newRow("saved under the typed name") << true;
    QTest::newRow("Enter in the typed name") << false;
  }

  // Qt activates the matching preset when the name loses focus or takes Enter; the
  // fields typed must stay, and Save must store them under that name.
  void aTypedExistingNameKeepsTheEditedFields() {
    QFETCH(bool, save);
    auto scan = activeDialogAfterSavingLab();
    QVERIFY(scan);
    // The field is edited before the name is typed, so the matching name arrives when there is
    // already something to lose.
    QLineEdit* user = edit(scan.get(), "f_user");
    user->setFocus();
    user->selectAll();
    QTest::keyClicks(user, "other");
    QLineEdit* name = picker(scan.get())->lineEdit();
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "Lab");
    if (save) {
      QTest::mouseClick(findWidget<QPushButton>(scan.get(), "btn_preset_add"), Qt::LeftButton);
    } else {
      // Enter starts the scan (of loopback), which first asks to save the modified preset.
      scan->setTimeoutOverride(100);
      // "No" declines to save, and "OK" answers the box that follows once the scan has begun.
      ModalAnswers boxes({press("No"), press("OK")});
      QTest::keyClick(name, Qt::Key_Return);
      // Ends whatever the Enter key started before the fields are compared.
      scan->reject();
    }
    QCOMPARE(scan->get_scan_fields().value("f_user").toString(), QString("other"));
    // In the Enter case saving was declined, so only the other row has a stored value to check.
    if (!save) return;
    QString stored;
    for (int row = 0; row < scan->presets().rowCount(); ++row)
      if (const ScanPresetItem* preset = scan->presets().presetAt(row); preset && preset->name() == "Lab")
        stored = preset->record().value("webapi_user").toString();
    QCOMPARE(stored, QString("other"));
  }

  void editedFieldsMarkThePresetModified() {
    auto scan = dialog();
    QLineEdit* user = edit(scan.get(), "f_user");
    QTest::keyClick(user, Qt::Key_A);
    QVERIFY(italic(scan.get()));
    // Taking the letter out again clears the mark. What counts is whether the fields differ from
    // the preset, not whether a key was pressed.
    QTest::keyClick(user, Qt::Key_Backspace);
    QVERIFY(!italic(scan.get()));

    // A scan of a modified preset first asks to save it; "No" scans anyway.
    scan->update_scan_fields(fields({{"f_ip", "127.0.24.1"}}));
    QTest::keyClick(user, Qt::Key_B);
    // The first answer goes to the question about saving, the second to the connection error,
    // since nothing listens on 127.0.24.1.
    ModalAnswers boxes({press("No"), press("OK")});
    scanToTheEnd(*scan);
    QCOMPARE(boxes.seen(), (QStringList{"Save|The preset is modified; would you like to save it?", kNoAnswer}));
  }

  void factoryCredentialsRaiseTheWarning_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("warned");
    QTest::newRow("factory password") << "f_password" << "admin" << true;
    QTest::newRow("own password") << "f_password" << "s3cret-Pw" << false;
    QTest::newRow("factory key") << "f_rc4" << "0000000000000000" << true;
    QTest::newRow("own key") << "f_rc4" << kKey << false;
    // Uses the same text as the first row, but in the user field: the warning depends on the field
    // and not on the word alone.
    QTest::newRow("user is not checked") << "f_user" << "admin" << false;
  }
  void factoryCredentialsRaiseTheWarning() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, warned);
    auto scan = dialog();
    QLineEdit* input = edit(scan.get(), field);
    input->clear();
    // Typed key by key, so the final state must be right whatever the unfinished text triggered
    // before.
    QTest::keyClicks(input, text);
    QCOMPARE(findWidget<QLabel>(scan.get(), "l_warning")->isVisible(), warned);
  }

  // The values that raise the warning are read from the settings, so a site can replace them. A
  // list is used for the passwords and a single string for the key.
  void factoryCredentialsAreSettings() {
    settings_->setValue("webapi_factory_passwords", QStringList{"delivered"});
    settings_->setValue("ipapi_factory_key", "abcdefghijklmnop");
    const FactoryCredentials factory = factoryCredentials(*settings_);
    QCOMPARE(factory.webapiPasswords, QStringList{"delivered"});
    QCOMPARE(factory.ipapiKey, QString("abcdefghijklmnop"));
  }

  void whatsThisShowsTheHelp() {
    auto scan = dialog();
    QVERIFY(QTest::qWaitForWindowExposed(scan.get()));
    ModalAnswers boxes({press("OK")});
    QWhatsThis::enterWhatsThisMode();
    // The help box may open only after the event loop has run, so the comparison is repeated until
    // it holds. The mode must then be over, or the next click would ask for help again.
    QTRY_COMPARE(boxes.seen(), QStringList{"Info|" + DNetworkScan::HELP_TEXT});
    QVERIFY(!QWhatsThis::inWhatsThisMode());
  }
};

static app_testing::Register<ScanDialogTest> registration;

#include "ScanDialogTest.moc"
