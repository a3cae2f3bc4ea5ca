#include "app/settings/ScanPresets.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>

#include "app/settings/Settings.h"
#include "dedar/Json.h"
#include "dedar/Files.h"
#include "dedar/tkdm/Value.h"

namespace tkmt {

// Pairs of widget name and record key. A new non-secret field must also join SETTINGS_ARRAY_KEYS:
// saving writes whatever a record holds, but loading reads only the keys listed there and in
// SCAN_SECRET_KEYS.
const QList<QPair<QString, QString>>& SCAN_FIELD_MAP() {
  static const QList<QPair<QString, QString>> map = {
      {"f_ip", "ip_input"},          {"f_user", "webapi_user"},    {"f_password", "webapi_password"},
      {"f_http_port", "webapi_port"}, {"f_rc4", "ipapi_rc4_key"},
  };
  return map;
}

namespace {

const QStringList SETTINGS_ARRAY_KEYS = {"name", "ip_input", "webapi_user", "webapi_port",
                                         ScanPresetModel::RECENT_KEY};

// Loaded values are text, so "3" has to give 3 here. What is not a whole number or does not fit an
// int gives 0, which also means "not recent".
int wholeOrZero(const QVariant& value) {
  if (value.userType() == QMetaType::Int || value.userType() == QMetaType::LongLong) return value.toInt();
  auto whole = dedar::parseWholeText(value.toString().toStdString());
  return whole && *whole >= INT_MIN && *whole <= INT_MAX ? static_cast<int>(*whole) : 0;
}

// QString's own < compares UTF-16 units and would put U+1F600 (D83D DE00) before U+FF21; by code
// point it comes after.
bool codePointLess(const QString& a, const QString& b) {
  const auto left = a.toUcs4(), right = b.toUcs4();
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QString secretKey(const QString& preset, const QString& field) { return SECTION_SCAN_PRESETS + "/" + preset + "/" + field; }

const QString CREDENTIAL_STORE_UNAVAILABLE =
    "The system's credential store is not available, so the WEBAPI passwords and IPAPI keys of the scan "
    "presets were not saved (they are never written to a file). Unlock or start the keyring and save the "
    "presets again.";

}  // namespace

ScanPresetItem::ScanPresetItem(const QString& name, const QVariantMap& data) : QStandardItem(name) {
  setData(data, Qt::UserRole);
}

// A widget missing from widgetTexts yields an empty string, not an absent key. The caller owns the
// new item until a model takes it.
ScanPresetItem* ScanPresetItem::from_qt_fields(const QString& name, const QVariantMap& widgetTexts) {
  QVariantMap data;
  for (const auto& [widget, key] : SCAN_FIELD_MAP()) data.insert(key, widgetTexts.value(widget).toString());
  return new ScanPresetItem(name, data);
}

QVariantMap ScanPresetItem::to_settings() const {
  QVariantMap settings = record();
  settings.insert("name", name());
  return settings;
}

QVariantMap ScanPresetItem::to_qt_fields() const {
  const QVariantMap data = record();
  QVariantMap fields;
  for (const auto& [widget, key] : SCAN_FIELD_MAP())
    if (data.contains(key)) fields.insert(widget, data.value(key));
  return fields;
}

bool ScanPresetItem::secretsKnown() const {
  const QVariantMap data = record();
  return std::all_of(SCAN_SECRET_KEYS.begin(), SCAN_SECRET_KEYS.end(),
                     [&](const QString& key) { return data.contains(key); });
}

int ScanPresetItem::priority() const { return wholeOrZero(record().value(ScanPresetModel::RECENT_KEY)); }

// Smaller means nearer the top: the default preset, then higher priority before lower, so 3
// precedes 1 and 1 precedes 0. Names decide only when both priorities are 0. An item of another
// type counts as 0, as it must not be cast.
bool ScanPresetItem::operator<(const QStandardItem& other) const {
  const QString& defaultName = ScanPresetModel::SCAN_PRESET_DEFAULT_NAME;
  if (name() == defaultName) return true;
  if (other.text() == defaultName) return false;
  const int mine = priority();
  const int theirs = other.type() == UserType ? static_cast<const ScanPresetItem&>(other).priority() : 0;
  if (mine == 0 && theirs == 0) return codePointLess(name(), other.text());
  return mine > theirs;
}

QVariantMap ScanPresetModel::SCAN_PRESET_DEFAULTS() {
  QVariantMap defaults;
  for (const auto& [widget, key] : SCAN_FIELD_MAP()) defaults.insert(key, QString());
  return defaults;
}

ScanPresetModel::ScanPresetModel(Settings* settings, QObject* parent)
    : QStandardItemModel(0, 1, parent), settings_(settings) {}

ScanPresetItem* ScanPresetModel::presetAt(int row) const {
  QStandardItem* found = item(row);
  return found && found->type() == QStandardItem::UserType ? static_cast<ScanPresetItem*>(found) : nullptr;
}

void ScanPresetModel::add_preset(const QString& name, QVariantMap data, bool recent) {
  if (names_.contains(name)) {
    update_preset(name, data);
    return;
  }
  data.insert(RECENT_KEY, wholeOrZero(data.value(RECENT_KEY)));
  appendRow(new ScanPresetItem(name, data));
  names_.insert(name);
  for (const QString& key : SCAN_SECRET_KEYS) removed_.remove(secretKey(name, key));
  if (recent) add_to_recent(name);
  normalize_recent();
}

void ScanPresetModel::append_preset(const QString& name, const QVariantMap& data) {
  appendRow(new ScanPresetItem(name, data));
  names_.insert(name);
}

void ScanPresetModel::remove_preset(int row) {
  ScanPresetItem* preset = presetAt(row);
  if (!preset) return;
  const QString name = preset->name();
  recently_used_.erase(std::remove(recently_used_.begin(), recently_used_.end(), name), recently_used_.end());
  names_.remove(name);
  for (const QString& key : SCAN_SECRET_KEYS) {
    removed_.insert(secretKey(name, key));
    stored_.remove(secretKey(name, key));
    fromFile_.remove(secretKey(name, key));
  }
  removeRow(row);
  normalize_recent();
}

// The new map replaces the whole record, so a secret absent from `data` becomes unknown;
// normalize_recent puts RECENT_KEY back afterwards. An unknown name throws.
void ScanPresetModel::update_preset(const QString& name, const QVariantMap& data) {
  if (!names_.contains(name)) throw std::out_of_range("'" + name.toStdString() + "' not found in presets.");
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (!preset || preset->name() != name) continue;
    add_to_recent(name);
    preset->setData(data, Qt::UserRole);
    break;
  }
  normalize_recent();
}

// Oldest at the front, newest at the back: adding A to A, B, C gives B, C, A. Over the limit, the
// front is dropped.
void ScanPresetModel::add_to_recent(const QString& name) {
  recently_used_.erase(std::remove(recently_used_.begin(), recently_used_.end(), name), recently_used_.end());
  recently_used_.push_back(name);
  while (recently_used_.size() > MAX_RECENTLY_USED) recently_used_.pop_front();
}

// A preset's number is its position in recently_used_ plus one, so B, C, A get 1, 2, 3 and presets
// not in the list get 0. Sorting waits until the loop has ended because it moves rows.
void ScanPresetModel::normalize_recent() {
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (!preset) continue;
    auto found = std::find(recently_used_.begin(), recently_used_.end(), preset->name());
    QVariantMap data = preset->record();
    data.insert(RECENT_KEY, found == recently_used_.end() ? 0 : int(found - recently_used_.begin()) + 1);
    preset->setData(data, Qt::UserRole);
  }
  sort(0);
}

void ScanPresetModel::sort(int column, Qt::SortOrder order) {
  for (int row = 0; row < rowCount(); ++row) {
    if (!presetAt(row)) {
      removeRow(row);
      break;
    }
  }
  QStandardItemModel::sort(column, order);
}

QList<QVariantMap> ScanPresetModel::load_from_settings_raw() {
  QList<QVariantMap> records;
  if (!settings_) return records;
  for (const QVariantMap& entry : settings_->readArray(SECTION_SCAN_PRESETS)) {
    QVariantMap record;
    for (const QString& key : SETTINGS_ARRAY_KEYS) record.insert(key, entry.value(key, QString()).toString());
    const QString name = record.value("name").toString();
    for (const QString& key : SCAN_SECRET_KEYS) {
      if (!entry.contains(key)) continue;  // in the credential store, if anywhere
      // An older file kept the secret in clear text.
      record.insert(key, entry.value(key).toString());
      fromFile_.insert(secretKey(name, key), entry.value(key).toString());
    }
    records.append(record);
  }
  return records;
}

void ScanPresetModel::load_from_settings() {
  if (!settings_) return;
  QList<QVariantMap> recent, others;
  for (QVariantMap& record : load_from_settings_raw())
    (wholeOrZero(record.value(RECENT_KEY)) != 0 ? recent : others).append(record);
  std::stable_sort(recent.begin(), recent.end(), [](const QVariantMap& a, const QVariantMap& b) {
    return wholeOrZero(a.value(RECENT_KEY)) > wholeOrZero(b.value(RECENT_KEY));
  });
  if (recent.size() > int(MAX_RECENTLY_USED)) {
    others.append(recent.mid(MAX_RECENTLY_USED));
    recent = recent.mid(0, MAX_RECENTLY_USED);
  }
  std::stable_sort(others.begin(), others.end(), [](const QVariantMap& a, const QVariantMap& b) {
    return codePointLess(a.value("name").toString(), b.value("name").toString());
  });
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) add_to_recent(it->value("name").toString());
  QList<QPair<QString, QString>> unread;
  for (const QList<QVariantMap>& block : {recent, others}) {
    for (QVariantMap record : block) {
      const QString name = record.take("name").toString();
      for (const QString& key : SCAN_SECRET_KEYS)
        if (!record.contains(key)) unread.append({name, key});
      add_preset(name, record);
    }
  }
  // Only once every preset is in: a store in memory answers at once.
  for (const auto& [name, key] : unread) pendingReads_.insert(secretKey(name, key));
  for (const auto& [name, key] : unread) readSecret(name, key);
}

void ScanPresetModel::readSecret(const QString& name, const QString& key) {
  const QString entry = secretKey(name, key);
  settings_->secretStore().read(entry, this, [this, name, key, entry](const SecretStore::ReadResult& stored) {
    pendingReads_.remove(entry);
    // Unavailable: unknown, so it stays absent rather than empty.
    if (stored.status != SecretStore::Status::Unavailable && names_.contains(name)) {
      stored_.insert(entry, stored.secret);  // NotFound: known to be empty
      ScanPresetItem* preset = presetNamed(name);
      QVariantMap record = preset->record();
      if (!record.contains(key)) {  // else replaced meanwhile: the newer record wins
        record.insert(key, stored.secret);
        preset->setData(record, Qt::UserRole);
      }
    }
    if (!secretsPending(name)) emit secretsAnswered(name);
  });
}

bool ScanPresetModel::secretsPending(const QString& name) const {
  return std::any_of(SCAN_SECRET_KEYS.begin(), SCAN_SECRET_KEYS.end(),
                     [&](const QString& key) { return pendingReads_.contains(secretKey(name, key)); });
}

ScanPresetItem* ScanPresetModel::presetNamed(const QString& name) const {
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (preset && preset->name() == name) return preset;
  }
  return nullptr;
}

void ScanPresetModel::writeArray() {
  QList<SettingsValues> entries;
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (!preset || preset->name().isEmpty() || preset->name() == SCAN_PRESET_DEFAULT_NAME) continue;
    QVariantMap fields = preset->to_settings();
    SettingsValues secretsKept;
    for (const QString& key : SCAN_SECRET_KEYS) {
      if (!fields.contains(key)) continue;
      const QString secret = fields.take(key).toString();
      // Dropping it from the file before the store holds it could lose it.
      const QString entry = secretKey(preset->name(), key);
      if (fromFile_.contains(entry) && fromFile_.value(entry) == secret) secretsKept.append({key, secret});
    }
    SettingsValues values;
    for (auto it = fields.begin(); it != fields.end(); ++it) values.append({it.key(), it.value()});
    entries.append(values + secretsKept);
  }
  settings_->writeArray(SECTION_SCAN_PRESETS, entries);
}

void ScanPresetModel::save_to_settings() {
  if (!settings_) {
    emit saved({});
    return;
  }
  struct Outcome {
    int waiting = 1;  // this call's own share, so answers given at once cannot end it early
    bool failed = false;
    bool movedFromFile = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto settle = [this, outcome] {
    if (--outcome->waiting > 0) return;
    if (outcome->movedFromFile) writeArray();
    if (!outcome->failed) {
      emit saved({});
      return;
    }
    spdlog::warn("Credential store unavailable; the secrets of the scan presets were not saved.");
    emit saved(CREDENTIAL_STORE_UNAVAILABLE);
  };

  writeArray();
  SecretStore& store = settings_->secretStore();
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (!preset || preset->name().isEmpty() || preset->name() == SCAN_PRESET_DEFAULT_NAME) continue;
    const QVariantMap record = preset->record();
    for (const QString& key : SCAN_SECRET_KEYS) {
      if (!record.contains(key)) continue;  // unknown: the store keeps what it holds
      const QString secret = record.value(key).toString();
      const QString entry = secretKey(preset->name(), key);
      if (stored_.contains(entry) && stored_.value(entry) == secret) continue;  // unchanged
      ++outcome->waiting;
      auto answered = [this, outcome, settle, entry, secret](SecretStore::Status status) {
        if (status == SecretStore::Status::Unavailable) {
          outcome->failed = true;
        } else {
          stored_.insert(entry, secret);
          if (fromFile_.remove(entry) > 0) outcome->movedFromFile = true;
        }
        settle();
      };
      if (secret.isEmpty())
        store.remove(entry, this, answered);
      else
        store.write(entry, secret, this, answered);
    }
  }
  for (const QString& entry : QSet<QString>(removed_)) {
    ++outcome->waiting;
    store.remove(entry, this, [this, outcome, settle, entry](SecretStore::Status status) {
      if (status == SecretStore::Status::Unavailable)
        outcome->failed = true;  // asked again at the next save
      else
        removed_.remove(entry);
      settle();
    });
  }
  settle();
}

// Answers from the mirror without asking the store; a secret so far found only in the settings
// file gives nullopt.
std::optional<QString> ScanPresetModel::storedSecret(const QString& name, const QString& key) const {
  const auto found = stored_.find(secretKey(name, key));
  if (found == stored_.end()) return std::nullopt;
  return *found;
}

void ScanPresetModel::save_to_json_file(const QString& path) const {
  dedar::Json presets = dedar::Json::object();
  for (int row = 0; row < rowCount(); ++row) {
    ScanPresetItem* preset = presetAt(row);
    if (!preset || preset->name() == SCAN_PRESET_DEFAULT_NAME) continue;
    QVariantMap data = preset->record();
    // Secrets stay out of the export, while the recent number remains in it.
    for (const QString& key : SCAN_SECRET_KEYS) data.remove(key);
    dedar::Json fields = dedar::Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) fields[it.key().toStdString()] = variantToJson(it.value());
    presets[preset->name().toStdString()] = std::move(fields);
  }
  // Re-read into nlohmann's sorted object: members by name at every level.
  const auto sorted = nlohmann::json::parse(presets.dump());
  dedar::writeFileAtomically(path.toStdString(), sorted.dump(2, ' ', true));
}

}  // namespace tkmt
