#include "app/window/SupportReport.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/settings/ScanPresets.h"
#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"

namespace tkmt {

namespace {

const QString ZIP_SUFFIX = ".zip";
const QByteArray SECRET_MASK = "***";

QStringList secretKeys() {
  QStringList keys;
  for (const auto& key : dedar::secretSettingKeys()) keys << QString::fromStdString(key);
  return keys;
}

// INI lines such as "2\webapi_password=..." (array entries) or "ipapi_factory_key=...".
QByteArray iniWithoutSecrets(const QByteArray& text) {
  const QStringList keys = secretKeys();
  QList<QByteArray> lines = text.split('\n');
  for (QByteArray& line : lines) {
    const int equals = line.indexOf('=');
    // Section headers, blank lines and lines that begin with "=" have no key and stay as they are.
    if (equals <= 0) continue;
    // Reduces the key to its last part after any backslash or slash, so "2\webapi_password" is
    // compared as "webapi_password".
    const QString key = QString::fromUtf8(line.left(equals)).trimmed().section('\\', -1).section('/', -1);
    if (!keys.contains(key)) continue;
    // The text was split at "\n" alone, so a line from a CRLF file still ends in "\r". It is cut
    // off with the value and must be put back to keep the file's line ends.
    const bool crlf = line.endsWith('\r');
    line = line.left(equals + 1) + SECRET_MASK + (crlf ? "\r" : "");
  }
  return lines.join('\n');
}

// Members such as "ipapi_factory_key": "..." or "webapi_factory_passwords": [...],
// wherever they stand in the JSON text.
QByteArray jsonWithoutSecrets(const QByteArray& text) {
  static const QString string = "\"(?:[^\"\\\\]|\\\\.)*\"";
  // Group 1 holds the quoted name, the colon and the space around it, and is kept. Group 2 is the
  // value: a string with its escapes, a flat array, or a bare word or number up to the next comma,
  // bracket, brace or space. The pattern is built once, on the first call.
  static const QRegularExpression member("(\"(?:" + secretKeys().join('|') + ")\"\\s*:\\s*)(" + string +
                                         "|\\[(?:[^\\[\\]\"]|" + string + ")*\\]|[^,}\\]\\s]+)");
  // The mask is written as a JSON string whatever the value was: "ipapi_factory_key": 1234 becomes
  // "ipapi_factory_key": "***", and an array becomes one string too.
  return QString::fromUtf8(text).replace(member, "\\1\"" + QString::fromUtf8(SECRET_MASK) + "\"").toUtf8();
}

void copyIntoReport(const QString& source, const QString& target) {
  const QString name = QFileInfo(source).fileName();
  bool copied = false;
  // Files with these two endings are read whole and masked; the logs are copied byte for byte.
  if (name.endsWith(".ini") || name.endsWith(".json")) {
    QFile in(source);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves no half-written copy in the report folder.
    QSaveFile out(target);
    if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly)) {
      out.write(withoutSecrets(name, in.readAll()));
      copied = out.commit();
    }
  } else {
    copied = QFile::copy(source, target);
  }
  // A failed copy is logged and the report goes on without the file.
  if (!copied) spdlog::warn("Could not copy {} into the report", source.toStdString());
}

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// The folder itself and its files, under the folder's name, deflated.
void packFolder(const QString& folder, const QString& archivePath) {
  const QByteArray archive = QFile::encodeName(archivePath);
  // The archive holds the log: its owner's alone from the start (libzip keeps the mode
  // of the file it replaces).
  const int fd = ::open(archive.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  ::close(fd);
  int code = 0;
  zip_t* zip = zip_open(archive.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    ::unlink(archive.constData());
    throw std::runtime_error(text);
  }
  auto fail = [zip, &archive]() {
    const std::string text = zipErrorText(zip_get_error(zip));
    zip_discard(zip);
    ::unlink(archive.constData());
    throw std::runtime_error(text);
  };
  const QString name = QFileInfo(folder).fileName();
  // Unpacked, the entries are as private as the files they came from.
  const zip_int64_t folderIndex = zip_dir_add(zip, name.toUtf8().constData(), ZIP_FL_ENC_UTF_8);
  if (folderIndex < 0 ||
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(folderIndex), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t{040700} << 16) < 0)
    fail();
  for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
    zip_source_t* source = zip_source_file(zip, QFile::encodeName(file.absoluteFilePath()).constData(), 0, 0);
    if (!source) fail();
    const QByteArray entry = (name + "/" + file.fileName()).toUtf8();
    const zip_int64_t index = zip_file_add(zip, entry.constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail();
    }
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t{0100600} << 16) < 0)
      fail();
  }
  // The files are read and compressed only now.
  if (zip_close(zip) < 0) fail();
  ::chmod(archive.constData(), 0600);
}

}  // namespace

QByteArray withoutSecrets(const QString& fileName, const QByteArray& text) {
  if (fileName.endsWith(".ini")) return iniWithoutSecrets(text);
  if (fileName.endsWith(".json")) return jsonWithoutSecrets(text);
  return text;
}

QString supportReportArchivePath(const QString& chosenPath) {
  const QFileInfo chosen(chosenPath);
  const QDir dir = chosen.absoluteDir();
  QString name = chosen.fileName();
  if (name.endsWith(ZIP_SUFFIX)) name.chop(ZIP_SUFFIX.size());
  QString candidate = name;
  // The folder and the archive share one stem, so both must be free. With "site.zip" chosen and a
  // folder "site" present, the loop tries "site_1" and returns "site_1.zip" if neither form of it
  // exists.
  for (int n = 1; dir.exists(candidate) || dir.exists(candidate + ZIP_SUFFIX); ++n)
    candidate = name + "_" + QString::number(n);
  return dir.filePath(candidate + ZIP_SUFFIX);
}

QString createSupportReport(const QString& chosenPath, const QString& appDir, dedar::DeviceManager& devices) {
  const QString archivePath = supportReportArchivePath(chosenPath);
  QString folder = archivePath;
  folder.chop(ZIP_SUFFIX.size());
  if (!QDir().mkdir(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
    throw std::runtime_error("Could not create the report folder " + QDir::toNativeSeparators(folder).toStdString() +
                             ". Choose a folder you can write to and generate the report again.");
  }
  spdlog::info("Temporary working directory: {}", folder.toStdString());

  const QDir app(appDir);
  // The device file leaves out connection parameters and the secret registers' values.
  devices.saveFile(app.filePath("devices.json").toStdString());
  for (const QString& name : REPORT_FILES) {
    if (QFileInfo(app.filePath(name)).isFile()) copyIntoReport(app.filePath(name), QDir(folder).filePath(name));
  }

  try {
    packFolder(folder, archivePath);
  } catch (const std::exception& error) {
    QDir(folder).removeRecursively();
    throw std::runtime_error("Could not write the report archive " +
                             QDir::toNativeSeparators(archivePath).toStdString() + " (" + error.what() +
                             "). Choose a folder you can write to, with free space, and generate the report again.");
  }
  QDir(folder).removeRecursively();
  return archivePath;
}

}  // namespace tkmt
