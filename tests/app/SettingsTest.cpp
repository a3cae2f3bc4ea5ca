#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include "app/settings/ScanPresets.h"
#include "app/settings/Settings.h"
#include "tests/app/AppTest.h"

using namespace tkmt;
using app_testing::readFile;
using app_testing::writeFile;

class SettingsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  std::shared_ptr<MemorySecretStore> secrets_;

  QString path(const QString& name) const { return dir_->filePath(name); }
  std::unique_ptr<Settings> open() { return std::make_unique<Settings>(path(CONFIG_FILE_NAME), secrets_); }

 private slots:
  void init() {
    // There is no cleanup slot: assigning the new directory deletes the previous row's, files
    // included.
    dir_ = std::make_unique<QTemporaryDir>();
    secrets_ = std::make_shared<MemorySecretStore>();
  }

  void defaultsWithoutFile() {
    auto settings = open();
    QCOMPARE(settings->getConfig("compact_mode_threshold")->get<int>(), 50);
    QCOMPARE(settings->getConfig("ipapi_port")->get<int>(), 7783);
    QCOMPARE(settings->getConfig("last_preset_used")->get<std::string>(), std::string("Default template"));
    QVERIFY(settings->getConfig("presets")->contains("Sensors"));
    // The library's optional keys are absent until set, never an error.
    QVERIFY(!settings->getConfig("webapi_ca_file"));
    settings->setValue("webapi_ca_file", "/etc/site-ca.pem");
    QCOMPARE(settings->value("dedar/webapi_ca_file").toString(), QString("/etc/site-ca.pem"));
    QCOMPARE(settings->getText("webapi_ca_file"), std::string("/etc/site-ca.pem"));
    try {
      settings->getConfig("no_such_key");
      QFAIL("an unknown key must throw");
    } catch (const UnknownConfigKey& error) {
      QCOMPARE(QString(error.what()), QString("Unknown TKMT configuration key."));
    }
  }

  void libraryKeysLiveUnderDedar() {
    {
      auto settings = open();
      settings->setValue("max_threads", 10);
      settings->setValue("pack_minimum", 4);
      QCOMPARE(settings->getConfig("max_threads")->get<int>(), 10);
      QVERIFY(!settings->value("max_threads").isValid());
      QCOMPARE(settings->value("dedar/max_threads").toInt(), 10);
      settings->sync();
    }
    const QByteArray file = readFile(path(CONFIG_FILE_NAME));
    QVERIFY(file.contains("[dedar]\nmax_threads=10"));
    QVERIFY(file.contains("pack_minimum=4"));
    // The mark is in the file although this test never sets it: a store that is written for the
    // first time marks its version.
    QVERIFY(file.contains("VERSION-MAGIC=227459771"));
  }

  // Everything read back from the file is text; getConfig restores the default's kind.
  void getConfigConvertsStoredText_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("expected");  // JSON
    QTest::newRow("whole") << "max_threads" << QByteArray("20") << QByteArray("20");
    QTest::newRow("fraction") << "ipapi_yield" << QByteArray("0.1") << QByteArray("0.1");
    // The default for ipapi_yield is a fraction, so the stored 1 becomes 1.0; comparing the JSON
    // text keeps the two apart, which a numeric comparison would not.
    QTest::newRow("whole as fraction") << "ipapi_yield" << QByteArray("1") << QByteArray("1.0");
    QTest::newRow("fraction for whole key stays text") << "max_threads" << QByteArray("2.5") << QByteArray("\"2.5\"");
    QTest::newRow("words for whole key stay text") << "cache_expire" << QByteArray("many") << QByteArray("\"many\"");
    QTest::newRow("text") << "last_preset_used" << QByteArray("Mine") << QByteArray("\"Mine\"");
    // QSettings reads an unquoted value with commas as a list, here of a and b, so getConfig has
    // to join the parts again.
    QTest::newRow("text with commas") << "last_preset_used" << QByteArray("a, b") << QByteArray("\"a, b\"");
    QTest::newRow("application key") << "write_log_enabled" << QByteArray("1") << QByteArray("1");
  }
  void getConfigConvertsStoredText() {
    QFETCH(QString, key);
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, expected);
    const bool library = dedar::defaultConfig().contains(key.toStdString());
    writeFile(path(CONFIG_FILE_NAME), (library ? "[dedar]\n" : "[General]\n") + key.toUtf8() + "=" + stored + "\n");
    auto value = open()->getConfig(key.toStdString());
    QVERIFY(value);
    QCOMPARE(QByteArray::fromStdString(value->dump()), expected);
  }

  void presetsRoundTripThroughTheFile() {
    dedar::Json presets = {{"Zeta", {"idaddr"}}, {"Alpha", {"idfwvs", "idchip"}}};
    open()->writeConfig({{"presets", presets}});  // written when the store goes away
    auto settings = open();
    const auto read = *settings->getConfig("presets");
    // Names come back in alphabetical order, not as they were given, while the order inside each
    // list is kept: idfwvs stays ahead of idchip.
    QCOMPARE(QByteArray::fromStdString(read.dump()), QByteArray(R"({"Alpha":["idfwvs","idchip"],"Zeta":["idaddr"]})"));
    // The library's view: the whole section and its typed getters.
    QVERIFY(settings->getConfig().contains("presets"));
    QCOMPARE(settings->getInt("ipapi_port"), int64_t(7783));
  }

  void firstStartCreatesMarkedFile() {
    auto settings = open();
    // check_version returns the backup directory when it migrated and nothing when the mark is
    // current. A missing file counts as version 0, so even the first start makes the directory,
    // which stays empty.
    const auto backup = settings->check_version(dir_->path());
    QVERIFY(backup);
    QCOMPARE(*backup, path("backup_files_v0"));
    QVERIFY(QDir(*backup).isEmpty());
    QCOMPARE(readFile(path(CONFIG_FILE_NAME)), QByteArray("[General]\nVERSION-MAGIC=227459771\n"));
    QVERIFY(!open()->check_version(dir_->path()));
  }

  void migratesVersion0Files() {
    writeFile(path(CONFIG_FILE_NAME), "[General]\npack_minimum=4\nunrelated=1\n");
    writeFile(path("dedar_config.json"), R"({"max_threads": 20, "ipapi_timeout": 7, "webapi_ca_file": "/etc/site-ca.pem",
                                            "ipapi_factory_key": "F4ctoryK3yZ0q8Vn"})");
    writeFile(path("rememberme.json"),
              R"({"Lab": {"ip_input": "127.0.0.1", "webapi_user": "admin", "webapi_password": "pw-secret",
                  "webapi_port": "80", "ipapi_rc4_key": "key-secret-1234", "recently-used": 0, "position": 2}})");
    auto settings = open();
    QCOMPARE(*settings->check_version(dir_->path()), path("backup_files_v0"));

    for (const QString& name : VERSION_0_FILE_NAMES) QVERIFY(QFileInfo::exists(path("backup_files_v0/" + name)));
    QVERIFY(!QFileInfo::exists(path("dedar_config.json")));
    QCOMPARE(settings->getConfig("pack_minimum")->get<int>(), 4);
    QCOMPARE(settings->getConfig("compact_mode_threshold")->get<int>(), 50);
    QVERIFY(!settings->contains("unrelated"));

    const QByteArray file = readFile(path(CONFIG_FILE_NAME));
    QVERIFY(file.contains("max_threads=20"));
    QVERIFY(file.contains("ipapi_timeout=7"));
    QVERIFY(file.contains("ipapi_port=7783"));  // every library key, with its default
    QCOMPARE(settings->getText("webapi_ca_file"), std::string("/etc/site-ca.pem"));
    QCOMPARE(settings->getText("ipapi_factory_key"), std::string("F4ctoryK3yZ0q8Vn"));
    QVERIFY(file.contains("[scan-presets]\n"));
    QVERIFY(file.contains("1\\name=Lab"));
    QVERIFY(file.contains("1\\ip_input=127.0.0.1"));
    QVERIFY(!file.contains("position"));
    QVERIFY(!file.contains("secret"));
    QCOMPARE(secrets_->entries.value("scan-presets/Lab/webapi_password"), QString("pw-secret"));
    QCOMPARE(secrets_->entries.value("scan-presets/Lab/ipapi_rc4_key"), QString("key-secret-1234"));
  }

  void laterVersionIsMigratedLikeAnOldOne() {
    // The mark is one above the current 227459771, and the backup directory is numbered to match:
    // v0 for no mark, v2 here. A newer file is backed up, its pack_minimum is kept and its mark is
    // set back to the current one.
    writeFile(path(CONFIG_FILE_NAME), "[General]\nVERSION-MAGIC=227459772\npack_minimum=5\n");
    auto settings = open();
    QCOMPARE(*settings->check_version(dir_->path()), path("backup_files_v2"));
    QVERIFY(QFileInfo::exists(path("backup_files_v2/tkmt_config.ini")));
    QCOMPARE(settings->getConfig("pack_minimum")->get<int>(), 5);
    QCOMPARE(settings->value(KEY_MAGIC).toInt(), Settings::magic_version());
  }

  void clearConfigKeepsDatedBackupAndMigratesAgain() {
    {
      // The block ends the store's life before the directory is examined, so anything its
      // destructor writes is included in what the checks see.
      auto settings = open();
      settings->check_version(dir_->path());
      settings->setValue("pack_minimum", 9);
      settings->sync();
      settings->clear_config();
      QVERIFY(settings->to_dict().isEmpty());
    }
    const QStringList backups = QDir(dir_->path()).entryList({"tkmt_config_backup_*.ini"});
    QCOMPARE(backups.size(), 1);
    QVERIFY(QRegularExpression(R"(^tkmt_config_backup_\d{8}_\d{6}\.ini$)").match(backups.first()).hasMatch());
    QVERIFY(readFile(dir_->filePath(backups.first())).contains("pack_minimum=9"));
    // Clearing takes the version mark away too, so the next start migrates as if for the first
    // time.
    QVERIFY(open()->check_version(dir_->path()));
  }

  void badFilesStartWithDefaults() {
    QByteArray garbage = "\x01\x02 garbage\n[General\n=novalue\nwrite_log_enabled=abc\n[dedar]\nmax_threads=@Variant(junk)\n";
    // The filler adds about 2.9 million bytes, 100000 lines of 25 to 29 bytes each. The lines
    // follow the dedar header and so belong to that section, which makes sheer size part of the
    // test.
    for (int line = 0; line < 100000; ++line) garbage += "filler" + QByteArray::number(line) + "=xxxxxxxxxxxxxxxx\n";
    writeFile(path(CONFIG_FILE_NAME), garbage);
    // Two kinds of bad input: this parses as JSON but is an array where named presets are
    // expected, the next does not parse at all.
    writeFile(path("rememberme.json"), "[1, 2, 3]");
    writeFile(path("dedar_config.json"), "{not json");
    auto settings = open();
    QVERIFY(settings->check_version(dir_->path()));
    QCOMPARE(settings->getInt("max_threads"), int64_t(52));
    QVERIFY(settings->readArray(SECTION_SCAN_PRESETS).isEmpty());
  }

  // A parser's message can quote what it read; the log gives the file and a position.
  void unparsableFilesAreLoggedByPosition_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("text");
    // Cut short inside a text: the parser's message would end with that text.
    // (Plain literals: moc loses its way in raw strings with unbalanced braces.)
    QTest::newRow("presets") << "rememberme.json" << QByteArray("{\"Lab\": {\"webapi_password\": \"hunter2-secret");
    QTest::newRow("library") << "dedar_config.json"
                             << QByteArray("{\"max_threads\": 20, \"webapi_ca_file\": \"hunter2");
  }
  void unparsableFilesAreLoggedByPosition() {
    QFETCH(QString, name);
    QFETCH(QByteArray, text);
    writeFile(path(name), text);
    app_testing::LogCapture log;
    auto settings = open();
    QVERIFY(settings->check_version(dir_->path()));
    const QString logged = QString::fromStdString(log.text());
    // The path logged is the one in the backup directory, not the one the test wrote to. The byte
    // position helps to find the spot without quoting the text around it.
    QVERIFY2(logged.contains("Ignoring " + path("backup_files_v0/" + name) + ": JSON syntax error at byte "),
             qPrintable(logged));
    QVERIFY2(!logged.contains("hunter2"), qPrintable(logged));
    QCOMPARE(settings->getInt("max_threads"), int64_t(52));
  }

  // The clear-text secrets of a migrated presets file leave its backup once the store
  // holds them; a backup that keeps them is readable by its owner alone.
  void migratedPresetsBackupKeepsNoStoredSecret_data() {
    QTest::addColumn<bool>("storeAvailable");
    QTest::newRow("store took them") << true;
    QTest::newRow("store unavailable") << false;
  }
  void migratedPresetsBackupKeepsNoStoredSecret() {
    QFETCH(bool, storeAvailable);
    writeFile(path("rememberme.json"),
              R"({"Lab": {"ip_input": "127.0.0.1", "webapi_password": "pw-secret", "ipapi_rc4_key": "key-secret",)"
              R"( "position": 1}, "Default": {"webapi_password": "default-secret"}})");
    // Starts readable for everyone, so the 0600 checked later cannot simply be inherited from the
    // original.
    QVERIFY(QFile::setPermissions(path("rememberme.json"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                               QFile::ReadOther | QFile::ReadUser | QFile::WriteUser));
    secrets_->available = storeAvailable;
    open()->check_version(dir_->path());

    const QString backup = path("backup_files_v0/rememberme.json");
    const QByteArray kept = readFile(backup);
    QVERIFY(kept.contains("\"ip_input\": \"127.0.0.1\""));
    // Secrets leave the backup exactly when the store has taken them; otherwise the backup has to
    // keep them, or they would be lost.
    QCOMPARE(kept.contains("pw-secret"), !storeAvailable);
    QCOMPARE(kept.contains("key-secret"), !storeAvailable);
    QVERIFY(kept.contains("default-secret"));  // "Default" is never stored, so it stays
    struct stat status {};
    // stat gives the raw mode bits; the mask 0777 drops the file type, and 0600 means reading and
    // writing for the owner alone. It holds in both rows.
    QCOMPARE(::stat(QFile::encodeName(backup).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    if (storeAvailable) QCOMPARE(secrets_->entries.value("scan-presets/Lab/webapi_password"), QString("pw-secret"));
  }

  // The copies are made before anything is replaced: a copy that fails leaves both
  // current files as they were, and no half-made copy behind.
  void failedImportKeepsCurrentFiles_data() {
    QTest::addColumn<QString>("settingsCopy");
    QTest::addColumn<QString>("libraryCopy");
    QTest::newRow("settings copy missing") << "absent.ini" << "old.json";
    QTest::newRow("library copy missing") << "old.ini" << "absent.json";
  }
  void failedImportKeepsCurrentFiles() {
    QFETCH(QString, settingsCopy);
    QFETCH(QString, libraryCopy);
    writeFile(path(CONFIG_FILE_NAME), "current settings");
    writeFile(path("dedar_config.json"), "{\"max_threads\": 1}");
    QDir().mkpath(path("copies"));
    writeFile(path("copies/old.ini"), "old settings");
    writeFile(path("copies/old.json"), "{}");
    // The library copy is named before the settings copy, the reverse of the two current files at
    // the front. Swapped names would still compile.
    QVERIFY_EXCEPTION_THROWN(import_version_0_files(path(CONFIG_FILE_NAME), path("dedar_config.json"),
                                                    path("copies"), libraryCopy, settingsCopy),
                             std::runtime_error);
    QCOMPARE(readFile(path(CONFIG_FILE_NAME)), QByteArray("current settings"));
    QCOMPARE(readFile(path("dedar_config.json")), QByteArray("{\"max_threads\": 1}"));
    // Lists files but not the copies directory, so a temporary file left over from the failed
    // import would show up as a third name.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList({"dedar_config.json", CONFIG_FILE_NAME}));
  }

  void importReplacesCurrentFilesKeepingTimeStamps() {
    writeFile(path(CONFIG_FILE_NAME), "current");
    QDir().mkpath(path("copies"));
    writeFile(path("copies/old.ini"), "old settings");
    writeFile(path("copies/old.json"), "{}");
    const QString dedarFile = path("dedar_config.json");
    // Both copies exist, but there is no current library file yet. The import refuses to go ahead
    // without one, so it throws and leaves the settings file untouched.
    QVERIFY_EXCEPTION_THROWN(
        import_version_0_files(path(CONFIG_FILE_NAME), dedarFile, path("copies"), "old.json", "old.ini"),
        std::runtime_error);
    QCOMPARE(readFile(path(CONFIG_FILE_NAME)), QByteArray("current"));

    writeFile(dedarFile, "{\"max_threads\": 1}");
    QFile copy(path("copies/old.ini"));
    QVERIFY(copy.open(QIODevice::ReadWrite));
    // A file must be open for its time to be set, and it is closed again before the import reads
    // it. A date in the past tells a kept time stamp from the moment of copying.
    QVERIFY(copy.setFileTime(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5)), QFileDevice::FileModificationTime));
    copy.close();
    import_version_0_files(path(CONFIG_FILE_NAME), dedarFile, path("copies"), "old.json", "old.ini");
    QCOMPARE(readFile(path(CONFIG_FILE_NAME)), QByteArray("old settings"));
    QCOMPARE(readFile(dedarFile), QByteArray("{}"));
    QCOMPARE(QFileInfo(path(CONFIG_FILE_NAME)).lastModified(), QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5)));
  }
};

static app_testing::Register<SettingsTest> registration;
#include "SettingsTest.moc"
