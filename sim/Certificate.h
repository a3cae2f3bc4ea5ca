#pragma once
// A self-signed certificate for the simulator's HTTPS interfaces, made at start-up.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sim {

class Certificate {
 public:
  // Valid for the given IP addresses (subject alternative names); it is its own CA,
  // so clients trust it by naming its PEM file.
  explicit Certificate(const std::vector<std::string>& ips);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  std::string pem() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
};

}  // namespace sim
