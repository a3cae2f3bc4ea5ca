/*
 * Tests the certificate question against a simulated HTTPS device. The login runs on a worker
 * thread while the test's thread keeps handling events, so the question can open there and
 * ModalAnswers can press its button. The first test carries one pin file through a refusal, an
 * acceptance and a changed certificate, and each step builds on what the one before left behind.
 * The second calls the trust object directly.
 */
#include <QMessageBox>
#include <QtTest>
#include <memory>
#include <thread>

#include "app/common/CertificateQuestion.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace tkmt;

namespace {

// Serves HTTPS only, at a fixed address. A second call with the same port gives the same endpoint
// with another certificate, which the test relies on.
std::unique_ptr<sim::Simulator> httpsDevice(uint16_t port) {
  sim::FleetSpec fleet;
  fleet.interfaces.push_back(testing_support::webRingSpec(1, "127.0.0.44"));
  fleet.interfaces[0].https = true;
  fleet.interfaces[0].webapi_port = port;
  fleet.interfaces[0].ipapi = false;
  auto simulator = std::make_unique<sim::Simulator>(std::move(fleet));
  simulator->start();
  return simulator;
}

// Logs in from a worker thread, as the window's tasks do, while this thread keeps its
// events flowing; whether the client got in.
bool loginFromWorker(const dedar::ConfigProvider& config, uint16_t port) {
  dedar::ConnectionParams params;
  params.webapi_user = "admin";
  params.webapi_pass = "admin-pw";
  params.webapi_port = port;
  // Atomic because both threads use it during the loop. The plain connected is read only after
  // join(), which makes the worker's write visible.
  std::atomic<bool> done{false};
  bool connected = false;
  std::thread worker([&] {
    connected = dedar::WEBAPIProtocol(&config, "127.0.0.44", params).conn;
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  worker.join();
  return connected;
}

}  // namespace

class CertificateQuestionTest : public QObject {
  Q_OBJECT
 private slots:
  void asksOncePerInterfaceAndCertificateOnTheWindowThread() {
    QTemporaryDir dir;
    const uint16_t port = testing_support::freeLoopbackPort();
    auto device = httpsDevice(port);
    testing_support::MemoryConfig config(dedar::Json{{"webapi_timeout", 2}, {"webapi_https_port", port}});
    auto trust = std::make_shared<WindowCertificateTrust>(dir.filePath("certificate_pins.json").toStdString());
    config.setCertificateTrust(trust);
    const std::string endpoint = "127.0.0.44:" + std::to_string(port);

    {
      app_testing::ModalAnswers answers({app_testing::press("No")});
      QVERIFY(!loginFromWorker(config, port));
      QVERIFY(!loginFromWorker(config, port));
      // One answer was supplied, and a second box would add to the list as "unexpected", so a size
      // of 1 proves that the second login did not ask.
      QCOMPARE(answers.seen().size(), 1);  // a refusal is not asked again in this run
      QVERIFY2(answers.seen()[0].startsWith("Confirm|The device at " + QString::fromStdString(endpoint) +
                                            " shows an HTTPS certificate that no trusted CA signed.\n\nSHA-256 "),
               qPrintable(answers.seen()[0]));
    }
    QVERIFY(!trust->pinOf(endpoint));

    // A new object on the same file stands for a new run: the refusal is forgotten, so the
    // question comes again.
    auto trustAgain = std::make_shared<WindowCertificateTrust>(dir.filePath("certificate_pins.json").toStdString());
    config.setCertificateTrust(trustAgain);
    {
      app_testing::ModalAnswers answers({app_testing::press("Yes")});
      QVERIFY(loginFromWorker(config, port));
      QVERIFY(loginFromWorker(config, port));
      QCOMPARE(answers.seen().size(), 1);
    }
    const auto pinned = trustAgain->pinOf(endpoint);
    QVERIFY(pinned);

    // The old device must release the port before its replacement can bind it.
    device.reset();
    auto replaced = httpsDevice(port);
    {
      app_testing::ModalAnswers answers({app_testing::press("No")});
      QVERIFY(!loginFromWorker(config, port));
      QCOMPARE(answers.seen().size(), 1);
      QVERIFY2(answers.seen()[0].contains("has CHANGED.\n\nTrusted until now: SHA-256 " + QString::fromStdString(*pinned)),
               qPrintable(answers.seen()[0]));
    }
    // Refusing the changed certificate leaves the earlier pin in place.
    QCOMPARE(trustAgain->pinOf(endpoint), pinned);
  }

  void theQuestionShowsOutsideTextAsPlainText() {
    QTemporaryDir dir;
    WindowCertificateTrust trust(dir.filePath("pins.json").toStdString());
    QWidget* shown = nullptr;
    app_testing::ModalAnswers answers({[&](QWidget* box) {
      shown = box;
      // With Qt's automatic text format, the tags in the endpoint could be rendered as markup.
      QCOMPARE(static_cast<QMessageBox*>(box)->textFormat(), Qt::PlainText);
      app_testing::press("No")(box);
    }});
    QVERIFY(!trust.accept("<b>127.0.0.45</b>:8443", "AA:BB"));
    // Proves that the box did open, so the check inside the answer was reached.
    QVERIFY(shown);
  }
};

static app_testing::Register<CertificateQuestionTest> registration;
#include "CertificateQuestionTest.moc"
