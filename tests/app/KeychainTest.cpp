// Against the desktop's real Secret Service. CI provides one (see
// scripts/with-desktop-session) and sets TKMT_REQUIRE_SECRET_SERVICE, so a missing
// service fails there instead of skipping.
#include <QUuid>
#include <QtTest>

#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "tests/app/AppTest.h"

using namespace tkmt;

// Writes, reads and removes secrets through KeychainSecretStore under a service name that ends in
// a new UUID, so entries of other runs are not in the way. initTestCase probes with one write and
// ends the run when that does not succeed, so the later tests can rely on a working store. One of
// them uses the store directly, the other through Settings and ScanPresetModel.
class KeychainTest : public QObject {
  Q_OBJECT

  QString service_ = "TKMT-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);

 private slots:
  void initTestCase() {
    KeychainSecretStore store(service_);
    if (store.write("probe", "x") != SecretStore::Status::Ok) {
      if (qEnvironmentVariableIsSet("TKMT_REQUIRE_SECRET_SERVICE")) QFAIL("no Secret Service reachable");
      QSKIP("no Secret Service reachable");
    }
    store.remove("probe");
  }

  void storeRoundTrip() {
    KeychainSecretStore store(service_);
    QCOMPARE(store.read("missing").status, SecretStore::Status::NotFound);
    // The accented letter makes the round trip cover text outside ASCII.
    QCOMPARE(store.write("entry", "s\u00e9cret"), SecretStore::Status::Ok);
    QCOMPARE(store.read("entry").secret, QString("s\u00e9cret"));
    QCOMPARE(store.remove("entry"), SecretStore::Status::Ok);
    QCOMPARE(store.read("entry").status, SecretStore::Status::NotFound);
    // Removing an entry that is already gone is Ok too, not NotFound.
    QCOMPARE(store.remove("entry"), SecretStore::Status::Ok);
  }

  void presetSecretsSurviveAReopen() {
    QTemporaryDir dir;
    const QString file = dir.filePath(CONFIG_FILE_NAME);
    auto store = std::make_shared<KeychainSecretStore>(service_);
    {
      // The inner scope destroys this Settings and its model, so the second pair has only the file
      // and the keychain to load from.
      Settings settings(file, store);
      ScanPresetModel model(&settings);
      model.add_preset("Lab", {{"ip_input", "127.0.0.1"}, {"webapi_password", "lab-pw"}, {"ipapi_rc4_key", "lab-key"}});
      QCOMPARE(model.save_to_settings(), QString());
      settings.sync();
    }
    // Both secrets start with "lab-"; the preset's own name "Lab" does not match.
    QVERIFY(!app_testing::readFile(file).contains("lab-"));
    Settings settings(file, store);
    ScanPresetModel model(&settings);
    model.load_from_settings();
    QCOMPARE(model.presetAt(0)->record().value("webapi_password").toString(), QString("lab-pw"));
    QCOMPARE(model.presetAt(0)->record().value("ipapi_rc4_key").toString(), QString("lab-key"));
    model.remove_preset(0);
    model.save_to_settings();
    QCOMPARE(store->read("scan-presets/Lab/webapi_password").status, SecretStore::Status::NotFound);
  }
};

static app_testing::Register<KeychainTest> registration;
#include "KeychainTest.moc"
