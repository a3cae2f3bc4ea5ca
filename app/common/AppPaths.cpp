/*
 * Works out two directories: the per-user data folder that suits the platform, and the folder that
 * holds the program's resources.
 */
#include "app/common/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tkmt {

QString appDirPath(const QString& fileName) {
#if defined(Q_OS_WIN)
  const QDir base(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));  // local app data
  const QString dir = base.filePath("Tessark/TKMT");
#elif defined(Q_OS_MACOS)
  const QString dir = QDir::home().filePath("Library/Application Support/TKMT");
#else
  // XDG_DATA_HOME, by default ~/.local/share.
  const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath("TKMT");
#endif
  return fileName.isEmpty() ? dir : QDir(dir).filePath(fileName);
}

QString applicationPath() {
  const QDir programDir(QCoreApplication::applicationDirPath());
  // For a program in /usr/bin this is /usr/share/tkmt; canonicalPath removes the ".." and follows
  // symbolic links. If there is no such folder, the program's own directory is returned.
  const QString installed = programDir.filePath("../share/tkmt");
  if (QFileInfo(installed).isDir()) return QDir(installed).canonicalPath();
  return programDir.path();
}

}  // namespace tkmt
