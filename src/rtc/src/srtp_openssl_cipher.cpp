#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "lomund/big_endian.h"
#include "srtp_openssl_crypto.h"

namespace lomund::rtc {
namespace {

constexpr int kAesKeySize = SRTP_AES_128_KEY_LEN;
constexpr int kSaltSize = SRTP_SALT_LEN;
constexpr std::size_t kBlockSize = 16;
// The block counter takes the last 16 bits of the counter block; the
// keystream of one IV ends where it would carry into the salt's bytes.
constexpr std::uint64_t kBlocksPerIv = 0x10000;
// Keystream blocks made by one call into OpenSSL: a whole packet of a
// 1,500-byte link in one go.
constexpr std::size_t kBlocksPerCall = 96;

using Block = std::array<std::uint8_t, kBlockSize>;

// Counter mode made here from AES-128 in ECB mode, keyed once per session
// key: a packet only sets the counter block, where a counter-mode context
// would be initialised again for every IV.
struct IcmState {
  EVP_CIPHER_CTX* context = nullptr;
  Block salt{};     // the salt, then two zero bytes for the block counter
  Block counter{};  // salt XOR IV: the counter block of the IV's first keystream block
  std::uint32_t next_block = 0;  // the block counter of the next keystream block
  Block partial{};  // the keystream block the last call ended in
  std::size_t partial_used = kBlockSize;
  std::uint64_t keystream_left = 0;
};

IcmState& State(void* state) { return *static_cast<IcmState*>(state); }

srtp_err_status_t Alloc(srtp_cipher_pointer_t* cipher, int key_len, int) {
  if (key_len != SRTP_AES_ICM_128_KEY_LEN_WSALT) return srtp_err_status_bad_param;
  auto* made = new (std::nothrow) srtp_cipher_t{};
  auto* state = new (std::nothrow) IcmState{};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (made == nullptr || state == nullptr || context == nullptr) {
    EVP_CIPHER_CTX_free(context);
    delete state;
    delete made;
    return srtp_err_status_alloc_fail;
  }
  state->context = context;
  made->type = &kOpenSslAesIcm128;
  made->state = state;
  made->key_len = key_len;
  made->algorithm = SRTP_AES_ICM_128;
  *cipher = made;
  return srtp_err_status_ok;
}

srtp_err_status_t Dealloc(srtp_cipher_pointer_t cipher) {
  auto* state = static_cast<IcmState*>(cipher->state);
  // Freeing the context wipes its key schedule.
  EVP_CIPHER_CTX_free(state->context);
  OPENSSL_cleanse(state, sizeof *state);
  delete state;
  delete cipher;
  return srtp_err_status_ok;
}

srtp_err_status_t Init(void* state, const std::uint8_t* key) {
  IcmState& icm = State(state);
  icm.salt.fill(0);
  std::copy(key + kAesKeySize, key + kAesKeySize + kSaltSize, icm.salt.begin());
  icm.partial_used = kBlockSize;
  icm.keystream_left = 0;
  if (EVP_EncryptInit_ex(icm.context, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(icm.context, 0) != 1) {
    return srtp_err_status_init_fail;
  }
  return srtp_err_status_ok;
}

// Counter mode has neither associated data nor a tag.
srtp_err_status_t SetAad(void*, const std::uint8_t*, std::uint32_t) { return srtp_err_status_no_such_op; }
srtp_err_status_t GetTag(void*, std::uint8_t*, std::uint32_t*) { return srtp_err_status_no_such_op; }

// XORs `length` bytes of `mask` into `bytes`, two words at a time.
void XorInto(std::uint8_t* bytes, const std::uint8_t* mask, std::size_t length) {
  std::size_t i = 0;
  for (; i + kBlockSize <= length; i += kBlockSize) {
    std::uint64_t words[2];
    std::uint64_t mask_words[2];
    std::memcpy(words, bytes + i, kBlockSize);
    std::memcpy(mask_words, mask + i, kBlockSize);
    words[0] ^= mask_words[0];
    words[1] ^= mask_words[1];
    std::memcpy(bytes + i, words, kBlockSize);
  }
  for (; i < length; ++i) bytes[i] ^= mask[i];
}

// The IV (for SRTP the SSRC and packet index, already in place) is XORed
// with the salt; encryption and decryption are the same.
srtp_err_status_t SetIv(void* state, std::uint8_t* iv, srtp_cipher_direction_t) {
  IcmState& icm = State(state);
  icm.counter = icm.salt;
  XorInto(icm.counter.data(), iv, kBlockSize);
  icm.next_block = ReadBigEndian16(std::span(icm.counter).last<2>());
  icm.keystream_left = (kBlocksPerIv - icm.next_block) * kBlockSize;
  icm.partial_used = kBlockSize;
  return srtp_err_status_ok;
}

// Writes the counter blocks of the next `blocks` keystream blocks into
// `out`. Crypt's length check keeps the block counter within 16 bits.
void NextCounterBlocks(IcmState& icm, std::size_t blocks, std::uint8_t* out) {
  Block counter = icm.counter;
  std::uint32_t next = icm.next_block;
  for (std::size_t i = 0; i < blocks; ++i, out += kBlockSize) {
    WriteBigEndian16(std::span(counter).last<2>(), static_cast<std::uint16_t>(next++));
    std::memcpy(out, counter.data(), kBlockSize);
  }
  icm.next_block = next;
}

// XORs the next keystream bytes into `buffer`, going on from where the last
// call under the same IV stopped.
srtp_err_status_t Crypt(void* state, std::uint8_t* buffer, unsigned int* octets) {
  IcmState& icm = State(state);
  if (*octets > icm.keystream_left) return srtp_err_status_terminus;
  std::size_t left = *octets;
  for (; left > 0 && icm.partial_used < kBlockSize; --left) *buffer++ ^= icm.partial[icm.partial_used++];
  // Not wiped afterwards: a keystream tells no more than the plaintext it
  // covered.
  std::uint8_t keystream[kBlocksPerCall * kBlockSize];
  while (left > 0) {
    const std::size_t blocks = std::min(kBlocksPerCall, (left + kBlockSize - 1) / kBlockSize);
    const int length = static_cast<int>(blocks * kBlockSize);
    NextCounterBlocks(icm, blocks, keystream);
    int written = 0;
    if (EVP_EncryptUpdate(icm.context, keystream, &written, keystream, length) != 1 || written != length) {
      return srtp_err_status_cipher_fail;
    }
    const std::size_t used = std::min(left, blocks * kBlockSize);
    XorInto(buffer, keystream, used);
    buffer += used;
    left -= used;
    if (const std::size_t in_last_block = used % kBlockSize; in_last_block != 0) {
      std::copy_n(keystream + used - in_last_block, kBlockSize, icm.partial.begin());
      icm.partial_used = in_last_block;
    }
  }
  icm.keystream_left -= *octets;
  return srtp_err_status_ok;
}

// RFC 3711 Appendix B.2: the first two keystream blocks, and three at the
// top of the block counter.
constexpr std::uint8_t kTestKey[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::uint8_t test_first_iv[kBlockSize] = {};
std::uint8_t test_top_iv[kBlockSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff};
constexpr std::uint8_t kTestZeros[48] = {};
constexpr std::uint8_t kTestFirstKeystream[32] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
constexpr std::uint8_t kTestTopKeystream[48] = {
    0xec, 0x8c, 0xdf, 0x73, 0x98, 0x60, 0x7c, 0xb0, 0xf2, 0xd2, 0x16, 0x75, 0xea, 0x9e, 0xa1, 0xe4,
    0x36, 0x2b, 0x7c, 0x3c, 0x67, 0x73, 0x51, 0x63, 0x18, 0xa0, 0x77, 0xd7, 0xfc, 0x50, 0x73, 0xae,
    0x6a, 0x2c, 0xc3, 0x78, 0x78, 0x89, 0x37, 0x4f, 0xbe, 0xb4, 0xc8, 0x1b, 0x17, 0xba, 0x6c, 0x44};

const srtp_cipher_test_case_t kTopTest = {
    SRTP_AES_ICM_128_KEY_LEN_WSALT, kTestKey, test_top_iv, sizeof kTestZeros, kTestZeros,
    sizeof kTestTopKeystream, kTestTopKeystream, 0, nullptr, 0, nullptr};
const srtp_cipher_test_case_t kFirstTest = {
    SRTP_AES_ICM_128_KEY_LEN_WSALT, kTestKey, test_first_iv, sizeof kTestFirstKeystream, kTestZeros,
    sizeof kTestFirstKeystream, kTestFirstKeystream, 0, nullptr, 0, &kTopTest};

}  // namespace

const srtp_cipher_type_t kOpenSslAesIcm128 = {
    Alloc, Dealloc, Init, SetAad, Crypt, Crypt, SetIv, GetTag,
    "AES-128 counter mode (OpenSSL)", &kFirstTest, SRTP_AES_ICM_128};

}  // namespace lomund::rtc
