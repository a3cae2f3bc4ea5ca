#include <zip.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>
#include <memory>

#include "app/window/SupportReport.h"
#include "dedar/DeviceManager.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace tkmt;
using app_testing::writeFile;

namespace {

const std::string kIpapiKey = "Qz7rK2mP9xWc4tLb";
const QByteArray kFactoryKey = "F4ctoryK3yZ0q8Vn";

// The Unix mode an entry unpacks with.
QMap<QString, zip_uint32_t> modesOf(const QString& path) {
  QMap<QString, zip_uint32_t> modes;
  int code = 0;
  zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
  if (!zip) return modes;
  for (zip_int64_t index = 0; index < zip_get_num_entries(zip, 0); ++index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &system, &attributes);
    modes.insert(QString::fromUtf8(zip_get_name(zip, static_cast<zip_uint64_t>(index), 0)),
                 system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0);
  }
  zip_discard(zip);
  return modes;
}

// Every entry of a ZIP archive: name -> (compression method, content).
QMap<QString, QPair<int, QByteArray>> readArchive(const QString& path) {
  QMap<QString, QPair<int, QByteArray>> entries;
  int code = 0;
  // encodeName() gives the path in the encoding of the file system, which libzip expects. A file
  // that cannot be opened yields an empty map, and the comparison of entry names then fails.
  zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
  if (!zip) return entries;
  for (zip_int64_t index = 0; index < zip_get_num_entries(zip, 0); ++index) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat);
    // stat.size is the unpacked size, so one read fills the buffer with the whole entry. A folder
    // entry has size 0 and yields empty content.
    QByteArray content(static_cast<int>(stat.size), '\0');
    if (zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0)) {
      zip_fread(file, content.data(), stat.size);
      zip_fclose(file);
    }
    // The name is copied into a QString here, since stat.name belongs to the open archive. QMap
    // keeps its keys sorted, so the order of entries in the archive does not matter to the tests.
    entries.insert(QString::fromUtf8(stat.name), {stat.comp_method, content});
  }
  // Closes the archive without writing anything back, which suits a read-only look.
  zip_discard(zip);
  return entries;
}

}  // namespace

class ReportTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  QString path(const QString& name) const { return dir_->filePath(name); }

 private slots:
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }

  // A name counts as taken when either the archive or a folder of the same base name exists,
  // because the report is first gathered in such a folder. The number goes up until both are free.
  void archiveName_data() {
    QTest::addColumn<QStringList>("existing");  // a trailing "/" makes a folder
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("archive");
    // Only the chosen name has to be free: an existing support_1.zip does not matter while
    // support.zip is not taken.
    QTest::newRow("free") << QStringList{"support_1.zip"} << "support.zip"
                          << "support.zip";
    QTest::newRow("zip exists") << QStringList{"support.zip"} << "support.zip"
                                << "support_1.zip";
    QTest::newRow("folder exists") << QStringList{"support/"} << "support.zip"
                                   << "support_1.zip";
    // The archive blocks "support" and the folder blocks "support_1", so the result is
    // support_2.zip. The number is put on the chosen name each time, which would otherwise give
    // support_1_1.zip.
    QTest::newRow("suffix on the name as chosen") << QStringList{"support.zip", "support_1/"} << "support.zip"
                                                  << "support_2.zip";
    QTest::newRow("no .zip") << QStringList{} << "support"
                             << "support.zip";
    QTest::newRow("no .zip, taken") << QStringList{"support.zip"} << "support"
                                    << "support_1.zip";
  }
  void archiveName() {
    QFETCH(QStringList, existing);
    QFETCH(QString, chosen);
    QFETCH(QString, archive);
    for (const QString& name : existing) {
      // "support/" loses its slash and becomes a folder; other names become small files. Existence
      // is all that matters, not the content.
      if (name.endsWith('/')) QVERIFY(QDir(dir_->path()).mkdir(name.chopped(1)));
      else writeFile(path(name), "x");
    }
    QCOMPARE(supportReportArchivePath(path(chosen)), path(archive));
  }

  void secretsMasked_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // The value pw=1 holds an equals sign itself, so the line must be split at the first one; a
    // split at the last would leave "pw" readable. The second secret has blanks around the sign
    // and a CRLF ending: the blank before the sign and the line ending stay, the rest becomes ***.
    QTest::newRow("ini preset array") << "tkmt_config.ini"
                                      << QByteArray("[scan-presets]\n1\\name=site\n1\\webapi_password=pw=1\n"
                                                    "1\\ipapi_rc4_key = k\r\nsize=1\n")
                                      << QByteArray("[scan-presets]\n1\\name=site\n1\\webapi_password=***\n"
                                                    "1\\ipapi_rc4_key =***\r\nsize=1\n");
    // The line after the secret has no newline at its end, and must come through unchanged.
    QTest::newRow("ini library key") << "tkmt_config.ini" << QByteArray("[dedar]\nipapi_factory_key=abc\nmax_threads=5")
                                     << QByteArray("[dedar]\nipapi_factory_key=***\nmax_threads=5");
    // The value contains an escaped quote. Masking must run to the real closing quote, or the tail
    // b" would stay behind and break the JSON.
    QTest::newRow("json") << "dedar_config.json"
                          << QByteArray("{\n    \"ipapi_factory_key\": \"a\\\"b\",\n    \"max_threads\": 5\n}")
                          << QByteArray("{\n    \"ipapi_factory_key\": \"***\",\n    \"max_threads\": 5\n}");
    QTest::newRow("ini factory passwords") << "tkmt_config.ini"
                                           << QByteArray("[dedar]\nwebapi_factory_passwords=s3cret, adm1n\n")
                                           << QByteArray("[dedar]\nwebapi_factory_passwords=***\n");
    // The whole list is replaced by one string, so not even the number of passwords shows. The
    // second password contains a ] and an escaped quote, neither of which may end the list early.
    QTest::newRow("json factory passwords")
        << "dedar_config.json"
        << QByteArray("{\"webapi_factory_passwords\": [\"s3cret\", \"a]\\\"b\"], \"max_threads\": 5}")
        << QByteArray("{\"webapi_factory_passwords\": \"***\", \"max_threads\": 5}");
    // The same text that is masked in an ini file stays as it is here: the file name decides
    // whether masking applies.
    QTest::newRow("logs as they are") << "output.log" << QByteArray("ipapi_factory_key=abc")
                                      << QByteArray("ipapi_factory_key=abc");
  }
  void secretsMasked() {
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(withoutSecrets(file, text), expected);
  }

  // A loaded fleet whose key and passwords are known, and settings files an older
  // version left with secrets in clear text: the archive holds the files, none of them.
  void reportOfLoadedFleet() {
    sim::InterfaceSpec ring = testing_support::webRingSpec(2);
    ring.ipapi_key = kIpapiKey;
    for (auto& account : ring.accounts) account.password = "Pw-" + account.user + "-7Hq";
    sim::FleetSpec fleet;
    fleet.interfaces = {ring};
    sim::Simulator simulator(fleet);
    simulator.start();
    testing_support::MemoryConfig config(dedar::Json{
        {"ipapi_port", simulator.ipapiPort(0)}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 1}, {"scan_timeout", 0.2}});
    dedar::ConnectionParams params;
    params.ipapi_key = kIpapiKey;
    params.webapi_user = "admin";
    params.webapi_pass = "Pw-admin-7Hq";
    params.webapi_port = simulator.webapiPort(0);
    dedar::TargetMap targets;
    targets["127.0.0.1"] = params;

    const QString appDir = path("app");
    QVERIFY(QDir().mkpath(appDir));
    dedar::DeviceManager manager(&config);
    {
      app_testing::LogCapture log;
      manager.loadInterfaces(targets);
      writeFile(QDir(appDir).filePath("output.log"), QByteArray::fromStdString(log.text()));
    }
    QCOMPARE(manager.devices().size(), size_t(2));
    // As if the key and the passwords had been read from the device.
    manager.devices().front()->storeGroup("ipapi", {{"iarc4k", dedar::Value(kIpapiKey)}});
    manager.devices().front()->storeGroup("users", {{"uspswd", dedar::Value("Pw-super-7Hq")}});

    {
      QSettings ini(QDir(appDir).filePath("tkmt_config.ini"), QSettings::IniFormat);
      ini.setValue("dedar/ipapi_factory_key", QString(kFactoryKey));
      ini.beginWriteArray("scan-presets");
      ini.setArrayIndex(0);
      ini.setValue("name", "site");
      ini.setValue("webapi_password", "Pw-admin-7Hq");
      ini.setValue("ipapi_rc4_key", QString::fromStdString(kIpapiKey));
      ini.endArray();
    }
    writeFile(QDir(appDir).filePath("dedar_config.json"), "{\"ipapi_factory_key\": \"" + kFactoryKey + "\"}");
    writeFile(path("support.zip"), "an earlier report");

    app_testing::LogCapture log;
    const QString archive = createSupportReport(path("support.zip"), appDir, manager);
    QCOMPARE(archive, path("support_1.zip"));
    QVERIFY(!QFileInfo::exists(path("support_1")));
    QVERIFY(QString::fromStdString(log.text()).contains("Temporary working directory: " + path("support_1")));

    const auto entries = readArchive(archive);
    // No write.log: only the files present are copied.
    QCOMPARE(entries.keys(), (QStringList{"support_1/", "support_1/dedar_config.json", "support_1/devices.json",
                                          "support_1/output.log", "support_1/tkmt_config.ini"}));
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry.key().endsWith('/')) continue;
      QVERIFY2(entry->first == ZIP_CM_DEFLATE, qPrintable(entry.key()));
      QVERIFY2(!entry->second.isEmpty(), qPrintable(entry.key()));
      QByteArrayList secrets = {QByteArray::fromStdString(kIpapiKey), kFactoryKey};
      for (const auto& account : ring.accounts) secrets.append(QByteArray::fromStdString(account.password));
      for (const QByteArray& secret : secrets)
        QVERIFY2(!entry->second.contains(secret), qPrintable(entry.key() + " holds " + secret));
    }
    QVERIFY(entries.value("support_1/devices.json").second.contains("\"127.0.0.1\""));
    // The archive and what it unpacks to are the user's alone, as the log inside is.
    QCOMPARE(QFileInfo(archive).permissions() & 0x0fff, QFileDevice::ReadUser | QFileDevice::WriteUser);
    const auto modes = modesOf(archive);
    for (auto mode = modes.begin(); mode != modes.end(); ++mode)
      QVERIFY2(mode.value() == (mode.key().endsWith('/') ? 040700u : 0100600u),
               qPrintable(mode.key() + " " + QString::number(mode.value(), 8)));
    const QByteArray ini = entries.value("support_1/tkmt_config.ini").second;
    QVERIFY2(ini.contains("1\\name=site") && ini.contains("1\\webapi_password=***"), ini.constData());
  }

  void folderThatCannotBeCreated() {
    // No configuration and no devices are needed, because the report is expected to fail at
    // creating its folder.
    dedar::DeviceManager manager(nullptr);
    try {
      // The parent folder "missing" was never made. The error must reach the caller as a
      // std::runtime_error whose text tells the user what to do.
      createSupportReport(path("missing/support.zip"), path("app"), manager);
      QFAIL("expected an error");
    } catch (const std::runtime_error& error) {
      QVERIFY2(QString(error.what()).contains("Choose a folder you can write to"), error.what());
    }
  }
};

static app_testing::Register<ReportTest> registration;
#include "ReportTest.moc"
