#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "srtp_openssl_crypto.h"

namespace lomund::rtc {
namespace {

constexpr int kDigestSize = 20;

EVP_MAC_CTX* Context(void* state) { return static_cast<EVP_MAC_CTX*>(state); }

srtp_err_status_t Alloc(srtp_auth_pointer_t* auth, int key_len, int out_len) {
  if (key_len < 0 || out_len < 0 || out_len > kDigestSize) return srtp_err_status_bad_param;
  auto* made = new (std::nothrow) srtp_auth_t{};
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX* context = hmac == nullptr ? nullptr : EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);  // the context holds its own reference
  if (made == nullptr || context == nullptr) {
    EVP_MAC_CTX_free(context);
    delete made;
    return srtp_err_status_alloc_fail;
  }
  made->type = &kOpenSslHmacSha1;
  made->state = context;
  made->out_len = out_len;
  made->key_len = key_len;
  made->prefix_len = 0;
  *auth = made;
  return srtp_err_status_ok;
}

srtp_err_status_t Dealloc(srtp_auth_pointer_t auth) {
  // Freeing the context wipes the key and the keyed digest states.
  EVP_MAC_CTX_free(Context(auth->state));
  delete auth;
  return srtp_err_status_ok;
}

// Keys the MAC and starts the first message.
srtp_err_status_t Init(void* state, const std::uint8_t* key, int key_len) {
  char digest[] = OSSL_DIGEST_NAME_SHA1;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(Context(state), key, static_cast<std::size_t>(key_len), params) != 1) {
    return srtp_err_status_init_fail;
  }
  return srtp_err_status_ok;
}

// Starts a message from the keyed state, without keying again.
srtp_err_status_t Start(void* state) {
  if (EVP_MAC_init(Context(state), nullptr, 0, nullptr) != 1) return srtp_err_status_auth_fail;
  return srtp_err_status_ok;
}

srtp_err_status_t Update(void* state, const std::uint8_t* buffer, int octets) {
  if (octets < 0 || EVP_MAC_update(Context(state), buffer, static_cast<std::size_t>(octets)) != 1) {
    return srtp_err_status_auth_fail;
  }
  return srtp_err_status_ok;
}

// Adds the last bytes of the message and writes the first `tag_len` bytes
// of its MAC.
srtp_err_status_t Compute(void* state, const std::uint8_t* buffer, int octets, int tag_len, std::uint8_t* tag) {
  if (tag_len < 0 || tag_len > kDigestSize) return srtp_err_status_bad_param;
  if (const srtp_err_status_t status = Update(state, buffer, octets); status != srtp_err_status_ok) return status;
  std::uint8_t digest[kDigestSize];
  std::size_t written = 0;
  if (EVP_MAC_final(Context(state), digest, &written, sizeof digest) != 1 || written != kDigestSize) {
    return srtp_err_status_auth_fail;
  }
  std::copy_n(digest, tag_len, tag);
  return srtp_err_status_ok;
}

// RFC 2202 §3, test cases 1, 2 and 5 (truncated to 96 bits, as its
// HMAC-SHA1-96 gives).
constexpr std::uint8_t kKey1[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
constexpr std::uint8_t kData1[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
constexpr std::uint8_t kTag1[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
constexpr std::uint8_t kKey2[] = {'J', 'e', 'f', 'e'};
constexpr std::uint8_t kData2[] = {'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n',
                                   't', ' ', 'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'};
constexpr std::uint8_t kTag2[20] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                    0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
constexpr std::uint8_t kKey5[20] = {0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c,
                                    0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c};
constexpr std::uint8_t kData5[] = {'T', 'e', 's', 't', ' ', 'W', 'i', 't', 'h', ' ',
                                   'T', 'r', 'u', 'n', 'c', 'a', 't', 'i', 'o', 'n'};
constexpr std::uint8_t kTag5[12] = {0x4c, 0x1a, 0x03, 0x42, 0x4b, 0x55, 0xe0, 0x7f, 0xe7, 0xf2, 0x7b, 0xe1};

const srtp_auth_test_case_t kTest5 = {sizeof kKey5, kKey5, sizeof kData5, kData5, sizeof kTag5, kTag5, nullptr};
const srtp_auth_test_case_t kTest2 = {sizeof kKey2, kKey2, sizeof kData2, kData2, sizeof kTag2, kTag2, &kTest5};
const srtp_auth_test_case_t kTest1 = {sizeof kKey1, kKey1, sizeof kData1, kData1, sizeof kTag1, kTag1, &kTest2};

}  // namespace

const srtp_auth_type_t kOpenSslHmacSha1 = {
    Alloc, Dealloc, Init, Compute, Update, Start, "HMAC-SHA1 (OpenSSL)", &kTest1, SRTP_HMAC_SHA1};

}  // namespace lomund::rtc
