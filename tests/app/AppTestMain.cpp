/*
 * Runs the registered Qt Test classes in one executable and implements the helpers they share.
 * Static Register objects fill registeredTests() before main() starts; main() then creates the
 * application and builds, runs and destroys one test object at a time. Modal boxes are answered
 * from a timer, because the code that opened a box is blocked in its event loop. DataHome and
 * LogCapture replace process-wide state and put it back when destroyed, so overlapping instances
 * must end in reverse order.
 */
#include <spdlog/spdlog.h>

#include <QFile>
#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QWindow>
#include <QtTest>

#include "app/common/AppPaths.h"
#include "app/common/TaskWatcher.h"
#include "app/startup/QApplicationKeyBind.h"
#include "tests/app/AppTest.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>

namespace app_testing {

void sendWindowManagerClose(WId window) {
  // A connection of its own, apart from Qt's. Without an X server nothing is sent.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, X delivers the event to the client that created the window.
  XSendEvent(display, static_cast<Window>(window), False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

tkmt::TaskOutcome waitForTask(std::shared_ptr<dedar::ProgressManager> progress) {
  tkmt::TaskWatcher watcher(std::move(progress));
  // The spy must be listening before start(), or an early finish would be missed.
  QSignalSpy finished(&watcher, &tkmt::TaskWatcher::finished);
  watcher.start();
  if (!finished.wait(60000)) {
    // qFail records the failure but does not return, hence the explicit result.
    QTest::qFail("the task did not end within a minute", __FILE__, __LINE__);
    return tkmt::TaskOutcome::Failed;
  }
  return finished.first().first().value<tkmt::TaskOutcome>();
}

std::vector<TestFactory>& registeredTests() {
  // Built on first use, so it exists whichever source file's static Register runs first.
  static std::vector<TestFactory> tests;
  return tests;
}

void writeFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  // A failure returns from this helper only; the calling test runs on.
  QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  file.write(text);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads the same as an empty one.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ModalAnswers::ModalAnswers(std::vector<Answer> answers) : answers_(std::move(answers)) {
  QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
  timer_.start(10);
}

void ModalAnswers::poll() {
  QWidget* box = QApplication::activeModalWidget();
  // Answered once on screen: closing a box the display has not mapped yet upsets X.
  if (!box || box == last_ || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
  // Noted before the answer runs, since an answer may let events flow and poll() be entered again.
  // The QPointer clears itself when the box is destroyed, so a new box at the same address still
  // counts as new.
  last_ = box;
  if (auto* folder = qobject_cast<QFileDialog*>(box))
    seen_ << "folder|" + folder->windowTitle();
  else if (auto* message = qobject_cast<QMessageBox*>(box))
    seen_ << message->windowTitle() + "|" + message->text();
  else
    seen_ << "other|" + box->windowTitle();
  if (next_ < answers_.size()) return answers_[next_++](box);
  seen_ << "unexpected";
  box->close();
}

Answer press(const QString& button) {
  return [button](QWidget* box) {
    for (QAbstractButton* candidate : box->findChildren<QAbstractButton*>())
      if (candidate->text().remove('&') == button) return candidate->click();
    box->close();
    QFAIL(qPrintable("no button " + button));
  };
}

Answer key(int key) {
  return [key](QWidget* box) { QTest::keyClick(box, Qt::Key(key)); };
}

// The flag tells an unset variable from an empty one, which qgetenv() returns alike.
DataHome::DataHome() : wasSet_(qEnvironmentVariableIsSet("XDG_DATA_HOME")), previous_(qgetenv("XDG_DATA_HOME")) {
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
  QDir().mkpath(tkmt::appDirPath());
}

DataHome::~DataHome() {
  if (wasSet_)
    qputenv("XDG_DATA_HOME", previous_);
  else
    qunsetenv("XDG_DATA_HOME");
}

LogCapture::LogCapture()
    : sink_(std::make_shared<testing_support::TextSink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

}  // namespace app_testing

int main(int argc, char** argv) {
  tkmt::QApplicationKeyBind app(false, argc, argv);
  int failures = 0;
  // TKMT_TEST_CLASSES=A,B runs only those test classes (while working on them).
  const QStringList only = qEnvironmentVariable("TKMT_TEST_CLASSES").split(',', Qt::SkipEmptyParts);
  for (const auto& make : app_testing::registeredTests()) {
    std::unique_ptr<QObject> test(make());
    if (!only.isEmpty() && !only.contains(test->metaObject()->className())) continue;
    failures += QTest::qExec(test.get(), argc, argv);
  }
  // Reduced to 0 or 1, because an exit status keeps only eight bits: 256 failures would read as
  // success.
  return failures == 0 ? 0 : 1;
}
