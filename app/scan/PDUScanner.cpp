#include "app/scan/PDUScanner.h"

#include <spdlog/spdlog.h>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>

namespace tkmt {

QString toString(ScanProtocol protocol) { return protocol == ScanProtocol::IPAPI ? "IPAPI" : "WEBAPI"; }

std::vector<ScanProtocol> ScanCredentials::protocols() const {
  std::vector<ScanProtocol> present;
  if (webapi) present.push_back(ScanProtocol::WEBAPI);
  if (ipapiKey) present.push_back(ScanProtocol::IPAPI);
  return present;
}

namespace {

std::string text(const QString& s) { return s.toStdString(); }

// http_proxy and no_proxy, as Qt reads them, for this client only: the application's
// own proxy setting stays untouched.
class EnvironmentProxies : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override { return systemProxyForQuery(query); }
};

// One address, one protocol. Reports its answer once through `done`; stop() ends it
// without a report (the scan was cancelled).
class Probe : public QObject {
 public:
  using Done = std::function<void(bool answered)>;

  Probe(QString address, std::chrono::milliseconds timeout, Done done)
      : address_(std::move(address)), done_(std::move(done)) {
    // A coarse timer may fire 5 % late; every round of a scan of silent hosts would.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    timer_.setInterval(static_cast<int>(std::min<long long>(timeout.count(), INT32_MAX)));
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { onTimeout(); });
  }

  virtual void start() = 0;
  virtual void stop() = 0;

 protected:
  virtual void onTimeout() = 0;

  // The flag is set before the report because done_ can start further probes or end the scan
  // before it returns; a second call does nothing.
  void finish(bool answered) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    done_(answered);
  }
  bool finished() const { return finished_; }

  const QString address_;
  QTimer timer_;  // the connect limit, then the limit for each read

 private:
  Done done_;
  bool finished_ = false;
};

class WebapiProbe : public Probe {
 public:
  WebapiProbe(QNetworkAccessManager* http, const WebapiScanCredentials& credentials, QString address,
              std::chrono::milliseconds timeout, Done done)
      : Probe(std::move(address), timeout, std::move(done)), http_(http), credentials_(credentials) {}
  ~WebapiProbe() override { dropReply(); }

  void start() override {
    const QString host = address_.contains(':') ? "[" + address_ + "]" : address_;
    const bool https = credentials_.port == credentials_.httpsPort;
    url_ = (https ? "https://" : "http://") + host + ":" + QString::number(credentials_.port) + "/userid";
    QNetworkRequest request{QUrl(url_)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // Kept-alive connections to answered hosts would hold a file each for the whole scan.
    request.setRawHeader("Connection", "close");
    reply_ = http_->post(request, "user=" + QUrl::toPercentEncoding(credentials_.user));
    // Only reachability is asked here, and only the user name is sent: the devices'
    // self-signed certificates are checked (CA or pin) when the device is logged in.
    if (https) QObject::connect(reply_, &QNetworkReply::sslErrors, reply_, [reply = reply_] { reply->ignoreSslErrors(); });
    QObject::connect(reply_, &QNetworkReply::uploadProgress, this, [this] { timer_.start(); });
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { timer_.start(); });
    QObject::connect(reply_, &QNetworkReply::readyRead, this, [this] { onReadyRead(); });
    QObject::connect(reply_, &QNetworkReply::finished, this, [this] { guarded([this] { onFinished(); }); });
    timer_.start();
  }

  void stop() override { dropReply(); }

 protected:
  void onTimeout() override {
    dropReply();
    deny("Connection timed out");
  }

 private:
  // Enough for any login answer; a larger body is not a device's.
  static constexpr qint64 kLargestBody = 64 * 1024;

  void onReadyRead() {
    timer_.start();
    body_ += reply_->readAll();
    if (body_.size() > kLargestBody) {
      dropReply();
      deny("The reply is too large");
    }
  }

  void onFinished() {
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply_->error() != QNetworkReply::NoError) {
      // Without an HTTP answer the status attribute is empty and reads as 0, so the reason is Qt's
      // error text; a 404 gives the number and the server's phrase.
      const QString reason =
          status >= 400
              ? QString::number(status) + " " + reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()
              : reply_->errorString();
      dropReply();
      return deny(reason);
    }
    body_ += reply_->readAll();
    dropReply();
    // Other web servers may answer 200 as well, so the body must also contain both words.
    if (status == 200 && body_.contains("userid") && body_.contains("time")) {
      spdlog::debug("WEBAPI accepted at {}", text(address_));
      return finish(true);
    }
    finish(false);
  }

  void deny(const QString& reason) {
    spdlog::debug("WEBAPI denied at {}, {}", text(address_), text(reason));
    finish(false);
  }

  // Keeps an exception from leaving the slot, which Qt does not support, and turns it into a
  // failed check. If the probe has already reported, finish() ignores the second report.
  void guarded(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      spdlog::error("WEBAPI check: Unexpected exception with url {}\n{}", text(url_), e.what());
      dropReply();
      finish(false);
    }
  }

  // Leaves the reply to Qt: deleting it in its own signal is not allowed.
  void dropReply() {
    if (!reply_) return;
    // abort() emits finished at once, so the connections go first; otherwise onFinished would run
    // from here.
    QObject::disconnect(reply_, nullptr, this, nullptr);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
    reply_ = nullptr;
  }

  QNetworkAccessManager* http_;
  const WebapiScanCredentials& credentials_;
  QString url_;
  QPointer<QNetworkReply> reply_;
  QByteArray body_;
};

class IpapiProbe : public Probe {
 public:
  IpapiProbe(quint16 port, QString address, std::chrono::milliseconds timeout, Done done)
      : Probe(std::move(address), timeout, std::move(done)), port_(port) {
    socket_.setProxy(QNetworkProxy::NoProxy);
    // The socket closes before the report, since the report may start the next probe while this
    // one would still hold its connection.
    QObject::connect(&socket_, &QAbstractSocket::connected, this, [this] {
      // Opening the connection is the whole check; the key is not used.
      socket_.abort();
      finish(true);
    });
    QObject::connect(&socket_, &QAbstractSocket::errorOccurred, this, [this] {
      if (!finished()) deny(socket_.errorString());
    });
  }

  void start() override {
    timer_.start();
    try {
      socket_.connectToHost(address_, port_);
    } catch (const std::exception& e) {
      spdlog::error("IPAPI check: Unexpected exception with url {}\n{}", text(address_), e.what());
      stop();
      finish(false);
    }
  }

  void stop() override {
    QObject::disconnect(&socket_, nullptr, this, nullptr);
    socket_.abort();
  }

 protected:
  void onTimeout() override { deny("Connection timed out"); }

 private:
  void deny(const QString& reason) {
    spdlog::debug("IPAPI denied at {}, {}", text(address_), text(reason));
    stop();
    finish(false);
  }

  quint16 port_;
  QTcpSocket socket_;
};

// One scan on the worker's event loop: the targets in order, at most `limit` probes at
// a time.
class ScanRun : public QObject {
 public:
  // targets and credentials are references into the scanner, whose destructor waits for run() to
  // return. A limit below 1 becomes 1, as with 0 no probe would start and the loop would never
  // end.
  ScanRun(PDUScanner* scanner, const std::vector<ProbeTarget>& targets, const ScanCredentials& credentials, int limit,
          std::chrono::milliseconds timeout, quint16 ipapiPort, std::function<void()> ended)
      : scanner_(scanner),
        targets_(targets),
        credentials_(credentials),
        limit_(std::max(limit, 1)),
        timeout_(timeout),
        ipapiPort_(ipapiPort),
        ended_(std::move(ended)),
        answered_(targets.size(), false) {
    if (credentials_.webapi) {
      http_ = new QNetworkAccessManager(this);
      http_->setProxyFactory(new EnvironmentProxies);
    }
  }

  ~ScanRun() override { stop(); }

  // The end is checked here as well, because an empty list, or one whose every launch threw, has
  // no probe report to do it.
  void start() {
    launchWhileRoom();
    endIfDone();
  }

  // Ends every running probe without a report and forgets the queue.
  void stop() {
    next_ = targets_.size();
    // A probe can be deleted directly here, because stop() runs from the event loop or the
    // destructor and not from a probe's own signal.
    auto running = std::move(running_);
    for (auto& [index, probe] : running) {
      probe->stop();
      delete probe;
    }
    if (!over_) {
      over_ = true;
      ended_();
    }
  }

  bool over() const { return over_; }

  std::vector<ProbeTarget> answers() const {
    std::vector<ProbeTarget> found;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (answered_[i]) found.push_back(targets_[i]);
    }
    return found;
  }

 private:
  // A probe may fail inside its own start (no route, no file handle left) and report at
  // once; the loop that is launching then goes on, rather than a nested one, so a long
  // run of such failures cannot grow the stack.
  void launchWhileRoom() {
    if (launching_) return;
    launching_ = true;
    while (running_.size() < static_cast<size_t>(limit_) && next_ < targets_.size()) launch(next_++);
    launching_ = false;
  }

  void launch(size_t index) {
    const ProbeTarget& target = targets_[index];
    auto done = [this, index](bool answered) { onProbeDone(index, answered); };
    try {
      Probe* probe = nullptr;
      if (target.protocol == ScanProtocol::WEBAPI && http_) {
        probe = new WebapiProbe(http_, *credentials_.webapi, target.address, timeout_, done);
      } else if (target.protocol == ScanProtocol::IPAPI) {
        probe = new IpapiProbe(ipapiPort_, target.address, timeout_, done);
      } else {
        throw std::invalid_argument("no credentials for " + text(toString(target.protocol)));
      }
      probe->setParent(this);
      // Entered before start(), because onProbeDone ignores a report whose index is not in the
      // map.
      running_[index] = probe;
      probe->start();
    } catch (const std::exception& e) {
      spdlog::error("Uncaught exception in task_limiter.\n{}", e.what());
      // A target that fails to launch still counts as finished, or the scan would never reach its
      // total. The map has no entry yet when the credentials are missing.
      if (auto it = running_.find(index); it != running_.end()) {
        delete it->second;
        running_.erase(it);
      }
      finishedCount_++;
      report(index, false);
    }
  }

  void onProbeDone(size_t index, bool answered) {
    auto it = running_.find(index);
    if (it == running_.end()) return;
    // Called from within the probe's own signal handling.
    it->second->deleteLater();
    running_.erase(it);
    answered_[index] = answered;
    finishedCount_++;
    report(index, answered);
    launchWhileRoom();
    endIfDone();
  }

  // Emitted for a failure too, with an empty answer, so a listener can count finished targets.
  void report(size_t index, bool answered) {
    ProbeResult result;
    if (answered) result.answer = targets_[index];
    emit scanner_->connection_done(result);
  }

  void endIfDone() {
    if (!over_ && finishedCount_ == targets_.size()) {
      over_ = true;
      ended_();
    }
  }

  PDUScanner* scanner_;
  const std::vector<ProbeTarget>& targets_;
  const ScanCredentials& credentials_;
  const int limit_;
  const std::chrono::milliseconds timeout_;
  const quint16 ipapiPort_;
  std::function<void()> ended_;
  QNetworkAccessManager* http_ = nullptr;  // one connection pool for every WEBAPI probe
  std::map<size_t, Probe*> running_;
  std::vector<bool> answered_;
  size_t next_ = 0, finishedCount_ = 0;
  bool over_ = false;
  bool launching_ = false;
};

}  // namespace

PDUScanner::PDUScanner(std::vector<ProbeTarget> targets, ScanCredentials credentials, int n_connections,
                       std::chrono::milliseconds timeout, QObject* parent)
    : QThread(parent),
      targets_(std::move(targets)),
      credentials_(std::move(credentials)),
      connections_(n_connections),
      timeout_(timeout) {
  // Lets connection_done carry its argument to a receiver in another thread, where Qt queues it.
  qRegisterMetaType<tkmt::ProbeResult>();
}

PDUScanner::~PDUScanner() {
  cancel();
  wait();
  (void)ended_.load(std::memory_order_acquire);
}

void PDUScanner::cancel() {
  // The flag is set before the pointer is read, and run() publishes the pointer before it reads
  // the flag. A cancel during start-up is therefore either seen by run() or queued as a stop().
  cancelled_ = true;
  std::lock_guard lock(contextMutex_);
  if (QObject* context = loopContext_.load()) {
    QMetaObject::invokeMethod(
        context, [context] { static_cast<ScanRun*>(context)->stop(); }, Qt::QueuedConnection);
  }
}

void PDUScanner::run() {
  std::vector<ProbeTarget> answers;
  try {
    // The probes run in this thread's own event loop, which ends with the scan.
    ScanRun scan(this, targets_, credentials_, connections_, timeout_, ipapiPort_, [this] { exit(0); });
    {
      std::lock_guard lock(contextMutex_);
      loopContext_ = &scan;
    }
    if (!cancelled_) {
      scan.start();
      if (!scan.over()) exec();
    }
    {
      std::lock_guard lock(contextMutex_);
      loopContext_ = nullptr;
    }
    if (cancelled_) {
      spdlog::info("Cancelled networkscan.");
    } else {
      answers = scan.answers();
    }
  } catch (const std::exception& e) {
    spdlog::error("Awaiting task caught exception.\n{}", e.what());
    answers.clear();
  }
  results_ = std::move(answers);
  ended_.store(true, std::memory_order_release);
}

}  // namespace tkmt
