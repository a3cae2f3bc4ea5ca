#include "app/settings/SecretStore.h"

#include <qt5keychain/keychain.h>
#include <spdlog/spdlog.h>

#include <QTimer>

namespace tkmt {

SecretStore::SecretStore(int timeLimitMs) : timeLimitMs_(timeLimitMs), timer_(std::make_unique<QTimer>()) {
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
    spdlog::warn("Credential store did not answer within {} ms.", timeLimitMs_);
    finish(ticket_, {Status::Unavailable, {}});
  });
}

SecretStore::~SecretStore() = default;

void SecretStore::read(const QString& key, QObject* context, ReadAnswer answer) {
  enqueue({Kind::Read, key, {}}, context, std::move(answer));
}

void SecretStore::write(const QString& key, const QString& secret, QObject* context, Answer answer) {
  enqueue({Kind::Write, key, secret}, context, [answer = std::move(answer)](const ReadResult& result) {
    answer(result.status);
  });
}

void SecretStore::remove(const QString& key, QObject* context, Answer answer) {
  enqueue({Kind::Remove, key, {}}, context, [answer = std::move(answer)](const ReadResult& result) {
    answer(result.status == Status::NotFound ? Status::Ok : result.status);
  });
}

void SecretStore::enqueue(Request request, QObject* context, ReadAnswer answer) {
  queue_.push_back({std::move(request), context, std::move(answer)});
  if (!running_) startNext();
}

void SecretStore::startNext() {
  while (!running_ && !queue_.empty()) {
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    // A read nobody waits for is not asked; a change is made even when its asker is gone.
    if (!next.context && next.request.kind == Kind::Read) continue;
    running_ = std::move(next);
    const unsigned long long ticket = ++ticket_;
    timer_->start(timeLimitMs_);
    begin(running_->request, [this, ticket](const ReadResult& result) { finish(ticket, result); });
  }
}

void SecretStore::finish(unsigned long long ticket, ReadResult result) {
  if (!running_ || ticket != ticket_) return;  // answered already, or by the time limit
  timer_->stop();
  Pending done = std::move(*running_);
  running_.reset();
  std::deque<Pending> behind;
  if (result.status == Status::Unavailable) behind.swap(queue_);
  if (done.context) done.answer(result);
  for (Pending& waiting : behind)
    if (waiting.context) waiting.answer({Status::Unavailable, {}});
  startNext();
}

KeychainSecretStore::KeychainSecretStore(QString service, int timeLimitMs)
    : SecretStore(timeLimitMs), service_(std::move(service)), receiver_(std::make_unique<QObject>()) {}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::begin(const Request& request, ReadAnswer finished) {
  QKeychain::Job* job = nullptr;
  switch (request.kind) {
    case Kind::Read:
      job = new QKeychain::ReadPasswordJob(service_);
      break;
    case Kind::Write: {
      auto* writer = new QKeychain::WritePasswordJob(service_);
      writer->setTextData(request.secret);
      job = writer;
      break;
    }
    case Kind::Remove:
      job = new QKeychain::DeletePasswordJob(service_);
      break;
  }
  // A job still running at the time limit is left to finish and delete itself.
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(request.key);
  QObject::connect(job, &QKeychain::Job::finished, receiver_.get(),
                   [finished = std::move(finished)](QKeychain::Job* done) {
                     ReadResult result{Status::Unavailable, {}};
                     switch (done->error()) {
                       case QKeychain::NoError:
                         result.status = Status::Ok;
                         if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                           result.secret = reader->textData();
                         break;
                       case QKeychain::EntryNotFound:
                         result.status = Status::NotFound;
                         break;
                       default:
                         spdlog::warn("Credential store: {}", done->errorString().toStdString());
                         break;
                     }
                     finished(result);
                   });
  job->start();
}

void MemorySecretStore::begin(const Request& request, ReadAnswer finished) {
  if (!available) return finished({Status::Unavailable, {}});
  switch (request.kind) {
    case Kind::Read: {
      const auto found = entries.find(request.key);
      return finished(found == entries.end() ? ReadResult{Status::NotFound, {}} : ReadResult{Status::Ok, *found});
    }
    case Kind::Write:
      entries[request.key] = request.secret;
      break;
    case Kind::Remove:
      entries.remove(request.key);
      break;
  }
  finished({Status::Ok, {}});
}

}  // namespace tkmt
