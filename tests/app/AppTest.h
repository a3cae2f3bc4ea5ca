#pragma once
// Qt Test objects register themselves here; one executable runs them all.
#include <QObject>
#include <qwindowdefs.h>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace dedar {
class ProgressManager;
}
namespace tkmt {
enum class TaskOutcome;
}

namespace app_testing {

using TestFactory = std::function<QObject*()>;
std::vector<TestFactory>& registeredTests();

template <typename Test>
struct Register {
  Register() { registeredTests().push_back([] { return new Test; }); }
};

// Waits (with events flowing, in the test) until a task has ended and its threads are
// joined, as the window sees it; a task still running after a minute fails.
tkmt::TaskOutcome waitForTask(std::shared_ptr<dedar::ProgressManager> progress);

// Writes text to a file, creating it.
void writeFile(const QString& path, const QByteArray& text);
QByteArray readFile(const QString& path);

using Answer = std::function<void(QWidget*)>;

// Answers the modal boxes that open while it lives, one answer per box in order, and
// notes each as "title|text" (a folder box as "folder|title"). A box beyond the answers
// is noted as "unexpected" and closed, so no test hangs on it.
class ModalAnswers {
 public:
  explicit ModalAnswers(std::vector<Answer> answers = {});
  const QStringList& seen() const { return seen_; }
  bool allUsed() const { return next_ == answers_.size(); }

 private:
  void poll();

  QTimer timer_;
  QStringList seen_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
  QPointer<QWidget> last_;
};

// Runs step once, as soon as condition holds (checked every 2 ms while events run).
class WhenTrue {
 public:
  WhenTrue(std::function<bool()> condition, std::function<void()> step)
      : condition_(std::move(condition)), step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (done_ || !condition_()) return;
      done_ = true;
      step_();
    });
    timer_.start(2);
  }
  bool done() const { return done_; }

 private:
  QTimer timer_;
  std::function<bool()> condition_;
  std::function<void()> step_;
  bool done_ = false;
};

// As a window manager asks a window to close: WM_DELETE_WINDOW through the X server.
void sendWindowManagerClose(WId window);

// Clicks the button with this text (mnemonic marks ignored).
Answer press(const QString& button);
Answer key(int key);

// A fresh per-user data directory (XDG_DATA_HOME) with the application's folder in it,
// while it lives; the previous value comes back afterwards.
class DataHome {
 public:
  DataHome();
  ~DataHome();
  QString path() const { return dir_.path(); }
  QString filePath(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  bool wasSet_;
  QByteArray previous_;
};

// Sends the program's log, at every level, into a text while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<testing_support::TextSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace app_testing
