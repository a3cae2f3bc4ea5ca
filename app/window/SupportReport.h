#pragma once
// The support report: the application's files packed into one ZIP archive that an
// operator can send to the maker. It carries no password or key.
#include <QString>
#include <QStringList>

namespace dedar {
class DeviceManager;
}

namespace tkmt {

// The files copied from the application-data directory, each when it exists.
inline const QStringList REPORT_FILES = {"devices.json", "output.log", "write.log", "tkmt_config.ini",
                                         "dedar_config.json"};

// The archive a report chosen as chosenPath gets: the chosen name without ".zip", with
// "_1", "_2", ... appended while a folder or ZIP file of that name exists beside it.
QString supportReportArchivePath(const QString& chosenPath);

// Saves the device list as "devices.json" in appDir, copies the report files into a
// folder named after the archive, packs that folder into the archive and removes it.
// Returns the archive's path. Throws std::runtime_error, with what the operator can do
// about it, when the folder or the archive cannot be written.
QString createSupportReport(const QString& chosenPath, const QString& appDir, dedar::DeviceManager& devices);

// A settings or configuration file's text with the values of password and key entries
// replaced by "***" (the credential store keeps them, but an older file may not have
// handed them over yet).
QByteArray withoutSecrets(const QString& fileName, const QByteArray& text);

}  // namespace tkmt
