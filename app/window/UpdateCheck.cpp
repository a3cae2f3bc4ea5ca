#include "app/window/UpdateCheck.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>
#include <memory>
#include <mutex>
#include <string>

#include "app/window/Notices.h"

namespace tkmt {

namespace {

std::vector<qulonglong> versionNumbers(const QString& version) {
  static const QRegularExpression wholeNumber("^\\d+$");
  std::vector<qulonglong> numbers;
  for (const QString& part : version.split('.')) {
    const QString component = part.trimmed();
    bool ok = false;
    const qulonglong number = component.toULongLong(&ok);
    // Both tests are needed. A run of digits too long for 64 bits matches the pattern but fails
    // the conversion, and the pattern admits digits alone, without a sign. An empty component, as
    // in "1..2", fails too.
    if (!ok || !wholeNumber.match(component).hasMatch())
      throw VersionParseError("not a whole number: \"" + component.toStdString() + "\"");
    numbers.push_back(number);
  }
  return numbers;
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  // A short list of versions: a larger reply is not one, and aborts the transfer.
  if (body->size() + size * count > UPDATE_REPLY_MAX_BYTES) return 0;
  body->append(data, size * count);
  return size * count;
}

}  // namespace

MetaData readMetaFile(const QString& path) {
  MetaData meta;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return meta;
  QTextStream in(&file);
  in.setCodec("UTF-8");
  while (!in.atEnd()) {
    const QString line = in.readLine();
    const int equals = line.indexOf('=');
    // Lines without "=" are skipped; an empty value after it is still stored.
    if (equals < 0) continue;
    meta.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
  }
  return meta;
}

QString versionLabelText(const MetaData& meta) { return "v" + meta.value("build", "testing"); }

QString platformWord() {
#if defined(Q_OS_WIN)
  return "windows";
#elif defined(Q_OS_LINUX)
  return "linux";
#else
  return "mac";
#endif
}

std::vector<RemoteRelease> parseUpdateText(const QString& text) {
  // "." stops at a line end, so each match runs to the end of its line.
  static const QRegularExpression release("TKMT-v(.*)");
  std::vector<RemoteRelease> releases;
  auto matches = release.globalMatch(text);
  while (matches.hasNext()) {
    // "TKMT-v1.4.2-setup-windows.exe" captures "1.4.2-setup-windows.exe": the first piece gives
    // version "1.4.2", and the last, cut at its first dot, platform "windows". Without a hyphen
    // after the version both come from the same piece, and the platform then matches no platform
    // word.
    const QStringList pieces = matches.next().captured(1).trimmed().split('-');
    releases.push_back({pieces.first(), pieces.last().section('.', 0, 0).toLower()});
  }
  return releases;
}

bool isOutdated(const QString& build, const QString& remote) {
  const std::vector<qulonglong> current = versionNumbers(build);
  const std::vector<qulonglong> latest = versionNumbers(remote);
  for (size_t n = 0; n < latest.size(); ++n) {
    // Numbers are compared, not text, so "1.10" is newer than "1.9". A build that runs out of
    // components first counts as outdated, as "1.4" does against "1.4.1"; the other way round the
    // loop ends and the answer is false.
    if (n >= current.size() || latest[n] > current[n]) return true;
    if (latest[n] < current[n]) return false;
  }
  return false;
}

std::optional<QString> newerRelease(const std::optional<QString>& build, const QString& text, const QString& platform) {
  if (!build) throw VersionParseError("no build version");
  for (const RemoteRelease& release : parseUpdateText(text)) {
    // The platform is tested first, so a malformed version listed for another platform is not
    // parsed and cannot throw. The first newer entry in text order is returned, which need not be
    // the highest.
    if (release.platform == platform && isOutdated(*build, release.version)) return release.version;
  }
  return std::nullopt;
}

std::optional<QString> fetchUpdateText(const QString& url, long timeLimitMs) {
  static std::once_flag initialised;
  // libcurl's global set-up has to be done once before handles are used, and call_once keeps two
  // threads from doing it together.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::string body;
  const QByteArray address = url.toUtf8();
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.constData());
  // One limit for everything: name lookup, connecting, TLS and the transfer.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeLimitMs);
  // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports success for an answer such as 404, so the status is checked as well. Redirects
  // are not followed here and count as not fetched.
  if (result != CURLE_OK || status < 200 || status > 299) {
    spdlog::debug("Update information not fetched: {} (HTTP status {})", curl_easy_strerror(result), status);
    return std::nullopt;
  }
  return QString::fromUtf8(body.data(), static_cast<int>(body.size()));
}

QString siteName(const QString& url) { return QUrl(url).host(); }

void runVersionCheck(QLabel* versionLabel, QWidget* noticeParent, const QString& metaPath, const QString& updateUrl) {
  const QString platform = platformWord();
  const MetaData meta = readMetaFile(metaPath);
  // Done before the fetch, so the version is shown even when the network is closed.
  if (versionLabel) versionLabel->setText(versionLabelText(meta));

  spdlog::info("Checking for updates...");
  const std::string site = siteName(updateUrl).toStdString();
  const std::optional<QString> text = fetchUpdateText(updateUrl);
  if (!text) {
    spdlog::error("Could not connect to {}", site);
    return;
  }
  // A missing "build" entry stays empty here rather than becoming "testing" as on the label;
  // newerRelease then throws, and the check ends in the log.
  const std::optional<QString> build = meta.contains("build") ? std::optional<QString>(meta.value("build")) : std::nullopt;
  std::optional<QString> latest;
  try {
    latest = newerRelease(build, *text, platform);
  } catch (const VersionParseError& error) {
    spdlog::debug("Version data: {}", error.what());
    spdlog::error("Could not parse version data from {}", site);
    return;
  }
  // build can be dereferenced: newerRelease throws without one, so a latest release implies that
  // it is present.
  if (latest) (new UpdateAvailable(noticeParent))->show(*build, *latest);
}

}  // namespace tkmt
