#pragma once
#include <QString>

namespace tkmt {

// The per-user, non-roamed application-data directory ("TKMT"), or a file in it. Does
// not create the directory.
QString appDirPath(const QString& fileName = {});

// The directory that holds the program's resource files: an installed package's
// share/tkmt, otherwise the program's own directory (the build copies them there).
QString applicationPath();

}  // namespace tkmt
