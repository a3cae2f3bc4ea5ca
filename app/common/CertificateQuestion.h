#pragma once
// The window's trust on first use: the operator is asked, once per interface and
// certificate, whether to pin an HTTPS certificate that no trusted CA signed.
#include <QString>

#include <functional>
#include <string>

#include "dedar/communication/CertificateTrust.h"

namespace tkmt {

class WindowCertificateTrust : public dedar::CertificateTrust {
 public:
  // ask(text, changed): the operator's answer; the default asks with a Yes/No box on
  // the window thread (workers wait for the answer).
  using Ask = std::function<bool(const QString& text, bool changed)>;
  explicit WindowCertificateTrust(std::string pinFile, Ask ask = {});

  static QString newCertificateText(const std::string& endpoint, const std::string& fingerprint);
  static QString changedCertificateText(const std::string& endpoint, const std::string& pinned,
                                        const std::string& fingerprint);

 protected:
  bool trustNew(const std::string& endpoint, const std::string& fingerprint) override;
  bool trustChanged(const std::string& endpoint, const std::string& pinned, const std::string& fingerprint) override;
  std::string howToAcceptNew() const override;

 private:
  bool askOnWindowThread(const QString& text, bool changed);
  Ask ask_;
};

}  // namespace tkmt
