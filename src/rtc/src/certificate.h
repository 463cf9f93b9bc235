#pragma once
// The self-signed ECDSA P-256 certificate a connection presents in its DTLS
// handshake, and the SHA-256 fingerprint its SDP announces.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace lomund::rtc {

class Certificate {
 public:
  // A fresh key and certificate; throws std::runtime_error when OpenSSL fails.
  static std::shared_ptr<const Certificate> Generate();

  Certificate(EVP_PKEY* key, X509* certificate);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return certificate_; }
  // "AB:CD:…", upper-case hex of the SHA-256 digest of the DER.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  EVP_PKEY* key_;
  X509* certificate_;
  std::string fingerprint_;
};

// The digest of `certificate` under `algorithm` ("sha-256", "sha-1", …) as
// upper-case colon-separated hex; empty for an algorithm OpenSSL does not know.
std::string CertificateFingerprint(X509* certificate, std::string_view algorithm);

}  // namespace lomund::rtc
