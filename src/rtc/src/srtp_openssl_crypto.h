#pragma once
// The SRTP_AES128_CM_SHA1_80 transforms (AES-128 counter mode, RFC 3711
// §4.1.1, and HMAC-SHA1, RFC 2104) on OpenSSL's EVP, for libsrtp's crypto
// kernel in place of its own. Each session key is keyed into OpenSSL once: a
// packet only sets the counter block and copies the keyed MAC states.

#include <srtp2/auth.h>
#include <srtp2/cipher.h>

namespace lomund::rtc {

// SRTP_AES_ICM_128; keys are 16 bytes of AES key followed by the 14-byte salt.
extern const srtp_cipher_type_t kOpenSslAesIcm128;

// SRTP_HMAC_SHA1; any key length, tags of up to 20 bytes.
extern const srtp_auth_type_t kOpenSslHmacSha1;

}  // namespace lomund::rtc
