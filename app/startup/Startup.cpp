#include "app/startup/Startup.h"

#include <fcntl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <map>

#include "app/common/AppLog.h"
#include "app/common/AppPaths.h"
#include "app/common/CertificateQuestion.h"
#include "app/common/TKMTHelper.h"
#include "app/window/Branding.h"
#include "app/window/Notices.h"
#include "app/settings/Settings.h"
#include "app/startup/TKDMExtension.h"
#include "app/window/UserInterface.h"
#include "dedar/FileLimit.h"
#include "dedar/LogLevel.h"
#include "dedar/Helper.h"
#include "dedar/Program.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace tkmt {

namespace {

constexpr double LOCK_WAIT_SECONDS = 1.0;

bool hasOption(const QStringList& arguments, const char* option) { return arguments.contains(QString(option)); }

void setVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The text after the first "=" up to a second one, without trailing white space.
std::optional<std::string> scalingValue(const std::string& line) {
  const auto equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;
  std::string value = line.substr(equals + 1);
  value = value.substr(0, value.find('='));
  value.erase(value.find_last_not_of(" \t\r\n\f\v") + 1);
  return value;
}

void writePid(const QString& pidPath) {
  const int fd =
      ::open(pidPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // a file left by an older version keeps its mode otherwise
  const std::string pid = std::to_string(::getpid());
  bool written = ::ftruncate(fd, 0) == 0 && ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
  ::close(fd);
  if (!written) spdlog::warn("Could not write {}.", pidPath.toStdString());
}

void killInstanceOf(const QString& pidPath, const FileLock& lock) {
  // A process id is short; never read more of a file that may be anything.
  std::ifstream file(pidPath.toStdString(), std::ios::binary);
  std::string start(64, '\0');
  file.read(start.data(), std::streamsize(start.size()));
  start.resize(std::size_t(file.gcount()));
  const auto pid = dedar::parseWholeText(start.substr(0, start.find('\n')));
  // A stale pid file may name a process id that now belongs to something else, and 0 or
  // -1 would signal whole groups: only the holder of the lock is ended. That holder may
  // run from another path or an upgraded program file, so the program is not compared.
  if (!pid || *pid <= 1 || *pid > std::numeric_limits<pid_t>::max() || pid_t(*pid) == ::getpid()) return;
  if (!lock.isHeldBy(long(*pid))) {
    spdlog::warn("Not ending process {}: it does not hold the lock.", *pid);
    return;
  }
  ::kill(pid_t(*pid), SIGKILL);
}

// SIGTERM and SIGINT end the event loop, so the lock and pid file are cleaned up.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto ignored = ::write(quitPipe[1], &byte, 1);
}

void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The pid file of the running instance, for the crash notice's way out.
QString runningPidPath;

// Releases the lock and removes the pid file on every way out.
struct InstanceGuard {
  std::unique_ptr<FileLock> lock;
  QString pidPath;
  ~InstanceGuard() {
    if (!lock) return;
    // The file first: once the lock is free, a new instance may write its own.
    QFile::remove(pidPath);
    runningPidPath.clear();
    lock->release();
  }
};

}  // namespace

FileLock::FileLock(const QString& path) {
  fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw LockFileUnavailable(path, std::strerror(errno));
  ::fchmod(fd_, 0600);  // a file left by an older version keeps its mode otherwise
}

FileLock::~FileLock() {
  release();
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::acquire(double seconds, dedar::Clock& clock) {
  if (fd_ < 0) return false;
  const double deadline = clock.now() + seconds;
  while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
    if (clock.now() >= deadline) return false;
    clock.sleep(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {

// Through the process's open files, where /proc lets us see them.
bool holdsThroughItsFiles(long pid, const struct stat& ours) {
  namespace fs = std::filesystem;
  const fs::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
    struct stat theirs {};
    if (::stat(it->path().c_str(), &theirs) != 0 || theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)
      continue;
    // The kernel lists the locks held through an open file in its fdinfo.
    std::ifstream info(process / "fdinfo" / it->path().filename());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool FileLock::isHeldBy(long pid) const {
  struct stat ours {};
  if (::fstat(fd_, &ours) != 0) return false;
  if (holdsThroughItsFiles(pid, ours)) return true;
  // /proc/locks is readable by everyone, also for an instance that is not dumpable
  // (whose /proc/PID/fd is not): "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF".
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(ours.st_dev), minor(ours.st_dev),
                static_cast<unsigned long long>(ours.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, where;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter, not the holder
    else if (fields >> mode >> access >> holder >> where; kind == "FLOCK" && holder == std::to_string(pid) &&
                                                           where == file)
      return true;
  }
  return false;
}

void FileLock::release() {
  if (held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

bool set_environment_variables(const QString& appDir) {
  spdlog::info("Opening environment variables from config file.");
#ifdef Q_OS_LINUX
  setVariable("QT_QPA_PLATFORM", "xcb");
  setVariable("GDK_BACKEND", "x11");
  // Only a default: users on another display (remote X, a second seat) keep theirs.
  ::setenv("DISPLAY", ":0", 0);
#endif
  // Scaling the user asked for in the environment wins over the stored setting, which
  // is only what the settings dialog's slider chose for everyone else.
  for (const char* name : {"QT_SCALE_FACTOR", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"}) {
    if (qEnvironmentVariableIsEmpty(name)) continue;
    spdlog::info("Display scaling taken from the environment ({}).", name);
    const auto whole = dedar::parseWholeText(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR").toStdString());
    return whole && *whole != 0;
  }
  std::ifstream file(QDir(appDir).filePath(CONFIG_FILE_NAME).toStdString());
  const bool fileExists = file.is_open();
  for (std::string line; std::getline(file, line);) {
    const auto value = scalingValue(line);
    if (!value) continue;
    if (line.find("screen_scale_factor") != std::string::npos) setVariable("QT_AUTO_SCREEN_SCALE_FACTOR", *value);
    else if (line.find("qt_scale_factor") != std::string::npos) setVariable("QT_SCALE_FACTOR", *value);
  }
  const char* autoScale = std::getenv("QT_AUTO_SCREEN_SCALE_FACTOR");
  const auto whole = autoScale ? dedar::parseWholeText(autoScale) : std::nullopt;
  if (!fileExists || !whole) {
    spdlog::info("Error loading config file, using default environment variables.");
    setVariable("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    setVariable("QT_SCALE_FACTOR", "0");
    return false;
  }
  return *whole != 0;
}

bool lockfile_window() {
  QMessageBox box;
  box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  box.setWindowTitle("Active TKMT instance found");
  box.setText(
      "There may be another instance of TKMT currently running. Would you like TKMT to try close that other "
      "instance and start normally?");
  QPushButton* no = box.addButton("No", QMessageBox::RejectRole);
  QPushButton* yes = box.addButton("Yes", QMessageBox::YesRole);
  // Otherwise Qt makes "Yes" the default, and Return would end the other instance.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

std::unique_ptr<FileLock> acquire_lockfile(const QString& lock_path, const QString& pid_path,
                                           const QStringList& arguments, const std::function<bool()>& askUser,
                                           dedar::Clock& clock) {
  auto lock = std::make_unique<FileLock>(lock_path);
  if (!lock->acquire(LOCK_WAIT_SECONDS, clock)) {
    const bool closeOther = hasOption(arguments, "--forced") || askUser();
    if (!closeOther || !QFileInfo::exists(pid_path)) handle_lockfile_exception(lock.get());
    killInstanceOf(pid_path, *lock);
    if (!lock->acquire(LOCK_WAIT_SECONDS, clock)) handle_lockfile_exception(lock.get());
  }
  writePid(pid_path);
  return lock;
}

void handle_lockfile_exception(FileLock* lock) {
  if (lock) lock->release();
  throw AnotherInstance();
}

std::shared_ptr<spdlog::logger> setup_application(const QStringList& arguments, const QString& appDir,
                                                  std::uint64_t maxLogBytes) {
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<RotatingLogSink>(QDir(appDir).filePath("output.log").toStdString(), maxLogBytes)};
  if (hasOption(arguments, "--debug")) {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    sinks.back()->set_formatter(makeLogFormatter());
  } else if (hasOption(arguments, "--export-tkdm")) {
    // Before the alterations below: the catalogue as the library defines it.
    dedar::exportCatalogueCsv(std::cout);
    std::cout.flush();
  }
  auto logger = std::make_shared<spdlog::logger>("tkmt", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  dedar::set_registers(TKDMExtension::TKDM_REGISTER_ADDITIONS_AND_ALTERATIONS());

  spdlog::info("Logfile initiated");
  spdlog::info("TKMT init {}", QDateTime::currentDateTime().toString("dd-MM-yyyy HH:mm:ss").toStdString());
  spdlog::info("Main current working directory: {}", QDir::currentPath().toStdString());
  const QString resources = applicationPath();
  QDir::setCurrent(resources);
  spdlog::info("Set CWD to {}", resources.toStdString());
  dedar::raiseOpenFileLimit();
  return logger;
}

const char* const kTkmtHelp = R"(usage: tkmt [--targets FILE] [--debug] [--forced] [--export-tkdm]
       tkmt -h|--help|--version

The window application: finds the rings of networked PDUs and power meters, shows
every unit in a table and a topology graph, reads and writes registers of many devices
at once, renumbers, reboots and locates units and updates their firmware.

options:
  --targets FILE   open with the interfaces of a targets file loaded (the targets file
                   of dedar); subnets such as 10.1.2.* are scanned first
  --debug          log at debug level, also to standard error
  --forced         when another instance holds the lock, end it without asking
  --export-tkdm    print the register catalogue as CSV first (not with --debug)
  -h, --help       show this help (no display needed)
  --version        print the version (no display needed)
)";

namespace {

// Qt's own options (in their "--" form), and whether each takes a value.
const std::map<QString, bool>& qtOptions() {
  static const std::map<QString, bool> options = {
      {"--platform", true},    {"--platformpluginpath", true}, {"--platformtheme", true}, {"--plugin", true},
      {"--qwindowgeometry", true}, {"--qwindowicon", true},  {"--qwindowtitle", true},    {"--session", true},
      {"--display", true},     {"--geometry", true},           {"--style", true},         {"--stylesheet", true},
      {"--qmljsdebugger", true}, {"--reverse", false},         {"--widgetcount", false},  {"--nograb", false},
      {"--dograb", false},     {"--sync", false},              {"--testability", false}};
  return options;
}

}  // namespace

std::optional<int> answerWithoutWindow(const QStringList& arguments) {
  for (int n = 0; n < arguments.size(); ++n) {
    const QString& argument = arguments[n];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kTkmtHelp, stdout);
      std::fflush(stdout);
      return 0;
    }
    if (argument == "--version") {
      dedar::printVersion("tkmt");
      return 0;
    }
  }
  for (int n = 0; n < arguments.size(); ++n) {
    const QString& argument = arguments[n];
    if (argument == "--targets") {
      ++n;  // a missing file is said in the window
      continue;
    }
    if (argument == "--debug" || argument == "--forced" || argument == "--export-tkdm") continue;
    // Qt reads its options with one dash or two, and "--style=fusion" as well.
    if (!argument.startsWith("--")) continue;
    const auto qt = qtOptions().find(argument.section('=', 0, 0));
    if (qt != qtOptions().end()) {
      if (qt->second && !argument.contains('=')) ++n;
      continue;
    }
    dedar::printUsageError("tkmt", "unknown option '" + argument.toStdString() + "'");
    return 2;
  }
  return std::nullopt;
}

std::optional<QString> targetsOption(const QStringList& arguments) {
  const int at = arguments.indexOf("--targets");
  if (at < 0) return std::nullopt;
  const QString file = arguments.value(at + 1);
  if (file.isEmpty() || file.startsWith("--")) return QString();
  return QFileInfo(file).absoluteFilePath();
}

void CrashHandler(const QString& kind, const QString& message, const QString& origin) {
  spdlog::error("Exception: {}, {}, {}", kind.toStdString(), message.toStdString(), origin.toStdString());
  // Widgets exist on the window thread only.
  const auto* app = QApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowIcon(QIcon(brandResource("logo.png")));
    box->setWindowTitle("Crash handler");
    box->setText("An unhandled exception occurred. Please report the problem\nin the support section or via email to " +
                 brand().e_mail + ".");
    box->addButton("Exit program", QMessageBox::YesRole);
    box->exec();
  }
  if (!runningPidPath.isEmpty()) QFile::remove(runningPidPath);  // the lock ends with the process
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(1);
}

std::optional<QString> prepareDataFolder(const QString& dir) {
  QDir().mkpath(dir);
  const QByteArray path = QFile::encodeName(dir);
  struct stat info {};
  if (::stat(path.constData(), &info) != 0)
    return "The data folder " + dir + " cannot be created: " + QString::fromLocal8Bit(std::strerror(errno)) + ".";
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    return "The data folder " + dir + " is not a folder of yours. Settings, log and device lists may hold secrets, "
           "so TKMT keeps them only in a folder of its user's own: move it away and start again.";
  // Settings, log and device files may hold secrets: the folder is its owner's alone.
  if (!dedar::Helper::restrictFolderToOwner(path.toStdString()))
    return "The data folder " + dir + " cannot be made accessible to its owner alone: " +
           QString::fromLocal8Bit(std::strerror(errno)) + ".";
  for (const QString& name : QStringList{"pid.txt", "tkmt.lock", CONFIG_FILE_NAME}) {
    if (QFileInfo(QDir(dir).filePath(name)).isSymLink())
      return QDir(dir).filePath(name) + " is a symbolic link; TKMT writes only files of its own there. Remove it and "
                                        "start again.";
  }
  return std::nullopt;
}

Application::Application(int& argc, char** argv) : argc_(argc), argv_(argv) {}

Application::~Application() = default;

int Application::start_application() {
  const QString appDir = appDirPath();
  const bool highDpi = set_environment_variables(appDir);
  qapp_ = std::make_unique<QApplicationKeyBind>(highDpi, argc_, argv_);
  qapp_->setApplicationName("TKMT");
  // Docks match the window to tkmt.desktop, and so find its icon.
  qapp_->setDesktopFileName("tkmt");
  qapp_->setOrganizationName("Tessark");
  qapp_->setOrganizationDomain(brand().domain());
  qapp_->setStyle("fusion");
  if (const auto problem = prepareDataFolder(appDir)) {
    std::cerr << problem->toStdString() << std::endl;
    QMessageBox::critical(nullptr, "TKMT cannot start", *problem);
    return 1;
  }

  const QStringList arguments = qapp_->arguments();
  // Before start-up changes the working directory, which a relative path refers to.
  const auto targets = targetsOption(arguments);
  InstanceGuard instance{nullptr, appDirPath("pid.txt")};
  instance.lock = acquire_lockfile(appDirPath("tkmt.lock"), instance.pidPath, arguments);
  runningPidPath = instance.pidPath;
  quitOnSignals(*qapp_);
  setup_application(arguments, appDir, LOG_MAX_BYTES);

  try {
    Settings settings(appDirPath(CONFIG_FILE_NAME));
    settings.check_version(appDir);
    settings.setCertificateTrust(
        std::make_shared<WindowCertificateTrust>(appDirPath("certificate_pins.json").toStdString()));
    if (QFileInfo::exists(settings.fileName()))
      spdlog::info("Loading TKMT config settings.");
    else
      spdlog::info("TKMT config does not exist in local config, creating default config.");
    spdlog::info("AppDir path = {}", appDir.toStdString());

    // A hand-edited flag that is no number must not keep the program from starting.
    const QString logSetting = settings.value("write_log_enabled", "0").toString();
    const auto logEnabled = dedar::parseWholeText(logSetting.toStdString());
    if (!logEnabled)
      spdlog::warn("Ignoring the setting write_log_enabled = \"{}\": not a whole number.", logSetting.toStdString());
    const bool debug = logEnabled.value_or(0) != 0 || arguments.contains("--debug");
    spdlog::default_logger()->set_level(debug ? dedar::debugLogLevel() : spdlog::level::warn);

    UserInterface window(settings);
    window.check_version();
    window.show();
    if (targets) {
      // Once the event loop runs, so the window is on screen while the devices load.
      QTimer::singleShot(0, &window, [&window, path = *targets] {
        if (path.isEmpty())
          TKMTHelper::popup(&window, "--targets needs a file: tkmt --targets FILE (the format of dedar -t).");
        else
          window.loadTargetsFile(path);
      });
    }
    return qapp_->exec();
  } catch (const std::exception& failure) {
    spdlog::error("{}", withDetails("Application terminated unexpected.", describeFailure(failure)));
    return 1;
  }
}

int runMain(int argc, char** argv) {
  QStringList arguments;
  for (int n = 1; n < argc; ++n) arguments << QString::fromLocal8Bit(argv[n]);
  if (const auto status = answerWithoutWindow(arguments)) return *status;
  // No log output exists before the log file is set up.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("tkmt", std::make_shared<spdlog::sinks::null_sink_mt>()));
  spdlog::set_level(spdlog::level::warn);
  Application application(argc, argv);
  try {
    return application.start_application();
  } catch (const AnotherInstance&) {
    if (application.qapp()) {
      auto* notice = new InstanceFail;
      notice->show();
      delete notice;
    }
    return 0;
  } catch (const LockFileUnavailable& failure) {
    // Said plainly: the other-instance notice would send the user looking for a process.
    std::cerr << failure.what() << std::endl;
    if (application.qapp())
      QMessageBox::critical(nullptr, "TKMT cannot start",
                            QString::fromStdString(failure.what()) +
                                "\n\nCheck that the directory exists and that you may write to it.");
    return 1;
  } catch (const std::exception& failure) {
    spdlog::error("{}", withDetails("Application encountered internal error.", describeFailure(failure)));
    CrashHandler(typeid(failure).name(), QString::fromStdString(describeFailure(failure)), "start-up");
  }
}

}  // namespace tkmt
