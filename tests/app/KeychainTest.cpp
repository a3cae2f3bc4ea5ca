// Against the desktop's real Secret Service. CI provides one (see
// scripts/with-desktop-session) and sets TKMT_REQUIRE_SECRET_SERVICE, so a missing
// service fails there instead of skipping.
#include <QUuid>
#include <QtTest>

#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "tests/app/AppTest.h"
#include "tests/app/SecretStoreTesting.h"

using namespace tkmt;
using app_testing::readNow;
using app_testing::removeNow;
using app_testing::saveNow;
using app_testing::writeNow;

// Runs KeychainSecretStore against a live service: single requests, requests asked together, and a
// preset's passwords saved and loaded through Settings and ScanPresetModel. initTestCase() probes
// with one write, and the tests run only if that write succeeds. The stores share a service name
// with a fresh UUID in it, so entries of different runs do not meet.
class KeychainTest : public QObject {
  Q_OBJECT

  QString service_ = "TKMT-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);

 private slots:
  void initTestCase() {
    KeychainSecretStore store(service_);
    if (writeNow(store, "probe", "x") != SecretStore::Status::Ok) {
      if (qEnvironmentVariableIsSet("TKMT_REQUIRE_SECRET_SERVICE")) QFAIL("no Secret Service reachable");
      QSKIP("no Secret Service reachable");
    }
    removeNow(store, "probe");
  }

  void storeRoundTrip() {
    KeychainSecretStore store(service_);
    QCOMPARE(readNow(store, "missing").status, SecretStore::Status::NotFound);
    QCOMPARE(writeNow(store, "entry", "s\u00e9cret"), SecretStore::Status::Ok);
    QCOMPARE(readNow(store, "entry").secret, QString("s\u00e9cret"));
    QCOMPARE(removeNow(store, "entry"), SecretStore::Status::Ok);
    QCOMPARE(readNow(store, "entry").status, SecretStore::Status::NotFound);
    // Removing an entry that is already gone still answers Ok, so a caller need not read it first.
    QCOMPARE(removeNow(store, "entry"), SecretStore::Status::Ok);
  }

  // Requests asked together are answered in the order asked, a read after a write
  // seeing what it wrote.
  void requestsAreAnsweredInOrder() {
    KeychainSecretStore store(service_);
    QObject asker;
    QStringList answers;
    store.write("ordered", "first", &asker, [&](SecretStore::Status status) {
      answers << (status == SecretStore::Status::Ok ? "written" : "failed");
    });
    store.read("ordered", &asker, [&](const SecretStore::ReadResult& result) { answers << result.secret; });
    store.remove("ordered", &asker, [&](SecretStore::Status) { answers << "removed"; });
    // Checked before the event loop runs again, so the requests must still be pending.
    // QTRY_COMPARE then runs the loop until the answers are in.
    QVERIFY(!store.idle());
    QTRY_COMPARE(answers, QStringList({"written", "first", "removed"}));
    QVERIFY(store.idle());
  }

  void presetSecretsSurviveAReopen() {
    QTemporaryDir dir;
    const QString file = dir.filePath(CONFIG_FILE_NAME);
    auto store = std::make_shared<KeychainSecretStore>(service_);
    {
      // The inner scope destroys the first model and settings. The second pair can then get the
      // preset only from the file and the store, which outlives both.
      Settings settings(file, store);
      ScanPresetModel model(&settings);
      model.add_preset("Lab", {{"ip_input", "127.0.0.1"}, {"webapi_password", "lab-pw"}, {"ipapi_rc4_key", "lab-key"}});
      QCOMPARE(saveNow(model), QString());
      settings.sync();
    }
    // Both secrets start with "lab-", so one search covers them. The preset's name "Lab" does not
    // match, as the search is case-sensitive.
    QVERIFY(!app_testing::readFile(file).contains("lab-"));
    Settings settings(file, store);
    ScanPresetModel model(&settings);
    // The spy is attached before the load, so an early answer is counted too.
    QSignalSpy answered(&model, &ScanPresetModel::secretsAnswered);
    model.load_from_settings();
    QTRY_COMPARE(answered.size(), 1);
    QCOMPARE(model.presetAt(0)->record().value("webapi_password").toString(), QString("lab-pw"));
    QCOMPARE(model.presetAt(0)->record().value("ipapi_rc4_key").toString(), QString("lab-key"));
    model.remove_preset(0);
    QCOMPARE(saveNow(model), QString());
    QCOMPARE(readNow(*store, "scan-presets/Lab/webapi_password").status, SecretStore::Status::NotFound);
  }
};

static app_testing::Register<KeychainTest> registration;
#include "KeychainTest.moc"
