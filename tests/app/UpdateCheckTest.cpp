/*
 * Tests the check for a newer release, from comparing two version strings up to runVersionCheck,
 * which takes a meta file and a URL, sets a label, and shows a notice or only logs. The parsing
 * steps get their texts from tables or literals, while the network steps talk to a server on a
 * free loopback port or to a listener that stays silent. A VersionParseError from the parsing
 * steps is turned into an expected table value, but in the whole check it must end up in the log.
 * Every test row starts with its own temporary directory, where the meta file is written.
 */
#include <httplib.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QtTest>
#include <thread>

#include "app/window/UpdateCheck.h"
#include "dedar/communication/TcpSocket.h"
#include "tests/app/AppTest.h"

using namespace tkmt;
using app_testing::writeFile;

namespace {

// Answers every GET with a fixed status and text, on loopback.
class UpdateServer {
 public:
  UpdateServer(int status, std::string text) {
    server_.set_socket_options([](socket_t socket) {
      int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_.set_tcp_nodelay(true);
    // Status and text are captured by copy, because the handler runs on server threads after the
    // constructor's parameters are gone.
    server_.Get(".*", [status, text](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(text, "text/plain");
    });
    // Binding comes before the thread starts, so port_ is set and url() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateServer() {
    // Stopping makes listen_after_bind return; joining first would wait forever, and destroying a
    // thread that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  QString url() const { return QString("http://127.0.0.1:%1/TKMT/md5_hash.txt").arg(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

class UpdateCheckTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  QString path(const QString& name) const { return dir_->filePath(name); }

 private slots:
  // Runs before every test function and every data row; replacing the pointer deletes the previous
  // directory with its files.
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }

  void versionComparison_data() {
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("outcome");  // "outdated", "current" or "unparsable"
    // Components compare as numbers from the left: 10 beats 9 although it sorts lower as text. In
    // "smaller first decides" 3 < 4 settles it, and 20 against 9 no longer counts.
    QTest::newRow("numeric, not text") << "1.4.9" << "1.4.10" << "outdated";
    QTest::newRow("minor") << "1.4.9" << "1.5" << "outdated";
    QTest::newRow("shorter, equal start") << "1.4.9" << "1.4" << "current";
    QTest::newRow("extra component") << "1.4.9" << "1.4.9.1" << "outdated";
    QTest::newRow("same") << "1.4.9" << "1.4.9" << "current";
    QTest::newRow("smaller first decides") << "1.4.9" << "1.3.20" << "current";
    QTest::newRow("remote not numeric") << "1.4.9" << "1.5-beta" << "unparsable";
    QTest::newRow("build not numeric") << "1.4.x" << "1.5" << "unparsable";
    QTest::newRow("empty component") << "1.4.9" << "1..5" << "unparsable";
  }
  void versionComparison() {
    QFETCH(QString, build);
    QFETCH(QString, remote);
    QFETCH(QString, outcome);
    try {
      // A row marked unparsable also fails when nothing is thrown, since neither word produced
      // here matches it.
      QCOMPARE(isOutdated(build, remote) ? QString("outdated") : QString("current"), outcome);
    } catch (const VersionParseError&) {
      QCOMPARE(QString("unparsable"), outcome);
    }
  }

  void updateText() {
    const QString text =
        "d41d8cd9 TKMT-v1.4.9-mac.dmg\n"
        "9e107d9d TKMT-v1.5.0-linux.tar.gz\r\n"
        "no release here\n"
        "e4d909c2 TKMT-v1.5.1-setup-Windows.EXE\n"
        "TKMT-v2.0\n";
    // The platform expected is the part after the last dash, cut at its first dot and in lower
    // case: "setup-Windows.EXE" gives "windows". "TKMT-v2.0" names none, so its own "2.0" is cut
    // to "2". The line without a release adds no entry.
    QCOMPARE(parseUpdateText(text), (std::vector<RemoteRelease>{
                                        {"1.4.9", "mac"}, {"1.5.0", "linux"}, {"1.5.1", "windows"}, {"2.0", "2"}}));
  }

  void aReplyBeyondItsBoundIsRefused() {
    // The short reply shows that such a line is accepted, so the refusal below comes from the
    // size: that body is 20 bytes over the bound.
    UpdateServer small(200, "TKMT-v9.9-linux.bin\n");
    QVERIFY(fetchUpdateText(small.url()));
    // A hostile server streams without end; the fetch stops at the bound.
    UpdateServer flood(200, std::string(UPDATE_REPLY_MAX_BYTES, 'A') + "TKMT-v9.9-linux.bin\n");
    QVERIFY(!fetchUpdateText(flood.url()));
  }

  void newerReleaseForThePlatform_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("latest");  // empty: none; "!": parse failure
    QTest::newRow("other platforms only") << "TKMT-v9.0-mac.dmg\nTKMT-v9.0-windows.exe\n" << "";
    // With build 1.4.9, 1.4.8 is passed over and 1.5 is returned although 1.6 follows: the order
    // of the list decides, not the highest version. That is also why vX does no harm after 1.5 but
    // throws when it comes first.
    QTest::newRow("first newer wins") << "TKMT-v1.4.8-linux.deb\nTKMT-v1.5-linux.deb\nTKMT-v1.6-linux.deb\n" << "1.5";
    QTest::newRow("stops at the newer one") << "TKMT-v1.5-linux.deb\nTKMT-vX-linux.deb\n" << "1.5";
    QTest::newRow("bad version") << "TKMT-vX-linux.deb\nTKMT-v1.5-linux.deb\n" << "!";
  }
  void newerReleaseForThePlatform() {
    QFETCH(QString, text);
    QFETCH(QString, latest);
    try {
      QCOMPARE(newerRelease(QString("1.4.9"), text, "linux").value_or(""), latest);
    } catch (const VersionParseError&) {
      QCOMPARE(QString("!"), latest);
    }
    // An unknown build throws for every row, even the one that lists nothing for linux.
    QVERIFY_EXCEPTION_THROWN(newerRelease(std::nullopt, text, "linux"), VersionParseError);
  }

  void metaFile() {
    // Of two build lines the later one counts, and a value keeps any "=" after the first.
    writeFile(path("meta.txt"), " build = 1.2.3 \nnote\nurl=a=b\nbuild=1.4.9\n");
    const MetaData meta = readMetaFile(path("meta.txt"));
    QCOMPARE(meta.value("url"), QString("a=b"));
    QCOMPARE(versionLabelText(meta), QString("v1.4.9"));
    QCOMPARE(versionLabelText(readMetaFile(path("missing.txt"))), QString("vtesting"));
  }

  void newerVersionShowsTheNotice() {
    writeFile(path("meta.txt"), "build=1.4.9\n");
    // The running platform's own word is used, since a release for another platform would bring no
    // notice.
    UpdateServer server(200, "0123 TKMT-v1.4.10-" + platformWord().toStdString() + ".bin\n");
    QLabel label;
    app_testing::ModalAnswers notices({app_testing::press("OK")});
    app_testing::LogCapture log;
    // The checks follow without any waiting, so the call must have finished its work when it
    // returns.
    runVersionCheck(&label, nullptr, path("meta.txt"), server.url());
    QCOMPARE(label.text(), QString("v1.4.9"));
    QCOMPARE(notices.seen().size(), 1);
    QVERIFY2(notices.seen()[0].contains("1.4.9") && notices.seen()[0].contains("1.4.10"), qPrintable(notices.seen()[0]));
    QVERIFY(!QString::fromStdString(log.text()).contains("Could not"));
  }

  void failuresAreOnlyLogged_data() {
    QTest::addColumn<QByteArray>("meta");
    QTest::addColumn<int>("status");  // 0: a server that never answers
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no build") << QByteArray("name=x\n") << 200 << "vtesting"
                              << "Could not parse version data from 127.0.0.1";
    QTest::newRow("server error") << QByteArray("build=1.4.9\n") << 404 << "v1.4.9"
                                  << "Could not connect to 127.0.0.1";
    // Takes the time limit itself: about 2 real seconds.
    QTest::newRow("never answers") << QByteArray("build=1.4.9\n") << 0 << "v1.4.9"
                                   << "Could not connect to 127.0.0.1";
  }
  void failuresAreOnlyLogged() {
    QFETCH(QByteArray, meta);
    QFETCH(int, status);
    QFETCH(QString, label);
    QFETCH(QString, logged);
    writeFile(path("meta.txt"), meta);
    // Accepts connections into its backlog but never reads or answers.
    dedar::TcpListener silent("127.0.0.1", 0);
    std::unique_ptr<UpdateServer> server;
    QString url = QString("http://127.0.0.1:%1/TKMT/md5_hash.txt").arg(silent.port());
    if (status != 0) {
      // 9.9 is newer than the build 1.4.9, so a notice would appear if the failure were ignored.
      server = std::make_unique<UpdateServer>(status, "TKMT-v9.9-" + platformWord().toStdString() + ".bin\n");
      url = server->url();
    }
    QLabel versionLabel;
    app_testing::ModalAnswers notices;
    app_testing::LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    runVersionCheck(&versionLabel, nullptr, path("meta.txt"), url);
    // The 700 ms on top of the limit leave room for a slow machine; the silent row uses up the
    // limit itself.
    QVERIFY2(elapsed.elapsed() < UPDATE_CHECK_TIME_LIMIT_MS + 700, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(versionLabel.text(), label);
    QVERIFY2(QString::fromStdString(log.text()).contains(logged), log.text().c_str());
    QVERIFY(notices.seen().isEmpty());
  }
};

static app_testing::Register<UpdateCheckTest> registration;
#include "UpdateCheckTest.moc"
