#pragma once
// Trust on first use for the devices' HTTPS certificates, as ssh does with host keys:
// a certificate that no trusted CA vouches for is pinned by its SHA-256 fingerprint at
// the first contact with an interface, and every later contact must show the same one.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace dedar {

// "AB:CD:..." of the DER bytes, as `openssl x509 -fingerprint -sha256` writes it.
std::string certificateFingerprint(const unsigned char* der, size_t length);

class CertificateTrust {
 public:
  // pinFile: the pin store (a JSON object endpoint -> fingerprint), written for its
  // owner alone.
  explicit CertificateTrust(std::string pinFile);
  virtual ~CertificateTrust() = default;
  CertificateTrust(const CertificateTrust&) = delete;
  CertificateTrust& operator=(const CertificateTrust&) = delete;

  // Whether a certificate that no trusted CA vouches for may be used for the endpoint
  // ("ip:port", "[ipv6]:port"). Pins it when it is new and the operator accepts it; a
  // refusal is logged with what to do. Safe from any thread.
  bool accept(const std::string& endpoint, const std::string& fingerprint);

  std::optional<std::string> pinOf(const std::string& endpoint) const;
  const std::string& pinFile() const { return pinFile_; }

 protected:
  // Whether to pin the certificate of an endpoint without a pin; the base refuses.
  virtual bool trustNew(const std::string& endpoint, const std::string& fingerprint);
  // Whether to replace a pin by a changed certificate; the base refuses.
  virtual bool trustChanged(const std::string& endpoint, const std::string& pinned, const std::string& fingerprint);
  // What the operator does to accept a new certificate (ends the refusal message).
  virtual std::string howToAcceptNew() const;

 private:
  std::map<std::string, std::string> readPins() const;
  bool storePin(const std::string& endpoint, const std::string& fingerprint);

  const std::string pinFile_;
  mutable std::mutex mutex_;       // the file and the refusals
  std::mutex askMutex_;            // one question at a time
  std::set<std::string> refused_;  // endpoint + fingerprint refused in this run: asked once
};

// The command line's trust: a new certificate is pinned only with
// --trust-new-certificates; a changed one never (its pin must be removed first).
class CommandLineCertificateTrust : public CertificateTrust {
 public:
  CommandLineCertificateTrust(std::string pinFile, bool trustNewCertificates)
      : CertificateTrust(std::move(pinFile)), trustNew_(trustNewCertificates) {}

 protected:
  bool trustNew(const std::string&, const std::string&) override { return trustNew_; }
  std::string howToAcceptNew() const override;

 private:
  bool trustNew_;
};

// The per-user data folder that the window and the command line share:
// $XDG_DATA_HOME/TKMT, by default ~/.local/share/TKMT.
std::string userDataFolder();
// The pin store in it.
std::string defaultPinFile();

}  // namespace dedar
