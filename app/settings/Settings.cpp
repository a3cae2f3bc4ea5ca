#include "app/settings/Settings.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/common/AppLog.h"
#include "app/settings/ScanPresets.h"
#include "dedar/DEDAR.h"
#include "dedar/Files.h"
#include "dedar/Helper.h"
#include "dedar/tkdm/Value.h"

namespace tkmt {

// This list also decides which keys convert_version_0_to_settings carries over from an old INI
// file, and the kind of each value here is what convertLike aims for.
const QList<QPair<QString, int>>& TKMT_DEFAULT_SETTINGS() {
  static const QList<QPair<QString, int>> defaults = {
      {"compact_mode_threshold", 50}, {"pack_minimum", 3}, {"write_log_enabled", 0},
      {"screen_scale_factor", 1},     {"qt_scale_factor", 0},
  };
  return defaults;
}

// Library defaults are merged last, so they win where both lists have the same key. The result is
// built once, on the first call.
const dedar::Json& KNOWN_DEFAULT_CONFIG() {
  static const dedar::Json known = [] {
    dedar::Json merged = dedar::Json::object();
    for (const auto& [key, value] : TKMT_DEFAULT_SETTINGS()) merged[key.toStdString()] = value;
    for (const auto& [key, value] : dedar::defaultConfig().items()) merged[key] = value;
    return merged;
  }();
  return known;
}

namespace {

bool isLibraryKey(const std::string& key) {
  return dedar::defaultConfig().contains(key) || dedar::optionalDefaults().contains(key);
}

// The stored value in the kind of the key's default; the value as read when it does not
// convert (a fraction stored for a whole-number key, say).
dedar::Json convertLike(const QVariant& stored, const dedar::Json& defaultValue) {
  const std::string text = stored.toString().toStdString();
  // A string list also converts to QString, so it is excluded by type and left to the branches
  // below.
  const bool isText = stored.canConvert<QString>() && stored.userType() != QMetaType::QVariantMap &&
                      stored.userType() != QMetaType::QStringList;
  // An INI file gives numbers back as text, so they are parsed here: with a default of 50, a
  // stored "80" becomes the number 80, while "2.5" does not parse as whole, falls through to the
  // last line and stays the text "2.5".
  if (defaultValue.is_number_integer() && isText) {
    if (auto whole = dedar::parseWholeText(text)) return *whole;
  } else if (defaultValue.is_number_float() && isText) {
    if (auto decimal = dedar::parseDecimalText(text)) return *decimal;
  } else if (defaultValue.is_string() && stored.userType() == QMetaType::QStringList) {
    // Qt reads an unquoted text with commas back as a list.
    return stored.toStringList().join(", ").toStdString();
  } else if (defaultValue.is_string() && isText) {
    return text;
  } else if (defaultValue.is_object() && stored.userType() == QMetaType::QVariantMap) {
    // Each member is read as a list of texts; toStringList turns a single text into a list of one,
    // so every member ends up as an array.
    dedar::Json presets = dedar::Json::object();
    const QVariantMap map = stored.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
      dedar::Json mnemonics = dedar::Json::array();
      for (const QString& mnemonic : it.value().toStringList()) mnemonics.push_back(mnemonic.toStdString());
      presets[it.key().toStdString()] = std::move(mnemonics);
    }
    return presets;
  }
  return variantToJson(stored);
}

// A file that does not parse is logged by its path and the position of the fault only.
std::optional<dedar::Json> readJsonFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return dedar::Json::parse(in);
  } catch (const std::exception& failure) {
    spdlog::warn("Ignoring {}: {}.", path.toStdString(), describeFailure(failure));
    return std::nullopt;
  }
}

// For a file that may keep clear-text secrets.
void restrictToOwner(const QString& path) {
  if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) != 0)
    spdlog::warn("Could not make {} readable by its owner alone.", path.toStdString());
}

QString backupFileName() {
  return "tkmt_config_backup_" + QDateTime::currentDateTime().toString("ddMMyyyy_HHmmss") + ".ini";
}

}  // namespace

// Works through lists and maps recursively. An invalid variant becomes null, and a type without a
// case of its own is kept as its text.
dedar::Json variantToJson(const QVariant& value) {
  switch (value.userType()) {
    case QMetaType::UnknownType: return nullptr;
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      dedar::Json list = dedar::Json::array();
      for (const QVariant& item : value.toList()) list.push_back(variantToJson(item));
      return list;
    }
    case QMetaType::QVariantMap: {
      dedar::Json object = dedar::Json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) object[it.key().toStdString()] = variantToJson(it.value());
      return object;
    }
    default: return value.toString().toStdString();
  }
}

QVariant jsonToVariant(const dedar::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // This test has to come before is_number, which also holds for integers: as a double, a whole
  // number above 2^53 could lose digits.
  if (value.is_number_integer()) return QVariant::fromValue<qlonglong>(value.get<int64_t>());
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_array()) {
    bool allText = true;
    QVariantList list;
    for (const auto& item : value) {
      allText = allText && item.is_string();
      list.append(jsonToVariant(item));
    }
    // An array of texts becomes a QStringList, the type convertLike tests for; an empty array
    // counts as one too. A single item of another kind keeps the whole array a QVariantList.
    if (allText) return QVariant(QVariant(list).toStringList());
    return list;
  }
  if (value.is_object()) {
    QVariantMap map;
    for (const auto& [key, item] : value.items()) map.insert(QString::fromStdString(key), jsonToVariant(item));
    return map;
  }
  return {};
}

Settings::Settings(const QString& filePath, std::shared_ptr<SecretStore> secrets)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)),
      secrets_(secrets ? std::move(secrets) : std::make_shared<KeychainSecretStore>()) {
  // This keeps lookups to this one file. check_version builds a new QSettings object and has to
  // repeat the call there.
  settings_->setFallbacksEnabled(false);
}

QString Settings::fileName() const {
  std::lock_guard lock(mutex_);
  return settings_->fileName();
}

QString Settings::storedKey(const QString& key) const {
  return isLibraryKey(key.toStdString()) ? SECTION_DEDAR + "/" + key : key;
}

void Settings::sync() {
  std::lock_guard lock(mutex_);
  // check_version reads this mark to decide whether the files need converting, so it goes out with
  // every sync.
  settings_->setValue(KEY_MAGIC, magic_version());
  // Saving keeps an existing file's mode, so the file is made its owner's before the
  // first secret reaches it.
  if (!dedar::Helper::createPrivateFile(QFile::encodeName(settings_->fileName()).toStdString()))
    spdlog::warn("Could not make {} readable by its owner alone.", settings_->fileName().toStdString());
  settings_->sync();
  // QSettings does not throw on a failed write; the status after sync is the only sign of it.
  if (settings_->status() != QSettings::NoError)
    spdlog::error("Could not write the settings file {}.", settings_->fileName().toStdString());
}

void Settings::setValue(const QString& key, const QVariant& value) {
  std::lock_guard lock(mutex_);
  settings_->setValue(storedKey(key), value);
}

// One lock covers the whole batch, so another thread going through these methods sees either none
// or all of the new values.
void Settings::set_values(const SettingsValues& values) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values) settings_->setValue(storedKey(key), value);
}

// The key is taken as it is stored, unlike in setValue: to read a library key, pass it through
// storedKey first, as getConfig does.
QVariant Settings::value(const QString& key, const QVariant& defaultValue) const {
  std::lock_guard lock(mutex_);
  return settings_->value(key, defaultValue);
}

bool Settings::contains(const QString& key) const {
  std::lock_guard lock(mutex_);
  return settings_->contains(key);
}

QVariantMap Settings::to_dict(const QString& section) const {
  std::lock_guard lock(mutex_);
  QVariantMap all;
  // beginGroup changes the prefix of the shared QSettings object, so the lock must be held until
  // endGroup. Keys in the result are relative to the section; with an empty section they are full
  // keys.
  if (!section.isEmpty()) settings_->beginGroup(section);
  for (const QString& key : settings_->allKeys()) all.insert(key, settings_->value(key));
  if (!section.isEmpty()) settings_->endGroup();
  return all;
}

// A key with a default gives the stored value, converted, or else that default. An optional
// library key gives nullopt while it is unset, and any other key throws UnknownConfigKey.
std::optional<dedar::Json> Settings::getConfig(const std::string& key) const {
  const QString name = QString::fromStdString(key);
  auto known = KNOWN_DEFAULT_CONFIG().find(key);
  if (known == KNOWN_DEFAULT_CONFIG().end()) {
    // Optional library keys are read when the user has set them.
    if (!dedar::optionalDefaults().contains(key)) throw UnknownConfigKey();
    QVariant stored = value(storedKey(name));
    if (!stored.isValid()) return std::nullopt;
    return variantToJson(stored);
  }
  QVariant stored = value(storedKey(name));
  if (!stored.isValid()) return *known;
  return convertLike(stored, *known);
}

// Holds just the entries present in the section: no defaults are filled in and nothing goes
// through convertLike, so a number read from the file stays text.
dedar::Json Settings::getConfig() const { return variantToJson(to_dict(SECTION_DEDAR)); }

bool Settings::writeConfig(const dedar::Json& data) {
  if (!data.is_object()) return false;
  std::lock_guard lock(mutex_);
  // setValue takes the lock again while it is held here, so mutex_ has to be a recursive mutex;
  // writeArray relies on the same through set_values.
  for (const auto& [key, value] : data.items()) setValue(QString::fromStdString(key), jsonToVariant(value));
  return true;
}

void Settings::clear_config(bool backup) {
  std::lock_guard lock(mutex_);
  if (backup) {
    QFileInfo file(settings_->fileName());
    if (file.exists()) {
      const QString target = file.dir().filePath(backupFileName());
      // The backup name is exact to the second and QFile::rename does not overwrite, so a backup
      // made within the same second has to go first.
      QFile::remove(target);
      if (!QFile::rename(file.filePath(), target))
        spdlog::error("Could not back up the settings file to {}.", target.toStdString());
    }
  }
  settings_->clear();
}

QList<QVariantMap> Settings::readArray(const QString& name) const {
  std::lock_guard lock(mutex_);
  // Qt's array layout (entries numbered from 1 and a "size"), read by the entries that
  // are present: a hand-edited size of two billion must not mean two billion reads.
  settings_->beginGroup(name);
  const int size = settings_->value("size", 0).toInt();
  QList<int> indices;
  for (const QString& group : settings_->childGroups()) {
    bool isNumber = false;
    const int index = group.toInt(&isNumber);
    // With a size of 5 and the groups "1", "3", "12" and "x", the indices are 1 and 3: gaps are
    // skipped, not filled with empty entries. A missing size reads as 0 and gives an empty list.
    if (isNumber && index >= 1 && index <= size) indices.append(index);
  }
  // Sorted as numbers, because in text order "10" would come before "2".
  std::sort(indices.begin(), indices.end());
  QList<QVariantMap> entries;
  for (int index : indices) {
    settings_->beginGroup(QString::number(index));
    QVariantMap entry;
    for (const QString& key : settings_->childKeys()) entry.insert(key, settings_->value(key));
    entries.append(entry);
    settings_->endGroup();
  }
  settings_->endGroup();
  return entries;
}

void Settings::writeArray(const QString& name, const QList<SettingsValues>& entries) {
  std::lock_guard lock(mutex_);
  // Without this, a shorter list would leave old entries behind: writing three over five would
  // keep groups 4 and 5 in the file.
  settings_->remove(name);
  settings_->beginWriteArray(name);
  for (int index = 0; index < entries.size(); ++index) {
    // setArrayIndex counts from 0 but the stored groups count from 1, so index 0 writes group "1",
    // where readArray looks for it. endArray then stores the size from the highest index used.
    settings_->setArrayIndex(index);
    set_values(entries[index]);
  }
  settings_->endArray();
}

std::optional<QString> Settings::check_version(const QString& settingsPath) {
  bool isWhole = false;
  // A missing mark reads as MAGIC and so gives version 0, and so does one that is not a whole
  // number. A mark of MAGIC + 2 gives version 2.
  const qlonglong mark = value(KEY_MAGIC, MAGIC).toString().trimmed().toLongLong(&isWhole);
  const qlonglong version = isWhole ? mark - MAGIC : 0;
  if (version == VERSION) return std::nullopt;

  spdlog::warn("Backing up deprecated config files v.{}", version);
  const QDir appDir(settingsPath);
  const QString backupDir = appDir.filePath("backup_files_v" + QString::number(version));
  QDir().mkpath(backupDir);
  {
    // settings_ is null between the reset and the new object below; the lock keeps other threads
    // from using it meanwhile.
    std::lock_guard lock(mutex_);
    const QString path = settings_->fileName();
    settings_.reset();  // nothing pending is written after the file has moved
    for (const QString& name : VERSION_0_FILE_NAMES) {
      if (!QFile::exists(appDir.filePath(name))) continue;
      const QString target = QDir(backupDir).filePath(name);
      QFile::remove(target);
      if (!QFile::rename(appDir.filePath(name), target))
        spdlog::error("Could not move {} to {}.", name.toStdString(), backupDir.toStdString());
    }
    settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings_->setFallbacksEnabled(false);
  }
  // This has to follow the move and the reopening, as it reads the old files from the backup
  // folder and writes into the new settings object.
  convert_version_0_to_settings(backupDir, *this);
  sync();
  return backupDir;
}

void convert_version_0_to_settings(const QString& path, Settings& settings) {
  const QDir dir(path);
  if (QFile::exists(dir.filePath(CONFIG_FILE_NAME))) {
    QSettings old(dir.filePath(CONFIG_FILE_NAME), QSettings::IniFormat);
    for (const auto& [key, defaultValue] : TKMT_DEFAULT_SETTINGS())
      if (old.contains(key)) settings.setValue(key, old.value(key));
  }
  const QString libraryFile = dir.filePath(dedar::DEDAR::DEDAR_CONFIG_FILE_NAME);
  if (QFile::exists(libraryFile)) {
    // Checked here first, so a broken file is named in a warning (the library's own
    // loader says so at debug level only) and its defaults are taken.
    dedar::Json library = dedar::defaultConfig();
    if (readJsonFile(libraryFile)) {
      const dedar::DEDAR old(path.toStdString());
      for (const auto& [key, defaultValue] : dedar::defaultConfig().items()) library[key] = *old.getConfig(key);
      // The optional settings too: a CA file or a factory key dropped here would leave
      // the operator with different trust, or a scan that finds nothing.
      for (const auto& [key, defaultValue] : dedar::optionalDefaults().items()) {
        if (auto value = old.getConfig(key)) library[key] = *value;
      }
    }
    settings.writeConfig(library);
  }
  move_remember_me_to_settings(dir.filePath(REMEMBER_FILE_NAME), settings);
}

void move_remember_me_to_settings(const QString& path, Settings& settings) {
  if (!QFile::exists(path)) return;
  // The file may hold clear-text secrets until the credential store has taken them.
  restrictToOwner(path);
  auto presets = readJsonFile(path);
  if (!presets) return;
  const bool usable = presets->is_object() && std::all_of(presets->begin(), presets->end(),
                                                          [](const dedar::Json& item) { return item.is_object(); });
  if (!usable) {
    spdlog::warn("Ignoring {}: not an object of scan presets.", path.toStdString());
    return;
  }
  // The credential store answers later (start-up does not wait for it): the model lives
  // until then, and the file loses the secrets the store has taken.
  auto* model = new ScanPresetModel(&settings, QCoreApplication::instance());
  for (const auto& [name, fields] : presets->items()) {
    dedar::Json record = fields;
    record.erase("position");
    model->appendRow(new ScanPresetItem(QString::fromStdString(name), jsonToVariant(record).toMap()));
  }
  auto stripMovedSecrets = [model, path, presets = *presets](const QString& problem) mutable {
    model->deleteLater();
    if (!problem.isEmpty()) spdlog::warn("{}", problem.toStdString());
    // What the store did not take stays, readable by the owner alone.
    bool stripped = false;
    for (auto& [name, fields] : presets.items()) {
      for (const QString& key : SCAN_SECRET_KEYS) {
        const auto found = fields.find(key.toStdString());
        if (found == fields.end()) continue;
        const auto held = model->storedSecret(QString::fromStdString(name), key);
        if (!held || !found->is_string() || *held != QString::fromStdString(found->get<std::string>())) continue;
        fields.erase(found);
        stripped = true;
      }
    }
    if (!stripped) return;
    try {
      dedar::writeFileAtomically(path.toStdString(), presets.dump(2, ' ', true));
      restrictToOwner(path);
    } catch (const std::exception& failure) {
      spdlog::warn("Could not remove the moved secrets from {}: {}", path.toStdString(), describeFailure(failure));
    }
  };
  QObject::connect(model, &ScanPresetModel::saved, model, stripMovedSecrets);
  model->save_to_settings();
}

void import_version_0_files(const QString& tkmt_cfg_path, const QString& dedar_cfg_path, const QString& path,
                            const QString& dedar_backup, const QString& tkmt_backup) {
  namespace fs = std::filesystem;
  // Both current files must exist before anything is copied, so a wrong path changes nothing.
  for (const QString& current : {tkmt_cfg_path, dedar_cfg_path})
    if (!QFile::exists(current)) throw std::runtime_error(current.toStdString() + " does not exist.");
  const fs::path folder(path.toStdString());
  const std::vector<std::pair<fs::path, fs::path>> restores = {
      {folder / tkmt_backup.toStdString(), tkmt_cfg_path.toStdString()},
      {folder / dedar_backup.toStdString(), dedar_cfg_path.toStdString()},
  };
  // Both copies are made beside their targets before either target is replaced, so a
  // copy that fails leaves the current files as they were.
  std::vector<fs::path> copies;
  try {
    for (const auto& [from, to] : restores) {
      fs::path copy = to;
      // Appends to the file name instead of adding a folder level: "a.ini" becomes "a.ini.import".
      // Staying in the target's folder lets the final rename replace the target without copying
      // data.
      copy += ".import";
      // Recorded before the copy starts, so that a partly written file is also removed on failure.
      copies.push_back(copy);
      fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
      fs::last_write_time(copy, fs::last_write_time(from));
    }
  } catch (...) {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, so the original
    // exception is the one that reaches the caller.
    for (const fs::path& copy : copies) fs::remove(copy, ignored);
    throw;
  }
  for (std::size_t index = 0; index < restores.size(); ++index) fs::rename(copies[index], restores[index].second);
}

}  // namespace tkmt
