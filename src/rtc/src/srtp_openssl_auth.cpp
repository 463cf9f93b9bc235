// SHA-1's own state, which OpenSSL 3 marks deprecated but keeps: HMAC's
// keyed inner and outer states are then plain structs, copied for each
// message. EVP's digest contexts free and allocate their state on every
// copy, which costs as much per packet as hashing a short one.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include "srtp_openssl_crypto.h"

namespace lomund::rtc {
namespace {

constexpr int kDigestSize = SHA_DIGEST_LENGTH;
constexpr std::size_t kBlockSize = SHA_CBLOCK;

// HMAC (RFC 2104): the digest states after the key XOR ipad and the key XOR
// opad, made once per key, and the message under way.
struct HmacState {
  SHA_CTX inner_keyed;
  SHA_CTX outer_keyed;
  SHA_CTX message;
};

HmacState& State(void* state) { return *static_cast<HmacState*>(state); }

srtp_err_status_t Alloc(srtp_auth_pointer_t* auth, int key_len, int out_len) {
  if (key_len < 0 || out_len < 0 || out_len > kDigestSize) return srtp_err_status_bad_param;
  auto* made = new (std::nothrow) srtp_auth_t{};
  auto* state = new (std::nothrow) HmacState{};
  if (made == nullptr || state == nullptr) {
    delete state;
    delete made;
    return srtp_err_status_alloc_fail;
  }
  made->type = &kOpenSslHmacSha1;
  made->state = state;
  made->out_len = out_len;
  made->key_len = key_len;
  made->prefix_len = 0;
  *auth = made;
  return srtp_err_status_ok;
}

srtp_err_status_t Dealloc(srtp_auth_pointer_t auth) {
  auto* state = static_cast<HmacState*>(auth->state);
  // The keyed states stand for the key.
  OPENSSL_cleanse(state, sizeof *state);
  delete state;
  delete auth;
  return srtp_err_status_ok;
}

// The digest state after one block of the key XOR `pad`.
SHA_CTX KeyedState(const std::array<std::uint8_t, kBlockSize>& key, std::uint8_t pad) {
  std::array<std::uint8_t, kBlockSize> block;
  for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = key[i] ^ pad;
  SHA_CTX keyed;
  SHA1_Init(&keyed);
  SHA1_Update(&keyed, block.data(), block.size());
  OPENSSL_cleanse(block.data(), block.size());
  return keyed;
}

// Keys the MAC and starts the first message.
srtp_err_status_t Init(void* state, const std::uint8_t* key, int key_len) {
  if (key_len < 0) return srtp_err_status_bad_param;
  HmacState& hmac = State(state);
  // A key longer than a block is replaced by its digest.
  std::array<std::uint8_t, kBlockSize> block_key{};
  if (static_cast<std::size_t>(key_len) > kBlockSize) {
    SHA1(key, static_cast<std::size_t>(key_len), block_key.data());
  } else {
    std::copy_n(key, key_len, block_key.begin());
  }
  hmac.inner_keyed = KeyedState(block_key, 0x36);
  hmac.outer_keyed = KeyedState(block_key, 0x5c);
  OPENSSL_cleanse(block_key.data(), block_key.size());
  hmac.message = hmac.inner_keyed;
  return srtp_err_status_ok;
}

// Starts a message from the keyed state.
srtp_err_status_t Start(void* state) {
  HmacState& hmac = State(state);
  hmac.message = hmac.inner_keyed;
  return srtp_err_status_ok;
}

srtp_err_status_t Update(void* state, const std::uint8_t* buffer, int octets) {
  if (octets < 0) return srtp_err_status_auth_fail;
  SHA1_Update(&State(state).message, buffer, static_cast<std::size_t>(octets));
  return srtp_err_status_ok;
}

// Adds the last bytes of the message and writes the first `tag_len` bytes
// of its MAC.
srtp_err_status_t Compute(void* state, const std::uint8_t* buffer, int octets, int tag_len, std::uint8_t* tag) {
  if (tag_len < 0 || tag_len > kDigestSize) return srtp_err_status_bad_param;
  if (const srtp_err_status_t status = Update(state, buffer, octets); status != srtp_err_status_ok) return status;
  HmacState& hmac = State(state);
  std::uint8_t digest[kDigestSize];
  SHA1_Final(digest, &hmac.message);
  SHA_CTX outer = hmac.outer_keyed;
  SHA1_Update(&outer, digest, sizeof digest);
  SHA1_Final(digest, &outer);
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
