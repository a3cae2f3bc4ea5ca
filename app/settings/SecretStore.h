#pragma once
// Where the secrets of saved scan presets live: the platform's credential store, never
// the settings file. An interface so tests can use a store in memory.
//
// Every call is answered later, on the window thread, without waiting in it: the store
// asks its backend one request at a time, in the order asked, each within a time limit,
// so a locked keyring that waits for a password prompt never freezes the window.
#include <QMap>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tkmt {

class SecretStore {
 public:
  enum class Status { Ok, NotFound, Unavailable };
  struct ReadResult {
    Status status;
    QString secret;
  };
  using ReadAnswer = std::function<void(const ReadResult&)>;
  using Answer = std::function<void(Status)>;

  static constexpr int DEFAULT_TIME_LIMIT_MS = 5000;

  explicit SecretStore(int timeLimitMs = DEFAULT_TIME_LIMIT_MS);
  virtual ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Each answer comes exactly once, possibly before the call returns, unless `context`
  // is destroyed first. A request the backend does not answer within the time limit is
  // Unavailable, and so are the requests that were waiting behind it: asking each of
  // them would make the wait as long again.
  void read(const QString& key, QObject* context, ReadAnswer answer);
  void write(const QString& key, const QString& secret, QObject* context, Answer answer);
  // Removing an entry that does not exist is Ok.
  void remove(const QString& key, QObject* context, Answer answer);

  // No request is waiting or running.
  bool idle() const { return !running_ && queue_.empty(); }

 protected:
  enum class Kind { Read, Write, Remove };
  struct Request {
    Kind kind;
    QString key;
    QString secret;
  };
  // Starts one request; calls `finished` once, now or later on the window thread, or
  // never (the time limit then answers).
  virtual void begin(const Request& request, ReadAnswer finished) = 0;

 private:
  struct Pending {
    Request request;
    QPointer<QObject> context;
    ReadAnswer answer;
  };
  void enqueue(Request request, QObject* context, ReadAnswer answer);
  void startNext();
  void finish(unsigned long long ticket, ReadResult result);

  int timeLimitMs_;
  std::unique_ptr<QTimer> timer_;
  std::deque<Pending> queue_;
  std::optional<Pending> running_;
  unsigned long long ticket_ = 0;  // tells a late answer from the current one
};

// QtKeychain (Secret Service on Linux). Never falls back to storing secrets in clear
// text. Needs a running Qt application object.
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(QString service = "TKMT", int timeLimitMs = DEFAULT_TIME_LIMIT_MS);
  ~KeychainSecretStore() override;

 protected:
  void begin(const Request& request, ReadAnswer finished) override;

 private:
  QString service_;
  std::unique_ptr<QObject> receiver_;  // drops the answers of jobs that outlive the store
};

// For tests and for running without any credential store: answers at once.
class MemorySecretStore : public SecretStore {
 public:
  explicit MemorySecretStore(int timeLimitMs = DEFAULT_TIME_LIMIT_MS) : SecretStore(timeLimitMs) {}
  bool available = true;
  QMap<QString, QString> entries;

 protected:
  void begin(const Request& request, ReadAnswer finished) override;
};

}  // namespace tkmt
