#pragma once
// Waiting in tests for the credential store's answers, and stores that answer late or
// never.
#include <QSignalSpy>
#include <QtTest>

#include <optional>

#include "app/settings/ScanPresets.h"
#include "app/settings/SecretStore.h"

namespace app_testing {

constexpr int STORE_ANSWER_WAIT_MS = 10000;

inline tkmt::SecretStore::ReadResult readNow(tkmt::SecretStore& store, const QString& key) {
  QObject asker;
  std::optional<tkmt::SecretStore::ReadResult> result;
  store.read(key, &asker, [&](const tkmt::SecretStore::ReadResult& answer) { result = answer; });
  [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return result.has_value(); }, STORE_ANSWER_WAIT_MS);
  return result.value_or(tkmt::SecretStore::ReadResult{tkmt::SecretStore::Status::Unavailable, "no answer"});
}

inline std::optional<tkmt::SecretStore::Status> writeNow(tkmt::SecretStore& store, const QString& key,
                                                         const QString& secret) {
  QObject asker;
  std::optional<tkmt::SecretStore::Status> result;
  store.write(key, secret, &asker, [&](tkmt::SecretStore::Status answer) { result = answer; });
  [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return result.has_value(); }, STORE_ANSWER_WAIT_MS);
  return result;
}

inline std::optional<tkmt::SecretStore::Status> removeNow(tkmt::SecretStore& store, const QString& key) {
  QObject asker;
  std::optional<tkmt::SecretStore::Status> result;
  store.remove(key, &asker, [&](tkmt::SecretStore::Status answer) { result = answer; });
  [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return result.has_value(); }, STORE_ANSWER_WAIT_MS);
  return result;
}

// Saves and waits for the outcome: the message for the user, or "no answer".
inline QString saveNow(tkmt::ScanPresetModel& model) {
  QSignalSpy saved(&model, &tkmt::ScanPresetModel::saved);
  model.save_to_settings();
  if (saved.isEmpty()) saved.wait(STORE_ANSWER_WAIT_MS);
  return saved.size() == 1 ? saved.at(0).at(0).toString() : QString("no answer");
}

// A store in memory that holds each request until told to answer, or never answers.
class LateStore : public tkmt::MemorySecretStore {
 public:
  explicit LateStore(int timeLimitMs = DEFAULT_TIME_LIMIT_MS) : MemorySecretStore(timeLimitMs) {}
  bool answers = true;
  int asked = 0;
  // "read <key>", "write <key>" or "remove <key>", in the order asked.
  QStringList requests;
  // Answers the request that is held, if any; true if there was one.
  bool answerOne() {
    if (!held_) return false;
    auto [request, finished] = std::move(*held_);
    held_.reset();
    MemorySecretStore::begin(request, finished);
    return true;
  }
  void answerAll() {
    while (answerOne()) {
    }
  }

 protected:
  void begin(const Request& request, ReadAnswer finished) override {
    ++asked;
    const char* kind = request.kind == Kind::Read ? "read " : request.kind == Kind::Write ? "write " : "remove ";
    requests.push_back(kind + request.key);
    if (answers) held_.emplace(request, std::move(finished));
  }

 private:
  std::optional<std::pair<Request, ReadAnswer>> held_;
};

}  // namespace app_testing
