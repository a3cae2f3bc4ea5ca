#pragma once
// The window application's settings store: one INI file ("tkmt_config.ini") holding the
// application's settings, the library's configuration under "dedar/" and the saved
// scan presets. It is the window's configuration provider for every library object.
//
// It wraps a QSettings instead of being one so that every access goes through one
// lock: library workers read through getConfig while the window writes.
#include <QList>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/settings/SecretStore.h"
#include "dedar/ConfigProvider.h"

namespace tkmt {

inline const QString CONFIG_FILE_NAME = "tkmt_config.ini";
inline const QString KEY_MAGIC = "VERSION-MAGIC";
inline const QString SECTION_DEDAR = "dedar";
inline const QString SECTION_SCAN_PRESETS = "scan-presets";
inline const QStringList VERSION_0_FILE_NAMES = {"dedar_config.json", "rememberme.json", "tkmt_config.ini"};

// The application's own settings with their defaults, in order.
const QList<QPair<QString, int>>& TKMT_DEFAULT_SETTINGS();
// Application and library keys merged into one key-to-default object.
const dedar::Json& KNOWN_DEFAULT_CONFIG();

class UnknownConfigKey : public std::out_of_range {
 public:
  UnknownConfigKey() : std::out_of_range("Unknown TKMT configuration key.") {}
};

using SettingsValues = QList<QPair<QString, QVariant>>;

class Settings : public dedar::ConfigProvider {
 public:
  static constexpr int VERSION = 1;
  static constexpr int MAGIC = 227459770;
  static constexpr int magic_version() { return MAGIC + VERSION; }

  // The file need not exist. The credential store keeps the secrets of scan presets;
  // by default the platform's.
  explicit Settings(const QString& filePath, std::shared_ptr<SecretStore> secrets = nullptr);

  QString fileName() const;
  SecretStore& secretStore() const { return *secrets_; }

  // Migrates files of an older layout found in settingsPath (the application-data
  // directory); returns the backup directory when it did.
  std::optional<QString> check_version(const QString& settingsPath);

  // Marks the file with the current version and writes it.
  void sync();
  // Library keys are stored under "dedar/".
  void setValue(const QString& key, const QVariant& value);
  void set_values(const SettingsValues& values);
  // Plain access by full key: library keys need their "dedar/" prefix here.
  QVariant value(const QString& key, const QVariant& defaultValue = {}) const;
  bool contains(const QString& key) const;
  // Every stored value as read; with a section, only that group's keys, relative to it.
  QVariantMap to_dict(const QString& section = {}) const;

  // The configuration-provider contract. getConfig(key) converts the stored text to
  // the kind of the key's default and throws UnknownConfigKey for a key that is
  // neither the application's nor the library's.
  std::optional<dedar::Json> getConfig(const std::string& key) const override;
  dedar::Json getConfig() const override;
  bool writeConfig(const dedar::Json& data) override;

  // Renames the file to a dated backup (when backup is set), then removes every entry.
  void clear_config(bool backup = true);

  // A whole settings array in one locked step: each entry's keys and values, in order.
  QList<QVariantMap> readArray(const QString& name) const;
  // Replaces the array, so keys an older entry held do not survive.
  void writeArray(const QString& name, const QList<SettingsValues>& entries);

 private:
  QString storedKey(const QString& key) const;

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<QSettings> settings_;
  std::shared_ptr<SecretStore> secrets_;
};

// The version-0 migration steps, over the backup directory `path`.
void convert_version_0_to_settings(const QString& path, Settings& settings);
void move_remember_me_to_settings(const QString& path, Settings& settings);
// Replaces the current settings and library files with the named copies from `path`,
// keeping the copies' time stamps. Throws std::runtime_error when a current file is
// missing, before anything is touched.
void import_version_0_files(const QString& tkmt_cfg_path, const QString& dedar_cfg_path, const QString& path,
                            const QString& dedar_backup, const QString& tkmt_backup);

// JSON and Qt values, both ways.
dedar::Json variantToJson(const QVariant& value);
QVariant jsonToVariant(const dedar::Json& value);

}  // namespace tkmt
