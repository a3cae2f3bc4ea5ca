/*
 * Makes a P-256 key and a certificate signed with that same key, and gives the certificate out as
 * PEM text. The constructor sets names, dates and extensions first and signs last, because the
 * signature covers them all. The object owns both OpenSSL handles and frees them in its
 * destructor.
 */
#include "sim/Certificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace sim {

namespace {

// The certificate stands as both issuer and subject in the context, as it signs itself.
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
void addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("cannot make certificate extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

Certificate::Certificate(const std::vector<std::string>& ips) {
  key_ = EVP_EC_gen("P-256");
  certificate_ = X509_new();
  if (!key_ || !certificate_) throw std::runtime_error("cannot make a certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
  // Starting an hour back lets a client with a slightly slow clock accept it.
  X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate_), 7L * 24 * 3600);
  X509_set_pubkey(certificate_, key_);
  X509_NAME* name = X509_get_subject_name(certificate_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("dedar-sim"), -1, -1,
                             0);
  X509_set_issuer_name(certificate_, name);
  std::string alternativeNames;
  for (const auto& ip : ips) alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
  if (!alternativeNames.empty()) addExtension(certificate_, NID_subject_alt_name, alternativeNames);
  addExtension(certificate_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate_, NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (X509_sign(certificate_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");
}

Certificate::~Certificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string Certificate::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

}  // namespace sim
