#pragma once
// Start-up of the window application: display scaling, the application object, one
// instance per user, the log, the settings store and the main window.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/startup/QApplicationKeyBind.h"
#include "dedar/Clock.h"

namespace spdlog {
class logger;
}

namespace tkmt {

class AnotherInstance : public std::runtime_error {
 public:
  AnotherInstance() : std::runtime_error("Another instance of this application currently holds the lock.") {}
};

// The lock file cannot be created or opened (a data directory that cannot be written,
// say): a different trouble from another instance holding the lock.
class LockFileUnavailable : public std::runtime_error {
 public:
  LockFileUnavailable(const QString& path, const std::string& reason)
      : std::runtime_error("Cannot create the lock file " + path.toStdString() + ": " + reason) {}
};

// An exclusive operating-system lock on a file; freed on release, destruction or the
// death of the process.
class FileLock {
 public:
  // Throws LockFileUnavailable when the file cannot be opened or created.
  explicit FileLock(const QString& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Tries until the time limit has passed.
  bool acquire(double seconds, dedar::Clock& clock);
  void release();
  bool held() const { return held_; }
  // Whether the process pid holds a lock on this same file (Linux: its open files).
  bool isHeldBy(long pid) const;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Reads the scaling lines of the settings file in appDir and sets the environment for
// Qt; returns the high-DPI flag.
bool set_environment_variables(const QString& appDir);

// Asks whether to close the other instance; true for "Yes".
bool lockfile_window();

// Takes the single-instance lock (waiting at most 1 s), closing the instance named in
// the pid file when "--forced" is given or the user agrees, and writes our process id.
// That process is ended only when it holds the lock, whatever program file it runs.
// Throws AnotherInstance, or LockFileUnavailable when the lock file cannot be created.
std::unique_ptr<FileLock> acquire_lockfile(const QString& lock_path, const QString& pid_path,
                                           const QStringList& arguments,
                                           const std::function<bool()>& askUser = lockfile_window,
                                           dedar::Clock& clock = dedar::Clock::system());
[[noreturn]] void handle_lockfile_exception(FileLock* lock);

// The log: "output.log" in appDir (rotating at maxBytes), the console with "--debug";
// prints the catalogue for "--export-tkdm" and applies the application's catalogue
// alterations.
std::shared_ptr<spdlog::logger> setup_application(const QStringList& arguments, const QString& appDir,
                                                  std::uint64_t maxLogBytes);

// What the command line asks before any display is needed: nullopt to start the window,
// or the exit status after printing the help (0), the version (0) or a mistake in the
// options (2: named, then "Try 'tkmt --help'."). Options of Qt itself (such as
// --platform or --style) pass through to Qt.
std::optional<int> answerWithoutWindow(const QStringList& arguments);

extern const char* const kTkmtHelp;

// The file of "--targets FILE", made absolute against the working directory of the
// call (start-up changes it later): absent without the option, empty when no file
// follows it.
std::optional<QString> targetsOption(const QStringList& arguments);

// Creates the data folder and makes it its owner's alone; why that failed (a folder
// of another user, a symlink, a mode that cannot be set), or nullopt. The pid, lock and
// settings files in it may not be symlinks either.
std::optional<QString> prepareDataFolder(const QString& dir);

// Logs the failure and shows the crash notice; ends the process with exit code 1.
[[noreturn]] void CrashHandler(const QString& kind, const QString& message, const QString& origin);

// Steps from display scaling to the end of the event loop. The application object
// outlives the call so main can still show a notice after a failure.
class Application {
 public:
  Application(int& argc, char** argv);
  ~Application();
  // Throws AnotherInstance when another instance keeps the lock.
  int start_application();
  QApplicationKeyBind* qapp() const { return qapp_.get(); }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplicationKeyBind> qapp_;
};

// The entry: start-up, then the notices for a second instance or a failure.
int runMain(int argc, char** argv);

}  // namespace tkmt
