/*
 * Makes a connection's throwaway DTLS identity and renders certificate digests as SDP fingerprint
 * text. Generate creates a P-256 key and a self-signed, SHA-256-signed certificate, hands both to
 * a Certificate as soon as it can, then caches the certificate's SHA-256 fingerprint. Freeing both
 * OpenSSL objects is the destructor's job.
 */
#include "certificate.h"

#include <cctype>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

namespace lomund::rtc {
namespace {

// notBefore is set an hour in the past, so a peer whose clock runs slightly behind still accepts
// the certificate. It stays valid for 30 days.
constexpr long kBackdateSeconds = 60 * 60;
constexpr long kValiditySeconds = 30L * 24 * 60 * 60;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what + " failed");
}

bool SetRandomSerial(X509* certificate) {
  BIGNUM* serial = BN_new();
  // Draws 64 random bits; the top bit may be zero. Each step runs only if the one before
  // succeeded.
  bool ok = serial != nullptr && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(serial);
  return ok;
}

}  // namespace

std::shared_ptr<const Certificate> Certificate::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Require(key != nullptr, "EVP_EC_gen");
  X509* certificate = X509_new();
  // Until `made` owns the key, a failure here must free it by hand.
  if (certificate == nullptr) {
    EVP_PKEY_free(key);
    Require(false, "X509_new");
  }
  // From here on, a throwing Require destroys `made`, which frees both the key and the
  // certificate.
  auto made = std::make_shared<Certificate>(key, certificate);
  X509_NAME* name = X509_get_subject_name(certificate);
  // Version value 2 means X.509 v3. Using the subject as the issuer makes the certificate
  // self-signed.
  Require(X509_set_version(certificate, 2) == 1 && SetRandomSerial(certificate) &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -kBackdateSeconds) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("lomund"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(certificate, name) == 1 && X509_set_pubkey(certificate, key) == 1 &&
              X509_sign(certificate, key, EVP_sha256()) > 0,
          "signing");
  made->fingerprint_ = CertificateFingerprint(certificate, "sha-256");
  return made;
}

Certificate::Certificate(EVP_PKEY* key, X509* certificate) : key_(key), certificate_(certificate) {}

Certificate::~Certificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

// Lower-cases the name and drops dashes before asking OpenSSL, so "SHA-256" and "sha-256" both
// look up "sha256".
std::string CertificateFingerprint(X509* certificate, std::string_view algorithm) {
  std::string name;
  for (char c : algorithm) {
    if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const EVP_MD* digest = EVP_get_digestbyname(name.c_str());
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (digest == nullptr || X509_digest(certificate, digest, bytes, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte becomes two upper-case hex digits joined by ':', so the bytes 0xAB 0x01 give
  // "AB:01".
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) text += ':';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace lomund::rtc
