#pragma once
// Saved scan presets: the model behind the scan dialog's preset picker ("Default"
// first, then up to five recently used presets, newest first, then the rest by name),
// stored in the settings array "scan-presets" with the secrets in the credential store.
#include <QMap>
#include <QSet>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QVariantMap>

#include <deque>
#include <optional>
#include <stdexcept>

namespace tkmt {

class Settings;

inline const QString REMEMBER_FILE_NAME = "rememberme.json";

// Scan-dialog widget object name and the key its text is stored under, in order.
const QList<QPair<QString, QString>>& SCAN_FIELD_MAP();
// The stored keys kept only in the credential store.
inline const QStringList SCAN_SECRET_KEYS = {"webapi_password", "ipapi_rc4_key"};

class ScanPresetItem : public QStandardItem {
 public:
  ScanPresetItem(const QString& name, const QVariantMap& data);

  static ScanPresetItem* from_qt_fields(const QString& name, const QVariantMap& widgetTexts);
  QVariantMap to_settings() const;
  QVariantMap to_qt_fields() const;

  QString name() const { return text(); }
  QVariantMap record() const { return data(Qt::UserRole).toMap(); }
  // False until the credential store has answered for this preset, and for good when it
  // did not: its record then lacks the secret fields, which are unknown, not empty.
  bool secretsKnown() const;
  // The recency priority: 0 for not recently used, else the position from the oldest.
  int priority() const;

  int type() const override { return QStandardItem::UserType; }
  bool operator<(const QStandardItem& other) const override;
};

class ScanPresetModel : public QStandardItemModel {
  Q_OBJECT

 public:
  static inline const QString SCAN_PRESET_DEFAULT_NAME = "Default";
  static inline const QString RECENT_KEY = "recently-used";
  static constexpr std::size_t MAX_RECENTLY_USED = 5;
  static QVariantMap SCAN_PRESET_DEFAULTS();

  explicit ScanPresetModel(Settings* settings = nullptr, QObject* parent = nullptr);

  void add_preset(const QString& name, QVariantMap data, bool recent = false);
  // Appends as it stands, without touching recency (used when migrating old files).
  void append_preset(const QString& name, const QVariantMap& data);
  void remove_preset(int row);
  // Throws std::out_of_range for a name that is not present.
  void update_preset(const QString& name, const QVariantMap& data);
  void add_to_recent(const QString& name);
  void normalize_recent();
  // Drops the picker's separator row (the first row that is no preset) before sorting.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Loads the presets and asks the credential store for their secrets: each preset's
  // secret fields stay absent (unknown) until it answers, then `secretsAnswered` comes;
  // they stay absent where it does not answer.
  void load_from_settings();
  // The stored records with only the secrets an older file kept in clear text.
  QList<QVariantMap> load_from_settings_raw();
  // Writes the array, and asks the credential store to take only the secrets that differ
  // from what it is known to hold; unknown secrets are left as the store keeps them.
  // `saved` comes once the store has answered every request (maybe before this returns),
  // with a message for the user when it could not take the secrets: they are then not
  // stored anywhere (secrets an older settings file kept in clear text stay in it).
  void save_to_settings();
  // Throws std::runtime_error when the file cannot be written.
  void save_to_json_file(const QString& path) const;

  const QSet<QString>& names() const { return names_; }
  const std::deque<QString>& recently_used() const { return recently_used_; }
  ScanPresetItem* presetAt(int row) const;
  // The secret the credential store is known to hold for a preset's field (read from it
  // or written to it by this model); absent when unknown.
  std::optional<QString> storedSecret(const QString& name, const QString& key) const;
  // The credential store has not yet answered for some secret of the preset.
  bool secretsPending(const QString& name) const;

 signals:
  void secretsAnswered(const QString& name);
  void saved(const QString& problem);

 private:
  ScanPresetItem* presetNamed(const QString& name) const;
  void readSecret(const QString& name, const QString& key);
  // The array as the model stands, keeping the clear-text secrets the store has not taken.
  void writeArray();

  Settings* settings_;
  QSet<QString> names_;
  std::deque<QString> recently_used_;
  QSet<QString> removed_;               // credential-store entries deleted at the next save
  QSet<QString> pendingReads_;          // entries the store has not answered yet
  QMap<QString, QString> stored_;       // credential-store entry -> the secret it holds
  QMap<QString, QString> fromFile_;     // entry -> a secret an older file kept in clear text
};

}  // namespace tkmt
