#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include "app/common/AppLog.h"
#include "app/window/Notices.h"
#include "app/startup/Startup.h"
#include "tests/app/AppTest.h"
#include "tests/support/ManualClock.h"

using namespace tkmt;
using app_testing::readFile;
using app_testing::writeFile;

namespace {

// Keeps each press with its modifiers in order of arrival; returnArrivesAsEnter reads them back by
// index.
class KeyRecorder : public QWidget {
 public:
  QList<QPair<int, Qt::KeyboardModifiers>> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // keyClick() with a Shift modifier also sends a press of the Shift key itself. Leaving it out
    // keeps the list to the two keys the case counts.
    if (event->key() != Qt::Key_Shift) keys.append({event->key(), event->modifiers()});
  }
};

// Its handler fails on the first user event.
class FailingWorker : public QObject {
 protected:
  bool event(QEvent* event) override {
    // Only the posted user event fails. Others, such as the thread change that moveToThread()
    // sends, must still reach QObject.
    if (event->type() == QEvent::User) throw std::runtime_error("worker failed");
    return QObject::event(event);
  }
};

// Presses a key on the question dialog once it is up.
void pressOnQuestion(int key) {
  // Queue this before opening the dialog: the timer can fire only from the event loop the blocking
  // dialog runs.
  QTimer::singleShot(50, [key] {
    QWidget* box = QApplication::activeModalWidget();
    QVERIFY(box);
    QTest::keyClick(box, Qt::Key(key));
  });
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  QString path(const QString& name) const { return dir_->filePath(name); }

 private slots:
  // Runs before every case and every data row. The assignment also deletes the previous directory
  // with its files.
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }

  void scalingVariables_data() {
    QTest::addColumn<QByteArray>("file");  // empty: no file
    QTest::addColumn<QByteArray>("environment");  // NAME=value the user set, or empty
    QTest::addColumn<bool>("highDpi");
    QTest::addColumn<QByteArray>("autoScale");
    QTest::addColumn<QByteArray>("scale");
    QTest::newRow("no file") << QByteArray() << QByteArray() << false << QByteArray("1") << QByteArray("0");
    QTest::newRow("both set") << QByteArray("[General]\nscreen_scale_factor=1\nqt_scale_factor=0\n") << QByteArray() << true
                              << QByteArray("1") << QByteArray("0");
    QTest::newRow("off, last wins") << QByteArray("screen_scale_factor=1\nscreen_scale_factor=0  \nqt_scale_factor=1.5=x\n") << QByteArray()
                                   << false << QByteArray("0") << QByteArray("1.5");
    QTest::newRow("not whole") << QByteArray("screen_scale_factor=yes\nqt_scale_factor=2\n") << QByteArray() << false << QByteArray("1")
                               << QByteArray("0");
    // A scaling of the user's own is kept, and the stored one is not applied beside it.
    const QByteArray stored("screen_scale_factor=1\nqt_scale_factor=0\n");
    QTest::newRow("user's scale factor") << stored << QByteArray("QT_SCALE_FACTOR=2") << false << QByteArray()
                                         << QByteArray("2");
    QTest::newRow("user's factors, first start") << QByteArray() << QByteArray("QT_SCREEN_SCALE_FACTORS=2") << false
                                                 << QByteArray() << QByteArray();
    QTest::newRow("user's automatic scaling") << QByteArray("screen_scale_factor=0\nqt_scale_factor=1.5\n")
                                              << QByteArray("QT_AUTO_SCREEN_SCALE_FACTOR=1") << true
                                              << QByteArray("1") << QByteArray();
  }
  void scalingVariables() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, environment);
    QFETCH(bool, highDpi);
    QFETCH(QByteArray, autoScale);
    QFETCH(QByteArray, scale);
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    if (!environment.isEmpty()) qputenv(environment.split('=')[0], environment.split('=')[1]);
    if (!file.isEmpty()) writeFile(path("tkmt_config.ini"), file);
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":42");
    QCOMPARE(set_environment_variables(dir_->path()), highDpi);
    QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), autoScale);
    QCOMPARE(qgetenv("QT_SCALE_FACTOR"), scale);
    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb"));
    QCOMPARE(qgetenv("DISPLAY"), QByteArray(":42"));  // a display of the user's own is kept
    if (environment.startsWith("QT_SCREEN_SCALE_FACTORS")) QCOMPARE(qgetenv("QT_SCREEN_SCALE_FACTORS"), QByteArray("2"));
    qputenv("DISPLAY", display);
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
  }

  void targetsOptionTakesTheNextArgument_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");  // "-": no option
    QTest::newRow("absent") << QStringList({"tkmt", "--debug"}) << "-";
    QTest::newRow("given") << QStringList({"tkmt", "--targets", "site.json", "--debug"})
                           << QDir::current().absoluteFilePath("site.json");
    QTest::newRow("absolute") << QStringList({"tkmt", "--targets", "/srv/site.json"}) << "/srv/site.json";
    QTest::newRow("last, no file") << QStringList({"tkmt", "--targets"}) << "";
    QTest::newRow("an option follows") << QStringList({"tkmt", "--targets", "--forced"}) << "";
  }
  void targetsOptionTakesTheNextArgument() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    const auto given = targetsOption(arguments);
    QCOMPARE(given.has_value(), file != "-");
    if (given) QCOMPARE(*given, file);
  }

  void theDataFolderIsPrivateOrStartUpStops() {
    const QString data = path("data");
    QVERIFY(!prepareDataFolder(data));
    QCOMPARE(QFileInfo(data).permissions() & 0x0fff, QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);

    // Another user's files behind symlinks are never followed.
    writeFile(path("elsewhere.txt"), "someone's file");
    for (const QString name : {"pid.txt", "tkmt.lock", "tkmt_config.ini"}) {
      QVERIFY(QFile::link(path("elsewhere.txt"), data + "/" + name));
      const auto problem = prepareDataFolder(data);
      QVERIFY2(problem && problem->contains(name + " is a symbolic link"), qPrintable(problem.value_or("-")));
      QFile::remove(data + "/" + name);
    }
    QVERIFY(QFile::link(path("elsewhere.txt"), path("pid-link")));
    QVERIFY_EXCEPTION_THROWN(FileLock(path("pid-link")), std::exception);

    QVERIFY(QFile::link(data, path("data-link")));
    QVERIFY2(!prepareDataFolder(path("data-link")), "a folder of one's own behind a link is one's own");
    writeFile(path("a-file"), "");
    QVERIFY(prepareDataFolder(path("a-file")));
    if (::getuid() == 0 && ::chown(QFile::encodeName(data).constData(), 65534, 65534) == 0) {
      const auto foreign = prepareDataFolder(data);
      QVERIFY2(foreign && foreign->contains("is not a folder of yours"), qPrintable(foreign.value_or("-")));
    }
  }

  void freeLockOverwritesStalePidFile() {
    writeFile(path("pid.txt"), "999999\nleft by a crash");
    bool asked = false;
    // The lock alone decides, not the pid file. The callback records any call, and the exact
    // comparison below shows that the old text is gone entirely, second line included.
    auto lock = acquire_lockfile(path("tkmt.lock"), path("pid.txt"), {}, [&] { return asked = true; });
    QVERIFY(lock->held());
    QVERIFY(!asked);
    QCOMPARE(readFile(path("pid.txt")), QByteArray::number(::getpid()));
  }

  void heldLockCases_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QByteArray>("pidFile");  // "-": none; "foreign": a running process that is no instance
    QTest::addColumn<bool>("asked");
    QTest::newRow("answered No") << QStringList() << false << QByteArray("12345") << true;
    QTest::newRow("Yes, no pid file") << QStringList() << true << QByteArray("-") << true;
    // --forced stands in for a Yes: the answer here is No, yet the question must not even be put.
    QTest::newRow("forced, pid is text") << QStringList({"--forced"}) << false << QByteArray("not a number") << false;
    QTest::newRow("forced, pid names no instance") << QStringList({"--forced"}) << false << QByteArray("foreign")
                                                   << false;
    // kill() takes pid 0 as the caller's whole process group, so acting on this file would hit the
    // test program itself.
    QTest::newRow("Yes, pid is a process group") << QStringList() << true << QByteArray("0") << true;
  }
  void heldLockCases() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, answer);
    QFETCH(QByteArray, pidFile);
    QFETCH(bool, asked);
    // The lock stays held by this object throughout the case, so no row can end with the lock
    // acquired, whatever the answer or the option.
    FileLock other(path("tkmt.lock"));
    testing_support::ManualClock clock;
    QVERIFY(other.acquire(0, clock));

    // A live process that does not hold the lock. Compare lockHolderIsEndedWhateverItsProgram,
    // where the pid belongs to the holder and the process is ended.
    QProcess foreign;
    if (pidFile == "foreign") {
      foreign.start("sleep", {"30"});
      QVERIFY(foreign.waitForStarted());
      pidFile = QByteArray::number(foreign.processId());
    }
    if (pidFile != "-") writeFile(path("pid.txt"), pidFile);

    bool wasAsked = false;
    const double start = clock.now();
    QVERIFY_EXCEPTION_THROWN(acquire_lockfile(path("tkmt.lock"), path("pid.txt"), arguments,
                                              [&] { wasAsked = true; return answer; }, clock),
                             AnotherInstance);
    QCOMPARE(wasAsked, asked);
    // Waiting is measured on the clock handed to acquire_lockfile. At least 1.0 has to pass on it
    // before the call gives up, in the rows answered No as well.
    QVERIFY(clock.now() - start >= 1.0);
    // A failed start must leave the pid file as the running instance wrote it.
    if (pidFile != "-") QCOMPARE(readFile(path("pid.txt")), pidFile);
    // processId() is 0 for a QProcess that was not started, so only the "foreign" row checks that
    // its process survived and then ends it.
    if (foreign.processId()) {
      QCOMPARE(foreign.state(), QProcess::Running);
      foreign.kill();
      foreign.waitForFinished();
    }
  }

  // The lock holder is ended whatever program file it runs (here not even this one), and
  // the second start takes over.
  void lockHolderIsEndedWhateverItsProgram_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("answer");
    QTest::newRow("forced") << QStringList({"--forced"}) << false;
    QTest::newRow("answered Yes") << QStringList() << true;
  }
  void lockHolderIsEndedWhateverItsProgram() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, answer);
    QProcess holder;
    // The script prints only after flock() has returned. The flush is needed because Python
    // buffers output to a pipe, and the line would otherwise stay unsent during the sleep.
    holder.start("python3", {"-c",
                             "import fcntl, sys, time\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(60)\n",
                             path("tkmt.lock")});
    // Without this wait acquire_lockfile could come first, find the lock free and pass without
    // ending anything.
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    writeFile(path("pid.txt"), QByteArray::number(holder.processId()));

    // The real clock: the lock is free only once the killed process is gone.
    auto lock = acquire_lockfile(path("tkmt.lock"), path("pid.txt"), arguments, [&] { return answer; });
    QVERIFY(lock->held());
    QCOMPARE(readFile(path("pid.txt")), QByteArray::number(::getpid()));
    QVERIFY(holder.waitForFinished(10000));
    // QProcess reports an end by signal as CrashExit. A script that ran to its end would give
    // NormalExit.
    QCOMPARE(holder.exitStatus(), QProcess::CrashExit);
  }

  void lockFileThatCannotBeCreated_data() {
    QTest::addColumn<QString>("lockPath");  // relative to the temporary directory
    QTest::newRow("directory missing") << "missing/tkmt.lock";
    QTest::newRow("directory is a file") << "file/tkmt.lock";
  }
  void lockFileThatCannotBeCreated() {
    QFETCH(QString, lockPath);
    writeFile(path("file"), "not a directory");
    bool asked = false;
    try {
      // Even --forced must not help here: nobody holds the lock, so there is no instance to ask
      // about or to end.
      acquire_lockfile(path(lockPath), path("pid.txt"), {"--forced"}, [&] { return asked = true; });
      QFAIL("a lock file that cannot be created must throw");
    } catch (const LockFileUnavailable& failure) {
      // Only the start is compared, because the reason after the colon differs between the two
      // rows.
      QVERIFY2(QString(failure.what()).startsWith("Cannot create the lock file " + path(lockPath) + ": "),
               failure.what());
    }
    QVERIFY(!asked);
    // The pid file may be written only once the lock is held.
    QVERIFY(!QFileInfo::exists(path("pid.txt")));
  }

  // Return (and Enter, which the application object makes of it) must not end the other
  // instance: "No" is the default button.
  void questionDefaultsToNo_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
  }
  void questionDefaultsToNo() {
    QFETCH(int, key);
    pressOnQuestion(key);
    QVERIFY(!lockfile_window());
  }

  // A failure in a worker thread's event handler ends that thread, is logged, and shows
  // no crash notice (which would end this process).
  void workerFailureEndsOnlyTheWorker() {
    app_testing::LogCapture log;
    QThread thread;
    // No parent: moveToThread() refuses an object that has one. It is therefore deleted by hand
    // below.
    auto* worker = new FailingWorker;
    worker->setObjectName("scanner");
    worker->moveToThread(&thread);
    thread.start();
    // The queue takes ownership of the event, and the handler runs in the worker thread once its
    // event loop gets to it.
    QCoreApplication::postEvent(worker, new QEvent(QEvent::User));
    // Nothing here asks the thread to quit, so wait() can succeed only if the failure ended it.
    // The worker may be deleted from this thread only after that.
    QVERIFY(thread.wait(10000));
    delete worker;
    const std::string text = log.text();
    // FailingWorker has no Q_OBJECT macro, so its meta-object gives the class name QObject,
    // followed by the object name set above.
    QVERIFY2(text.find("A worker thread ended after a failure in QObject \"scanner\".") != std::string::npos,
             text.c_str());
    QVERIFY2(text.find("worker failed") != std::string::npos, text.c_str());
  }

  // Rotation when no new file can be opened (no file handles left): records go on into
  // the renamed file, and the next rotation begins a fresh file.
  void rotationSurvivesAFailedReopen() {
    const QString log = path("output.log");
    // With the time and level in front, the first record takes 83 bytes and the second 70.
    // Together they pass the limit of 120, so the second one triggers the rotation.
    auto sink = std::make_shared<RotatingLogSink>(log.toStdString(), 120);
    spdlog::logger logger("test", sink);
    logger.warn("a record long enough to fill most of the file up");
    logger.flush();

    rlimit limits{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    // open() returns the lowest free descriptor. If 0 to 8 are in use the probe gets 9, and a
    // limit of 9 then permits no further open. The probe is closed again because only its number
    // is wanted.
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = limits;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    none.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    logger.warn("written while no file can be opened");
    logger.flush();
    // This has to come before readFile(), which needs a descriptor of its own.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limits), 0);

    QVERIFY(readFile(log + ".1").contains("written while no file can be opened"));
    logger.warn("after the handles are back");
    logger.flush();
    QVERIFY(readFile(log).contains("after the handles are back"));
    QVERIFY(!readFile(log).contains("fill most"));
  }

  // The lock, pid file and log are their owner's alone, also when an older version left
  // them readable by everyone.
  void filesOfTheRunArePrivate() {
    for (const QString name : {"tkmt.lock", "pid.txt", "output.log"}) {
      // The files exist beforehand and are readable by others, so it is not enough to create new
      // ones with tight permissions.
      writeFile(path(name), "");
      QVERIFY(QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    }
    auto lock = acquire_lockfile(path("tkmt.lock"), path("pid.txt"), {}, [] { return false; });
    QVERIFY(lock->held());
    auto sink = std::make_shared<RotatingLogSink>(path("output.log").toStdString(), 1000);
    spdlog::logger("test", sink).warn("a record");
    // On Unix, QFileInfo also reports what the current user may do as the User flags. They are
    // masked out, leaving owner, group and others to compare exactly.
    for (const QString name : {"tkmt.lock", "pid.txt", "output.log"})
      QCOMPARE(QFileInfo(path(name)).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
               QFile::ReadOwner | QFile::WriteOwner);
  }

  void questionDialog() {
    auto seen = std::make_shared<QStringList>();
    QTimer::singleShot(50, [seen] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      *seen << box->windowTitle() << box->text();
      // All labels are collected before the click, since the click closes the dialog.
      for (QAbstractButton* button : box->buttons()) *seen << button->text();
      for (QAbstractButton* button : box->buttons())
        if (button->text() == "Yes") button->click();
    });
    QVERIFY(lockfile_window());
    QCOMPARE(seen->value(0), QString("Active TKMT instance found"));
    QVERIFY(seen->value(1).startsWith("There may be another instance of TKMT currently running."));
    QCOMPARE(seen->mid(2), QStringList({"No", "Yes"}));

    // A second dialog: Escape must count as No.
    QTimer::singleShot(50, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
    QVERIFY(!lockfile_window());
  }

  void instanceFailNotice() {
    auto seen = std::make_shared<QStringList>();
    QTimer::singleShot(50, [seen] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      *seen << box->windowTitle() << box->text();
      box->accept();
    });
    // show() returns only after the timer has accepted the box, so the list is filled by the time
    // it is compared.
    InstanceFail notice;
    notice.show();
    QCOMPARE(*seen, QStringList({"Info", "Another instance of TKMT is already running."}));
  }

  void updateNotice() {
    auto seen = std::make_shared<QStringList>();
    auto width = std::make_shared<int>(0);
    QTimer::singleShot(50, [seen, width] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      *seen << box->windowTitle() << box->text();
      *width = box->width();
      box->accept();
    });
    auto* notice = new UpdateAvailable;
    // The text is rich text, so markup in a version string must arrive escaped: "<b>" as
    // "&lt;b&gt;".
    notice->show("1.4.8", "1.5.0<b>");
    QCOMPARE(seen->value(0), QString("Info"));
    QVERIFY(seen->value(1).startsWith("An update for TKMT is available!<br/><br/>You are running version 1.4.8, "
                                      "the latest version is 1.5.0&lt;b&gt;.<br/>Visit <a href="));
    QVERIFY(seen->value(1).endsWith(" to download the latest version."));
    QVERIFY(*width >= 450);
  }

  void logRecordsAndRotation() {
    const QString log = path("output.log");
    writeFile(log + ".1", "an older backup");
    // The first two records take 47 and 52 bytes and each critical one 57. The first critical
    // record brings the file to 156; the next would make 213, over the limit of 200, so it opens a
    // new file.
    auto sink = std::make_shared<RotatingLogSink>(log.toStdString(), 200);
    spdlog::logger logger("test", sink);
    logger.warn("first record");
    // Passing the text through "{}" keeps braces in it from being read as a format.
    logger.error("{}", withDetails("failed", "details line"));
    logger.flush();
    const QString first = QString::fromUtf8(readFile(log));
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING - first record\n)"
                                R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR - failed\ndetails line\n$)")
                 .match(first).hasMatch(),
             qPrintable(first));

    for (int record = 0; record < 3; ++record) logger.critical("filling the file up {}", record);
    logger.flush();
    QVERIFY(readFile(log + ".1").startsWith(first.toUtf8()));  // the older backup is gone
    QVERIFY(readFile(log).size() <= 200);
    QVERIFY(readFile(log).contains("CRITICAL - filling the file up 2"));
  }

  // The application object turns Return, with or without modifiers, into plain Enter.
  void returnArrivesAsEnter() {
    KeyRecorder widget;
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QTest::keyClick(&widget, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(&widget, Qt::Key_A);
    QCoreApplication::processEvents();
    QCOMPARE(widget.keys.size(), 2);
    // A is recorded first although Return was pressed before it: the replacing Enter arrives only
    // with processEvents().
    QCOMPARE(widget.keys.value(0).first, int(Qt::Key_A));
    QCOMPARE(widget.keys.value(1).first, int(Qt::Key_Enter));
    QCOMPARE(widget.keys.value(1).second, Qt::KeyboardModifiers(Qt::NoModifier));
  }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
static app_testing::Register<StartupTest> registration;
#include "StartupTest.moc"
