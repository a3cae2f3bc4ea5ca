/*
 * Checks how a list of network scan presets is ordered, edited, saved and loaded again, while
 * passwords and keys go to a credential store instead of the settings file. Every test starts with
 * an empty temporary directory and a new in-memory store; tests of saving open a Settings on both
 * and put a model on top. What one model saved is mostly read back through a second one, so the
 * compared values come from the file and the store. A recording store shows which writes and
 * removals were asked for, and a store that holds its requests makes the time between asking and
 * answering testable.
 */
#include <QtTest>

#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "tests/app/AppTest.h"
#include "tests/app/SecretStoreTesting.h"

using namespace tkmt;
using app_testing::LateStore;
using app_testing::readFile;
using app_testing::saveNow;
using app_testing::writeFile;

namespace {

// The password and key entries are in the map even when the caller leaves them out, with an empty
// value. That differs from a record whose secrets are unknown, which has no such entries at all.
QVariantMap preset(const QString& ip, const QString& password = {}, const QString& key = {}) {
  return {{"ip_input", ip}, {"webapi_user", "admin"}, {"webapi_password", password},
          {"webapi_port", "80"}, {"ipapi_rc4_key", key}};
}

// Reads the item text, so it also works for a row that is no preset, such as a separator. The
// order is the one the view would show.
QStringList rowNames(const QStandardItemModel& model) {
  QStringList names;
  for (int row = 0; row < model.rowCount(); ++row) names << model.item(row)->text();
  return names;
}

// Needs a preset in every row, since the pointer is used unchecked. 0 stands for a preset that is
// not among the recent ones; a higher number is more recent.
QList<int> priorities(const ScanPresetModel& model) {
  QList<int> result;
  for (int row = 0; row < model.rowCount(); ++row) result << model.presetAt(row)->priority();
  return result;
}

// Records every change made to the store.
class RecordingStore : public MemorySecretStore {
 public:
  // Writes and removals in the order they were asked for. Reads are left out, so loading a model
  // adds nothing and an empty list proves that the store's entries were left alone.
  QStringList changes;

 protected:
  // The entry is made before the base class acts on the request, so it records what was asked and
  // not whether it succeeded.
  void begin(const Request& request, ReadAnswer finished) override {
    if (request.kind == Kind::Write) changes << "write " + request.key;
    if (request.kind == Kind::Remove) changes << "remove " + request.key;
    MemorySecretStore::begin(request, std::move(finished));
  }
};

}  // namespace

// Qt Test runs the private slots one after the other. They share just the two members that init()
// replaces, so a test can be added, moved or run alone.
class ScanPresetsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  // Shared with each Settings a test opens, so the entries and the recorded changes outlive that
  // Settings and its model.
  std::shared_ptr<RecordingStore> secrets_;
  QString settingsPath() const { return dir_->filePath(CONFIG_FILE_NAME); }
  // Each call builds a new object on the same file and store, much as a restart of the application
  // would. The model gets a raw pointer to it, so the Settings is declared before the model and
  // destroyed after it.
  std::unique_ptr<Settings> openSettings() { return std::make_unique<Settings>(settingsPath(), secrets_); }

  // Saves the presets "Lab" and "Rack" with their secrets in the store.
  void saveTwoPresets() {
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    model.add_preset("Lab", preset("127.0.0.1", "pw-lab", "key-lab"));
    model.add_preset("Rack", preset("127.0.0.2", "pw-rack", "key-rack"));
    // An empty message means success. A failing QCOMPARE returns from this helper, not from the
    // test that called it.
    QCOMPARE(saveNow(model), QString());
    settings->sync();
    // Forgets the writes of this setup, so that later comparisons see just what the test itself
    // causes.
    secrets_->changes.clear();
  }

 private slots:
  // Runs before every test function. Replacing the old QTemporaryDir also deletes its directory,
  // so no settings file reaches the next test.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    secrets_ = std::make_shared<RecordingStore>();
  }

  void defaultFirstThenRecentThenByCodePoint() {
    ScanPresetModel model;
    model.add_preset("beta", preset("1"));
    model.add_preset("alpha", preset("2"));
    model.add_preset("Zulu", preset("3"));
    model.add_preset(ScanPresetModel::SCAN_PRESET_DEFAULT_NAME, ScanPresetModel::SCAN_PRESET_DEFAULTS());
    model.add_preset("\u00e9t\u00e9", preset("4"));
    QCOMPARE(rowNames(model), QStringList({"Default", "Zulu", "alpha", "beta", "\u00e9t\u00e9"}));

    model.add_preset("older", preset("5"), true);
    model.add_preset("newer", preset("6"), true);
    QCOMPARE(rowNames(model), QStringList({"Default", "newer", "older", "Zulu", "alpha", "beta", "\u00e9t\u00e9"}));
    // "older" got 1 and "newer", added after it, got 2. Default stays first with priority 0, so
    // its place does not come from its priority.
    QCOMPARE(priorities(model), QList<int>({0, 2, 1, 0, 0, 0, 0}));

    model.update_preset("beta", preset("7"));  // using a preset makes it the newest
    // "beta" had priority 0 and stood in row 5; the update moves it to row 1, right behind
    // Default, and moves the two recent ones down.
    QCOMPARE(rowNames(model).mid(0, 4), QStringList({"Default", "beta", "newer", "older"}));
    QCOMPARE(model.presetAt(1)->record().value("ip_input").toString(), QString("7"));
  }

  void onlyFiveRecentAreKept() {
    ScanPresetModel model;
    for (int number = 1; number <= 7; ++number) model.add_preset("p" + QString::number(number), preset("x"), true);
    // Seven recent presets compete for five places. p7 to p3 end with 5 to 1, while p1 and p2 fall
    // back to 0 and follow in name order. The numbers are reassigned, so they stay within 5
    // however many presets are used.
    QCOMPARE(rowNames(model), QStringList({"p7", "p6", "p5", "p4", "p3", "p1", "p2"}));
    QCOMPARE(priorities(model), QList<int>({5, 4, 3, 2, 1, 0, 0}));
    QCOMPARE(int(model.recently_used().size()), 5);

    model.add_preset("p1", preset("again"));  // an existing name updates and becomes newest
    QCOMPARE(rowNames(model).first(), QString("p1"));
    QCOMPARE(model.rowCount(), 7);
  }

  void removeAndUpdateErrors() {
    ScanPresetModel model;
    model.add_preset("a", preset("1"), true);
    model.add_preset("b", preset("2"), true);
    // The rows are "b" with priority 2 and "a" with 1, so row 0 is the one used last. "a" keeps
    // its 1 after the removal.
    model.remove_preset(0);  // "b", the newest
    QCOMPARE(rowNames(model), QStringList({"a"}));
    QVERIFY(!model.names().contains("b"));
    QCOMPARE(priorities(model), QList<int>({1}));
    // QFAIL returns from the test, so the message is compared only when the exception came. The
    // text is checked in full, including the quoted name.
    try {
      model.update_preset("b", preset("3"));
      QFAIL("updating a missing preset must throw");
    } catch (const std::out_of_range& error) {
      QCOMPARE(QString(error.what()), QString("'b' not found in presets."));
    }
  }

  void sortDropsTheSeparatorRow() {
    ScanPresetModel model;
    model.add_preset("b", preset("1"));
    model.add_preset("a", preset("2"), true);
    // The model takes ownership of the inserted item. It is a plain item and no preset, so sorting
    // has to drop it instead of giving it a place: "a", "----", "b" becomes "a", "b".
    model.insertRow(1, new QStandardItem("----"));
    model.sort(0);
    QCOMPARE(rowNames(model), QStringList({"a", "b"}));
  }

  void fieldMapsBothWays() {
    // The caller owns the returned item, hence the unique_ptr. The form's names are translated to
    // the stored ones, f_rc4 to ipapi_rc4_key for example, and back again by to_qt_fields().
    std::unique_ptr<ScanPresetItem> item(ScanPresetItem::from_qt_fields(
        "Lab", {{"f_ip", "127.0.0.*"}, {"f_user", "u"}, {"f_password", "p"}, {"f_http_port", "80"}, {"f_rc4", "k"}}));
    QCOMPARE(item->record().value("ipapi_rc4_key").toString(), QString("k"));
    QCOMPARE(item->to_settings().value("name").toString(), QString("Lab"));
    QCOMPARE(item->to_qt_fields().value("f_ip").toString(), QString("127.0.0.*"));
    // A field missing from the record stays missing in the form's fields and does not turn into an
    // empty one. Unknown secrets depend on this difference.
    ScanPresetItem partial("Part", {{"ip_input", "1"}});
    QCOMPARE(partial.to_qt_fields().keys(), QStringList({"f_ip"}));
  }

  void savedPresetsKeepSecretsOutOfTheFile() {
    {
      // The inner block destroys the model and its Settings before the file is read and opened
      // anew.
      auto settings = openSettings();
      ScanPresetModel model(settings.get());
      // Default is never saved, not even with changed values: its name must be missing from the
      // file and its password from the store.
      model.add_preset("Default", preset("10.0.0.0/24", "default-pw", "default-key"));
      model.add_preset("Plain", preset("127.0.0.2", "pw-plain", "key-plain-12345"));
      model.add_preset("Old", preset("127.0.0.3", "pw-old"), true);
      model.add_preset("New", preset("127.0.0.4", "pw-new"), true);
      QCOMPARE(saveNow(model), QString());
      settings->sync();
    }
    const QByteArray file = readFile(settingsPath());
    QVERIFY(!file.contains("Default"));
    // The two prefixes cover the secrets of the three presets that are saved. The count below is 3
    // for the same reason: four were added, less Default.
    QVERIFY(!file.contains("pw-"));
    QVERIFY(!file.contains("key-"));
    QVERIFY(file.contains("[scan-presets]\n1\\"));
    QVERIFY(file.contains("\nsize=3\n"));
    QVERIFY(!secrets_->entries.contains("scan-presets/Default/webapi_password"));

    auto settings = openSettings();
    ScanPresetModel loaded(settings.get());
    loaded.load_from_settings();
    // The order and the priorities come back as well, so recency is part of what is saved. Plain
    // is therefore in row 2.
    QCOMPARE(rowNames(loaded), QStringList({"New", "Old", "Plain"}));
    QCOMPARE(priorities(loaded), QList<int>({2, 1, 0}));
    QCOMPARE(loaded.presetAt(2)->record().value("webapi_password").toString(), QString("pw-plain"));
    QCOMPARE(loaded.presetAt(2)->record().value("ipapi_rc4_key").toString(), QString("key-plain-12345"));
    // The name is written next to the fields, but loading takes it out again, so it does not
    // become a field of the record.
    QVERIFY(!loaded.presetAt(2)->record().contains("name"));

    // After a removal and a save, the preset's password is gone from the store too and does not
    // stay behind under an unused name.
    loaded.remove_preset(2);
    QCOMPARE(saveNow(loaded), QString());
    QVERIFY(!secrets_->entries.contains("scan-presets/Plain/webapi_password"));
  }

  void olderEntriesWithSecretsMoveToTheStore() {
    // The first entry has a recency that is no number, the second one lacks most fields, and the
    // size is far above the two entries present.
    writeFile(settingsPath(),
              "[scan-presets]\n1\\name=Legacy\n1\\ip_input=127.0.0.5\n1\\webapi_password=legacy-pw\n"
              "1\\ipapi_rc4_key=legacy-key\n1\\recently-used=x\n2\\name=Recent\n2\\recently-used=3\n"
              "size=2000000000\n");  // a hand-edited size must not matter
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    model.load_from_settings();
    QCOMPARE(rowNames(model), QStringList({"Recent", "Legacy"}));
    // The unreadable "x" counts as 0. The 3 of "Recent" becomes 1, because priorities are numbered
    // anew from the presets that are recent.
    QCOMPARE(priorities(model), QList<int>({1, 0}));
    QCOMPARE(model.presetAt(1)->record().value("webapi_password").toString(), QString("legacy-pw"));
    QCOMPARE(model.presetAt(0)->record().value("webapi_port").toString(), QString());
    QCOMPARE(saveNow(model), QString());
    settings->sync();
    // The lower-case prefix matches both secrets but not the name "Legacy", which rightly stays in
    // the file.
    QVERIFY(!readFile(settingsPath()).contains("legacy-"));
    QCOMPARE(secrets_->entries.value("scan-presets/Legacy/ipapi_rc4_key"), QString("legacy-key"));
  }

  void unreachableStoreStoresNoSecretAnywhere() {
    secrets_->available = false;
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    model.add_preset("Lab", preset("127.0.0.1", "pw-lab"));
    // The save reports the failure yet still writes the other fields, as the name found in the
    // file below shows. The password is given up rather than written in clear text.
    QVERIFY(saveNow(model).contains("credential store is not available"));
    settings->sync();
    QVERIFY(!readFile(settingsPath()).contains("pw-lab"));
    QVERIFY(readFile(settingsPath()).contains("name=Lab"));
    ScanPresetModel loaded(settings.get());
    loaded.load_from_settings();
    QCOMPARE(loaded.presetAt(0)->record().value("webapi_password").toString(), QString());
  }

  // A store that did not answer while loading leaves the secrets unknown (absent), not
  // empty, and saving then leaves the store's entries alone.
  void unansweredStoreLeavesSecretsUnknown() {
    saveTwoPresets();
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    // The store is off just while the model loads. It works again at the save, so the untouched
    // entries below are due to the model and not to a store that refuses.
    secrets_->available = false;
    model.load_from_settings();
    secrets_->available = true;
    for (int row = 0; row < model.rowCount(); ++row) {
      QVERIFY(!model.presetAt(row)->secretsKnown());
      QVERIFY(!model.presetAt(row)->record().contains("webapi_password"));
      QVERIFY(!model.presetAt(row)->to_qt_fields().contains("f_password"));
    }
    // The record has no secret entries, which means "not known" and not "cleared". Were they taken
    // as empty, this save would remove the stored password.
    model.update_preset("Lab", model.presetAt(0)->record());  // used, so saved again
    QCOMPARE(saveNow(model), QString());
    QCOMPARE(secrets_->changes, QStringList());
    QCOMPARE(secrets_->entries.value("scan-presets/Lab/webapi_password"), QString("pw-lab"));
    QCOMPARE(secrets_->entries.value("scan-presets/Rack/ipapi_rc4_key"), QString("key-rack"));
  }

  // Only the secrets that changed since loading go to the store; a cleared one is removed.
  void onlyChangedSecretsAreWritten() {
    saveTwoPresets();
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    model.load_from_settings();
    QVERIFY(model.presetAt(0)->secretsKnown());
    // Saving what was just loaded must ask the store for nothing.
    QCOMPARE(saveNow(model), QString());
    QCOMPARE(secrets_->changes, QStringList());

    QVariantMap lab = model.presetAt(0)->record();
    lab.insert("webapi_password", "pw-lab-new");
    // An entry that is present but empty clears the secret and leads to a removal; an absent entry
    // would leave the store's copy alone.
    lab.insert("ipapi_rc4_key", "");
    model.update_preset("Lab", lab);
    QCOMPARE(saveNow(model), QString());
    QCOMPARE(secrets_->changes,
             QStringList({"write scan-presets/Lab/webapi_password", "remove scan-presets/Lab/ipapi_rc4_key"}));
    secrets_->changes.clear();
    // A successful save makes the new values the ones to compare with, so a second save finds no
    // difference.
    QCOMPARE(saveNow(model), QString());
    QCOMPARE(secrets_->changes, QStringList());
    QCOMPARE(secrets_->entries.value("scan-presets/Rack/webapi_password"), QString("pw-rack"));
  }

  // Secrets an older file kept in clear text stay there until the store has taken them.
  void olderFileKeepsSecretsUntilTheStoreTakesThem() {
    writeFile(settingsPath(), "[scan-presets]\n1\\name=Legacy\n1\\webapi_password=legacy-pw\n"
                              "1\\ipapi_rc4_key=legacy-key\nsize=1\n");
    secrets_->available = false;
    {
      auto settings = openSettings();
      ScanPresetModel model(settings.get());
      model.load_from_settings();
      // The store refuses the secrets, so the save returns a message and the file has to keep its
      // clear-text copies; otherwise they would be lost.
      QVERIFY(!saveNow(model).isEmpty());
      settings->sync();
    }
    QVERIFY(readFile(settingsPath()).contains("webapi_password=legacy-pw"));
    QVERIFY(readFile(settingsPath()).contains("ipapi_rc4_key=legacy-key"));

    secrets_->available = true;
    // The second round reads the clear text from the file again, and now the store takes it, so
    // the copies can go.
    auto settings = openSettings();
    ScanPresetModel model(settings.get());
    model.load_from_settings();
    QCOMPARE(saveNow(model), QString());
    settings->sync();
    QVERIFY(!readFile(settingsPath()).contains("legacy-"));
    QCOMPARE(secrets_->entries.value("scan-presets/Legacy/webapi_password"), QString("legacy-pw"));
  }

  // A store that answers late: the secrets are unknown and pending until it does, a save
  // ends only with its answers, and a change is made even when the model is gone first.
  void aLateStoreFillsTheSecretsWhenItAnswers() {
    saveTwoPresets();
    auto late = std::make_shared<LateStore>();
    late->entries = secrets_->entries;
    Settings settings(settingsPath(), late);
    ScanPresetModel model(&settings);
    QSignalSpy answered(&model, &ScanPresetModel::secretsAnswered);
    model.load_from_settings();
    // The names come from the file and are there at once; the secrets alone wait for the store.
    QCOMPARE(rowNames(model), QStringList({"Lab", "Rack"}));
    QVERIFY(model.secretsPending("Lab") && model.secretsPending("Rack"));
    QVERIFY(!model.presetAt(0)->secretsKnown());
    // Four reads are due, two for each preset, and the store gets them one at a time. The signal
    // comes once per preset, after its second answer.
    QVERIFY(late->answerOne());
    QVERIFY(answered.isEmpty());  // Lab's key is still to come
    QVERIFY(late->answerOne());
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.at(0).at(0).toString(), QString("Lab"));
    QVERIFY(!model.secretsPending("Lab"));
    QCOMPARE(model.presetAt(0)->record().value("ipapi_rc4_key").toString(), QString("key-lab"));
    // Answering a request lets the next waiting one reach the store, so the loop in answerAll()
    // goes on until Rack's two reads are done.
    late->answerAll();
    QCOMPARE(answered.size(), 2);
    QCOMPARE(model.storedSecret("Rack", "webapi_password"), std::optional<QString>("pw-rack"));

    QSignalSpy saved(&model, &ScanPresetModel::saved);
    QVariantMap rack = model.presetAt(1)->record();
    rack.insert("webapi_password", "pw-rack-new");
    model.update_preset("Rack", rack);
    model.save_to_settings();
    // The write is still held, so the save has not ended. The signal then comes once, with an
    // empty message for success.
    QVERIFY(saved.isEmpty());
    late->answerAll();
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved.at(0).at(0).toString(), QString());
    QCOMPARE(late->entries.value("scan-presets/Rack/webapi_password"), QString("pw-rack-new"));

    {
      // This model is destroyed while its write is still open. Settings and store outlive it, so
      // the write is carried out even though its asker has gone.
      ScanPresetModel gone(&settings);
      gone.add_preset("Shelf", preset("127.0.0.3", "pw-shelf"));
      gone.save_to_settings();
    }
    late->answerAll();
    QCOMPARE(late->entries.value("scan-presets/Shelf/webapi_password"), QString("pw-shelf"));
    QVERIFY(late->idle());
  }

  // A store that never answers: each request ends at the time limit as unavailable, and
  // the ones waiting behind it end with it instead of waiting as long again.
  void aSilentStoreEndsAtTheTimeLimit() {
    saveTwoPresets();
    // The limit is 20 ms. With answers off, the store counts a request and drops its callback, so
    // nothing but the time limit can end it.
    auto silent = std::make_shared<LateStore>(20);
    silent->answers = false;
    Settings settings(settingsPath(), silent);
    ScanPresetModel model(&settings);
    QSignalSpy answered(&model, &ScanPresetModel::secretsAnswered);
    model.load_from_settings();
    QVERIFY(answered.isEmpty());
    QTRY_COMPARE(answered.size(), 2);
    // Four secrets were wanted, but just the first request reached the store; the three behind it
    // ended together with it.
    QCOMPARE(silent->asked, 1);
    QVERIFY(!model.secretsPending("Lab"));
    QVERIFY(!model.presetAt(0)->secretsKnown());

    model.add_preset("Shelf", preset("127.0.0.3", "pw-shelf", "key-shelf"));
    QVERIFY(saveNow(model).contains("credential store is not available"));
    // Shelf brings two secrets, yet the count rises by one, from 1 to 2: the second write ends
    // with the first.
    QCOMPARE(silent->asked, 2);
    settings.sync();
    QVERIFY(!readFile(settingsPath()).contains("-shelf"));
    QVERIFY(silent->idle());
  }

  // A clear-text secret of an older file leaves it only once the store has taken it.
  void anOlderFileKeepsItsSecretUntilALateStoreAnswers() {
    writeFile(settingsPath(), "[scan-presets]\n1\\name=Legacy\n1\\webapi_password=legacy-pw\nsize=1\n");
    auto late = std::make_shared<LateStore>();
    Settings settings(settingsPath(), late);
    ScanPresetModel model(&settings);
    model.load_from_settings();
    late->answerAll();  // the key it had no copy of
    model.save_to_settings();
    settings.sync();
    QVERIFY(readFile(settingsPath()).contains("webapi_password=legacy-pw"));
    // The answer removes the clear text from the settings, and the second sync brings that removal
    // to the file. After the first sync the write was still open, so the text had to be there.
    late->answerAll();
    settings.sync();
    QVERIFY(!readFile(settingsPath()).contains("legacy-pw"));
    QCOMPARE(late->entries.value("scan-presets/Legacy/webapi_password"), QString("legacy-pw"));
  }

  void jsonFileFormat() {
    ScanPresetModel model;
    model.add_preset("Default", ScanPresetModel::SCAN_PRESET_DEFAULTS());
    model.add_preset("z\u00fcrich", preset("127.0.0.1", "pw", "key"), true);
    QVariantMap withName = preset("127.0.0.2");
    withName.insert("name", "A");
    model.add_preset("A", withName);
    const QString path = dir_->filePath(REMEMBER_FILE_NAME);
    model.save_to_json_file(path);
    QCOMPARE(readFile(path),
             QByteArray("{\n"
                        "  \"A\": {\n"
                        "    \"ip_input\": \"127.0.0.2\",\n"
                        "    \"name\": \"A\",\n"
                        "    \"recently-used\": 0,\n"
                        "    \"webapi_port\": \"80\",\n"
                        "    \"webapi_user\": \"admin\"\n"
                        "  },\n"
                        "  \"z\\u00fcrich\": {\n"
                        "    \"ip_input\": \"127.0.0.1\",\n"
                        "    \"recently-used\": 1,\n"
                        "    \"webapi_port\": \"80\",\n"
                        "    \"webapi_user\": \"admin\"\n"
                        "  }\n"
                        "}"));
  }
};

// A static object, so the class is registered without a call from here. The .moc include below is
// needed because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way.
static app_testing::Register<ScanPresetsTest> registration;
#include "ScanPresetsTest.moc"
