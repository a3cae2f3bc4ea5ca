#pragma once
// Qt Test objects register themselves here; one executable runs them all.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dedar {
class ProgressManager;
}
namespace tkmt {
enum class TaskOutcome;
}

namespace spdlog {
class logger;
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
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace app_testing
