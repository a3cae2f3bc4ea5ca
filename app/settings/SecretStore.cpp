/*
 * Turns asynchronous keychain jobs into calls that return a result, and offers the same interface
 * over a map in memory. Each keychain method builds a job and hands it to runJob, which starts it
 * and spins a local event loop until the job finishes or the time limit passes. A timeout or an
 * error other than a missing entry comes back as Unavailable, so callers can tell a missing secret
 * from a store that gave no answer.
 */
#include "app/settings/SecretStore.h"

#include <qt5keychain/keychain.h>
#include <spdlog/spdlog.h>

#include <QEventLoop>
#include <QTimer>

namespace tkmt {

namespace {

// Runs a job and waits for it at most timeLimitMs; a job that is still running then is
// left to finish and delete itself.
SecretStore::ReadResult runJob(QKeychain::Job* job, const QString& key, int timeLimitMs) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);

  // This status stands when the time limit passes, since only the finished handler changes it.
  SecretStore::ReadResult result{SecretStore::Status::Unavailable, {}};
  QEventLoop loop;
  // The loop is the context object of this connection and of the timer, so both end with it: a job
  // that finishes late cannot write into result after runJob has returned.
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* finished) {
    switch (finished->error()) {
      case QKeychain::NoError:
        result.status = SecretStore::Status::Ok;
        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) result.secret = reader->textData();
        break;
      case QKeychain::EntryNotFound:
        result.status = SecretStore::Status::NotFound;
        break;
      default:
        spdlog::warn("Credential store: {}", finished->errorString().toStdString());
        break;
    }
    loop.quit();
  });
  QTimer::singleShot(timeLimitMs, &loop, [&] {
    spdlog::warn("Credential store did not answer within {} ms.", timeLimitMs);
    loop.quit();
  });
  job->start();
  // User input is held back during the wait, but other events still run, so other slots can be
  // called before this returns.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return result;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service, int timeLimitMs)
    : service_(std::move(service)), timeLimitMs_(timeLimitMs) {}

SecretStore::ReadResult KeychainSecretStore::read(const QString& key) {
  return runJob(new QKeychain::ReadPasswordJob(service_), key, timeLimitMs_);
}

SecretStore::Status KeychainSecretStore::write(const QString& key, const QString& secret) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setTextData(secret);
  return runJob(job, key, timeLimitMs_).status;
}

SecretStore::Status KeychainSecretStore::remove(const QString& key) {
  Status status = runJob(new QKeychain::DeletePasswordJob(service_), key, timeLimitMs_).status;
  return status == Status::NotFound ? Status::Ok : status;
}

SecretStore::ReadResult MemorySecretStore::read(const QString& key) {
  if (!available) return {Status::Unavailable, {}};
  auto found = entries.find(key);
  if (found == entries.end()) return {Status::NotFound, {}};
  return {Status::Ok, *found};
}

SecretStore::Status MemorySecretStore::write(const QString& key, const QString& secret) {
  if (!available) return Status::Unavailable;
  entries[key] = secret;
  return Status::Ok;
}

SecretStore::Status MemorySecretStore::remove(const QString& key) {
  if (!available) return Status::Unavailable;
  entries.remove(key);
  return Status::Ok;
}

}  // namespace tkmt
