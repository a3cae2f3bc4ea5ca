#pragma once
// The scan dialog's reachability probe: every target address is tried with every
// protocol the operator gave credentials for, many at once, on a thread of its own with
// its own event loop. A WEBAPI probe asks the login endpoint for a user id, an IPAPI
// probe only opens a TCP connection; credentials are checked later, when the devices
// are identified.
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace tkmt {

enum class ScanProtocol { IPAPI, WEBAPI };

// The protocol's name as used in connection parameters ("IPAPI", "WEBAPI").
QString toString(ScanProtocol protocol);

struct WebapiScanCredentials {
  QString user;
  QString password;
  int port = 80;
  int httpsPort = 443;  // the port spoken over HTTPS ("webapi_https_port")
};

// What validation of the scan dialog's fields yields; a protocol the operator gave no
// credentials for is absent.
struct ScanCredentials {
  std::optional<WebapiScanCredentials> webapi;
  std::optional<QString> ipapiKey;

  // The protocols present, WEBAPI first.
  std::vector<ScanProtocol> protocols() const;
};

struct ProbeTarget {
  ScanProtocol protocol;
  QString address;
};

// One finished probe: the answer when the address answered, else empty.
struct ProbeResult {
  std::optional<ProbeTarget> answer;
};

class PDUScanner : public QThread {
  Q_OBJECT

 public:
  static constexpr quint16 IPAPI_PORT = 7783;

  PDUScanner(std::vector<ProbeTarget> targets, ScanCredentials credentials, int n_connections,
             std::chrono::milliseconds timeout, QObject* parent = nullptr);
  // Cancels a running scan and waits for the thread: the worker never outlives its owner.
  ~PDUScanner() override;

  // The answers in target order; empty until the scan has ended, and after a cancelled
  // or failed scan. Read only after the thread has finished.
  const std::vector<ProbeTarget>& results() const {
    // QThread::wait() is the real synchronisation; this pairs with the end of run() so
    // that ThreadSanitizer, which cannot see inside Qt, sees it too.
    (void)ended_.load(std::memory_order_acquire);
    return results_;
  }

  // Thread-safe: asks the worker's event loop to stop every pending probe. The caller
  // then wait()s for the thread.
  void cancel();

  // The TCP port of the IPAPI probe, IPAPI_PORT unless set before start(); tests use a
  // free port so that they never depend on 7783 being free.
  void setIpapiPort(quint16 port) { ipapiPort_ = port; }

 signals:
  // Once per finished probe, from the worker thread.
  void connection_done(const tkmt::ProbeResult& result);

 protected:
  void run() override;

 private:
  std::vector<ProbeTarget> targets_;
  ScanCredentials credentials_;
  int connections_;
  std::chrono::milliseconds timeout_;
  std::vector<ProbeTarget> results_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};  // released once results_ is final
  std::atomic<QObject*> loopContext_{nullptr};  // lives on the worker thread while it runs
  std::mutex contextMutex_;                     // keeps loopContext_ alive while cancel() posts to it
  quint16 ipapiPort_ = IPAPI_PORT;
};

}  // namespace tkmt

Q_DECLARE_METATYPE(tkmt::ProbeResult)
