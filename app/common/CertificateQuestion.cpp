/*
 * Turns a certificate decision that a connection needs into a Yes/No question for the operator and
 * hands the answer back to the thread that asked. The two trust methods differ only in their text
 * and in the changed flag; both go through askOnWindowThread, which asks directly on the
 * application's thread and otherwise queues the question there and blocks the worker. An
 * application that is going away counts as a refusal.
 */
#include "app/common/CertificateQuestion.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>

namespace tkmt {

WindowCertificateTrust::WindowCertificateTrust(std::string pinFile, Ask ask)
    : dedar::CertificateTrust(std::move(pinFile)), ask_(std::move(ask)) {}

QString WindowCertificateTrust::newCertificateText(const std::string& endpoint, const std::string& fingerprint) {
  // The two-argument arg() fills the markers in one pass: both %1 places get the endpoint, and a
  // percent sign inside an argument is not taken for a marker.
  return QString("The device at %1 shows an HTTPS certificate that no trusted CA signed.\n\nSHA-256 %2\n\n"
                 "Compare this fingerprint with the device's own certificate. Trust this certificate for %1 from "
                 "now on?")
      .arg(QString::fromStdString(endpoint), QString::fromStdString(fingerprint));
}

QString WindowCertificateTrust::changedCertificateText(const std::string& endpoint, const std::string& pinned,
                                                       const std::string& fingerprint) {
  return QString("The HTTPS certificate of %1 has CHANGED.\n\nTrusted until now: SHA-256 %2\nShown now: SHA-256 %3\n\n"
                 "Someone may be intercepting the connection. Accept the new certificate only if the device's "
                 "certificate was replaced on purpose. Accept it?")
      .arg(QString::fromStdString(endpoint), QString::fromStdString(pinned), QString::fromStdString(fingerprint));
}

bool WindowCertificateTrust::trustNew(const std::string& endpoint, const std::string& fingerprint) {
  return askOnWindowThread(newCertificateText(endpoint, fingerprint), false);
}

bool WindowCertificateTrust::trustChanged(const std::string& endpoint, const std::string& pinned,
                                          const std::string& fingerprint) {
  return askOnWindowThread(changedCertificateText(endpoint, pinned, fingerprint), true);
}

std::string WindowCertificateTrust::howToAcceptNew() const {
  return "The certificate was not accepted; it is asked for again at the next start.";
}

bool WindowCertificateTrust::askOnWindowThread(const QString& text, bool changed) {
  Ask ask = ask_ ? ask_ : [](const QString& question, bool) {
    QMessageBox box(QMessageBox::Warning, "Confirm", question, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    // Pressing Enter without reading therefore refuses the certificate.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  };
  auto* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return ask(text, changed);
  // Workers wait for the answer; the window thread keeps processing events while it
  // waits for tasks, so the question is shown.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  // The queued call owns copies of all it needs, a share of the promise included, so it can still
  // run and store its answer after the waiting worker has given up and returned.
  QMetaObject::invokeMethod(app, [answer, ask, text, changed] { answer->set_value(ask(text, changed)); },
                            Qt::QueuedConnection);
  // A window that closes before it asks refuses.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (QCoreApplication::closingDown() || !QCoreApplication::instance()) return false;
  }
  return future.get();
}

}  // namespace tkmt
