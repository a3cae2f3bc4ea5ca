#pragma once
// The start-up check for a newer release: the build's version from "meta.txt" against
// the maker's update-information text, fetched with a short time limit because
// operators' networks are often closed to the internet.
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

class QLabel;
class QWidget;

namespace tkmt {

using MetaData = QMap<QString, QString>;

// A version that is not dot-separated whole numbers, or no build version at all.
class VersionParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RemoteRelease {
  QString version;
  QString platform;
  bool operator==(const RemoteRelease& other) const { return version == other.version && platform == other.platform; }
};

inline constexpr long UPDATE_CHECK_TIME_LIMIT_MS = 2000;
// The update information is a few lines; a reply beyond this is refused.
inline constexpr size_t UPDATE_REPLY_MAX_BYTES = 64 * 1024;

// "name=value" lines, split at the first "=", both trimmed; a later line wins. A missing
// file gives no entries.
MetaData readMetaFile(const QString& path);
// "v" and the build version, or "vtesting" without one.
QString versionLabelText(const MetaData& meta);
// "windows", "linux" or "mac".
QString platformWord();
// Every "TKMT-v<version>-...-<platform>.<ext>" line of the update text, in order.
std::vector<RemoteRelease> parseUpdateText(const QString& text);
// True when remote is newer than build, compared component by component. Throws
// VersionParseError when either is not dot-separated whole numbers.
bool isOutdated(const QString& build, const QString& remote);
// The first release for the platform that is newer than build, if any. Throws
// VersionParseError without a build version or for a version that does not parse.
std::optional<QString> newerRelease(const std::optional<QString>& build, const QString& text, const QString& platform);
// The text at url, decoded as UTF-8; none when it could not be fetched within the time
// limit (connecting included) or the server answered with an error.
std::optional<QString> fetchUpdateText(const QString& url, long timeLimitMs = UPDATE_CHECK_TIME_LIMIT_MS);
// The host of the update URL, as the log names the maker's site.
QString siteName(const QString& url);

// Shows the version in versionLabel, fetches the update text and shows the update notice
// over noticeParent when a newer release exists. Failures are only logged.
void runVersionCheck(QLabel* versionLabel, QWidget* noticeParent, const QString& metaPath, const QString& updateUrl);

}  // namespace tkmt
