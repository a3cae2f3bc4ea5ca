#pragma once
// Where the secrets of saved scan presets live: the platform's credential store, never
// the settings file. An interface so tests can use a store in memory.
#include <QMap>
#include <QString>

#include <memory>

namespace tkmt {

class SecretStore {
 public:
  enum class Status { Ok, NotFound, Unavailable };
  struct ReadResult {
    Status status;
    QString secret;
  };

  virtual ~SecretStore() = default;
  virtual ReadResult read(const QString& key) = 0;
  virtual Status write(const QString& key, const QString& secret) = 0;
  // Removing an entry that does not exist is Ok.
  virtual Status remove(const QString& key) = 0;
};

// QtKeychain (Secret Service on Linux) with a time limit on every call, so a locked
// keyring that waits for a password prompt never freezes the window. Never falls back
// to storing secrets in clear text. Needs a running Qt application object.
class KeychainSecretStore : public SecretStore {
 public:
  static constexpr int DEFAULT_TIME_LIMIT_MS = 5000;

  explicit KeychainSecretStore(QString service = "TKMT", int timeLimitMs = DEFAULT_TIME_LIMIT_MS);
  ReadResult read(const QString& key) override;
  Status write(const QString& key, const QString& secret) override;
  Status remove(const QString& key) override;

 private:
  QString service_;
  int timeLimitMs_;
};

// For tests and for running without any credential store.
class MemorySecretStore : public SecretStore {
 public:
  ReadResult read(const QString& key) override;
  Status write(const QString& key, const QString& secret) override;
  Status remove(const QString& key) override;

  bool available = true;
  QMap<QString, QString> entries;
};

}  // namespace tkmt
