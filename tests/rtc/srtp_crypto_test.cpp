// libsrtp's AES-CM and HMAC-SHA1 on OpenSSL: the known answers of RFC 3711
// and RFC 2202 through the transforms, and whole SRTP and SRTCP packets
// byte for byte as libsrtp's own transforms protect them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "srtp_openssl_crypto.h"
#include "srtp_recorded_packets.h"
#include "srtp_session.h"

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// PlainPacket writes the same four bytes, 4C 4D 44 56, into every header, and the SrtpSession is
// made for this one SSRC.
constexpr std::uint32_t kSsrc = 0x4C4D4456;
// One AES block; in SRTP's counter the last two bytes are the block counter.
constexpr std::size_t kCounterBlockSize = 16;

std::string Repeat(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

Bytes Hex(std::string_view text) {
  Bytes bytes;
  // Reads two hex digits at a time; a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

struct CipherFree {
  // Frees through the type's own dealloc, so a cipher goes back to the type that allocated it.
  void operator()(srtp_cipher_t* cipher) const { cipher->type->dealloc(cipher); }
};
using Cipher = std::unique_ptr<srtp_cipher_t, CipherFree>;

Cipher MakeCipher(const Bytes& key) {
  srtp_cipher_t* made = nullptr;
  // EXPECT rather than ASSERT, as gtest's ASSERT macros only return from void functions; a failed
  // alloc leaves made null and the callers' ASSERT_TRUE stops there.
  EXPECT_EQ(kOpenSslAesIcm128.alloc(&made, static_cast<int>(key.size()), 0), srtp_err_status_ok);
  Cipher cipher(made);
  if (cipher) {
    // The key is the 16-byte AES key followed by the 14-byte salt, 30 bytes in all.
    EXPECT_EQ(cipher->type->init(cipher->state, key.data()), srtp_err_status_ok);
  }
  return cipher;
}

// The IV is taken by value so a temporary from Hex stays alive through the call.
srtp_err_status_t SetIv(const Cipher& cipher, Bytes iv, srtp_cipher_direction_t direction) {
  return cipher->type->set_iv(cipher->state, iv.data(), direction);
}

srtp_err_status_t Crypt(const Cipher& cipher, std::uint8_t* bytes, unsigned int length) {
  // libsrtp takes the length by pointer; the local copy takes whatever is written back.
  return cipher->type->encrypt(cipher->state, bytes, &length);
}

TEST(SrtpOpenSslCipher, GivesTheKeystreamsOfRfc3711) {
  const std::string b2 = "2b7e151628aed2a6abf7158809cf4f3cf0f1f2f3f4f5f6f7f8f9fafbfcfd";
  const std::string b3 = "e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6";
  const std::string zero_iv = "00000000000000000000000000000000";
  const struct {
    const char* name;
    std::string key;
    std::string iv;
    std::vector<unsigned int> pieces;
    std::string keystream;
  } rows[] = {
      {"B.2, the first two blocks", b2, zero_iv, {32},
       "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"},
      {"B.2, three blocks in pieces across block edges", b2, zero_iv, {1, 15, 17, 0, 7, 8},
       "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0"},
      {"B.2, the block counter at FEFF", b2, "0000000000000000000000000000feff", {48},
       "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae6a2cc3787889374fbeb4c81b17ba6c44"},
      {"B.3, the cipher key (label 0)", b3, zero_iv, {16}, "c61e7a93744f39ee10734afe3ff7a087"},
      {"B.3, the authentication key (label 1)", b3, "00000000000000010000000000000000", {20},
       "cebe321f6ff7716b6fd4ab49af256a156d38baa4"},
      {"B.3, the salt (label 2)", b3, "00000000000000020000000000000000", {14}, "30cbbc08863d8c85d49db34a9ae1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Cipher cipher = MakeCipher(Hex(row.key));
    ASSERT_TRUE(cipher);
    const Bytes expected = Hex(row.keystream);
    // The buffer is all zeros, so encrypting it leaves the bare keystream to compare.
    Bytes bytes(expected.size(), 0);
    ASSERT_EQ(SetIv(cipher, Hex(row.iv), srtp_direction_encrypt), srtp_err_status_ok);
    std::size_t done = 0;
    // Pieces such as 1, 15, 17, 0, 7 and 8 add up to 48 bytes but end inside blocks and include an
    // empty one, so the cipher must keep its place in the keystream across calls.
    for (const unsigned int piece : row.pieces) {
      ASSERT_EQ(Crypt(cipher, bytes.data() + done, piece), srtp_err_status_ok);
      done += piece;
    }
    EXPECT_EQ(bytes, expected);
    // Decrypting under the same IV takes the keystream away again.
    ASSERT_EQ(SetIv(cipher, Hex(row.iv), srtp_direction_decrypt), srtp_err_status_ok);
    unsigned int length = static_cast<unsigned int>(bytes.size());
    ASSERT_EQ(cipher->type->decrypt(cipher->state, bytes.data(), &length), srtp_err_status_ok);
    EXPECT_EQ(bytes, Bytes(expected.size(), 0));
  }
}

TEST(SrtpOpenSslCipher, EndsWhereTheBlockCounterWouldCarry) {
  // Any 30 bytes do for a key here: only where the keystream stops matters.
  const Cipher cipher = MakeCipher(Bytes(SRTP_AES_ICM_128_KEY_LEN_WSALT, 7));
  ASSERT_TRUE(cipher);
  Bytes bytes(17);
  // Counter FFFF leaves one 16-byte block before the 16-bit counter would wrap.
  const Bytes last_block_iv = Hex("0000000000000000000000000000ffff");
  ASSERT_EQ(SetIv(cipher, last_block_iv, srtp_direction_encrypt), srtp_err_status_ok);
  // The 17-byte request is refused whole: the 16 bytes after it still succeed, so the refused call
  // used none of the keystream.
  EXPECT_EQ(Crypt(cipher, bytes.data(), 17), srtp_err_status_terminus);
  EXPECT_EQ(Crypt(cipher, bytes.data(), 16), srtp_err_status_ok);
  EXPECT_EQ(Crypt(cipher, bytes.data(), 1), srtp_err_status_terminus);
  // A new IV gives a new keystream.
  ASSERT_EQ(SetIv(cipher, last_block_iv, srtp_direction_encrypt), srtp_err_status_ok);
  EXPECT_EQ(Crypt(cipher, bytes.data(), 16), srtp_err_status_ok);
}

// OpenSSL's own AES-128 counter mode from salt XOR IV: the same keystream
// while the 16-bit block counter does not carry.
Bytes CounterModeKeystream(const Bytes& key, const Bytes& iv, std::size_t length) {
  // The first 14 bytes are the IV XOR the salt that follows the 16-byte AES key; the last two keep
  // the IV's counter.
  Bytes counter(kCounterBlockSize, 0);
  for (std::size_t i = 0; i < counter.size(); ++i) {
    counter[i] = iv[i] ^ (i < SRTP_SALT_LEN ? key[SRTP_AES_128_KEY_LEN + i] : 0);
  }
  Bytes keystream(length, 0);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, key.data(), counter.data()), 1);
  // Encrypting the zero buffer in place yields the keystream itself.
  EXPECT_EQ(EVP_EncryptUpdate(context, keystream.data(), &written, keystream.data(), static_cast<int>(length)), 1);
  EVP_CIPHER_CTX_free(context);
  return keystream;
}

// Each row's pieces, then the rest of the IV's keystream in one piece; one
// byte more is refused.
TEST(SrtpOpenSslCipher, GivesTheWholeKeystreamOfAnIvInAnyPieces) {
  Bytes key(SRTP_AES_ICM_128_KEY_LEN_WSALT);
  // Key bytes follow 0x91 + 37 × i mod 256, so no two neighbours are equal and a salt read from
  // the wrong offset changes the keystream.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x91 + 37 * i);
  const struct {
    const char* name;
    std::string iv;
    std::vector<unsigned int> pieces;
  } rows[] = {
      {"an RTP header, then a long payload", "000000004c4d44560000000012340000", {12, 3000}},
      {"pieces ending inside blocks, across long pieces", "000000004c4d44560000000012350000",
       {1535, 2, 1463, 17, 1, 1600}},
      {"the block counter near its top", "000000004c4d4456000000001236fff0", {100, 99}},
      {"to the top in pieces", "000000004c4d4456000000001237ff00", {1, 4094}},
      {"the last block alone", "000000004c4d4456000000001238ffff", {5}},
  };
  const Cipher cipher = MakeCipher(key);
  ASSERT_TRUE(cipher);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes iv = Hex(row.iv);
    // The IV's last two bytes are the first block counter, and the keystream runs to FFFF:
    // (0x10000 − first) blocks of 16 bytes. For fff0 that is 16 blocks, 256 bytes; pieces of 100
    // and 99 leave a rest of 57, so 58 is refused and 57 goes. For 0000 it is 65536 blocks, 1 MiB.
    const std::size_t first_block = std::size_t{iv[14]} << 8 | iv[15];
    const Bytes expected = CounterModeKeystream(key, iv, (0x10000 - first_block) * kCounterBlockSize);
    // One byte more than the keystream, left zero, to catch a write past its end.
    Bytes bytes(expected.size() + 1, 0);
    ASSERT_EQ(SetIv(cipher, iv, srtp_direction_encrypt), srtp_err_status_ok);
    std::size_t done = 0;
    for (const unsigned int piece : row.pieces) {
      ASSERT_EQ(Crypt(cipher, bytes.data() + done, piece), srtp_err_status_ok);
      done += piece;
    }
    const auto rest = static_cast<unsigned int>(expected.size() - done);
    // A request one byte too long is refused and must leave the position, so the exact rest still
    // succeeds after it.
    EXPECT_EQ(Crypt(cipher, bytes.data() + done, rest + 1), srtp_err_status_terminus);
    ASSERT_EQ(Crypt(cipher, bytes.data() + done, rest), srtp_err_status_ok);
    EXPECT_EQ(Crypt(cipher, bytes.data() + expected.size(), 1), srtp_err_status_terminus);
    // mismatch finds the first differing byte; equal keystreams put it at the end.
    const auto [differs, _] = std::mismatch(expected.begin(), expected.end(), bytes.begin());
    EXPECT_EQ(differs - expected.begin(), std::ssize(expected)) << "the keystream differs from this byte on";
    EXPECT_EQ(bytes.back(), 0) << "written past the keystream";
  }
}

TEST(SrtpOpenSslCipher, TakesOnlyAes128KeysWithSalt) {
  // The bare 128-bit key without salt and the 192- and 256-bit keys with salt must all be refused,
  // with no cipher made.
  for (const int key_len : {SRTP_AES_128_KEY_LEN, SRTP_AES_ICM_192_KEY_LEN_WSALT, SRTP_AES_ICM_256_KEY_LEN_WSALT}) {
    srtp_cipher_t* cipher = nullptr;
    EXPECT_EQ(kOpenSslAesIcm128.alloc(&cipher, key_len, 0), srtp_err_status_bad_param) << key_len;
    EXPECT_EQ(cipher, nullptr);
  }
}

struct AuthFree {
  // As CipherFree, through the auth type's own dealloc.
  void operator()(srtp_auth_t* auth) const { auth->type->dealloc(auth); }
};
using Auth = std::unique_ptr<srtp_auth_t, AuthFree>;

TEST(SrtpOpenSslAuth, GivesTheTagsOfRfc2202) {
  const std::string aa80 = Repeat("aa", 80);
  const struct {
    const char* name;
    std::string key;
    std::string data;
    std::string tag;
  } rows[] = {
      {"1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"1, cut to SRTP's 80 bits", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b617318655057264e28b"},
      {"2", "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", Repeat("aa", 20), Repeat("dd", 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", "0102030405060708090a0b0c0d0e0f10111213141516171819", Repeat("cd", 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5, cut to 96 bits", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
       "546573742057697468205472756e636174696f6e", "4c1a03424b55e07fe7f27be1"},
      {"6", aa80, "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", aa80,
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b657920616e64204c6172676572205468616e204f6e6520426c6f636b2d53697a652044617461",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes key = Hex(row.key);
    const Bytes data = Hex(row.data);
    const Bytes expected = Hex(row.tag);
    // The tag length follows the expected tag, so the cut rows ask for 10- and 12-byte tags.
    const int tag_len = static_cast<int>(expected.size());
    srtp_auth_t* made = nullptr;
    // Keys run from 4 bytes in row 2 to 80 in rows 6 and 7, beyond SHA-1's 64-byte block.
    ASSERT_EQ(kOpenSslHmacSha1.alloc(&made, static_cast<int>(key.size()), tag_len), srtp_err_status_ok);
    const Auth auth(made);
    ASSERT_EQ(srtp_auth_init(auth.get(), key.data()), srtp_err_status_ok);
    Bytes tag(expected.size());
    ASSERT_EQ(srtp_auth_compute(auth.get(), data.data(), static_cast<int>(data.size()), tag.data()),
              srtp_err_status_ok);
    EXPECT_EQ(tag, expected);
    // Each later message starts again from the key, and may come in parts.
    for (int message = 0; message < 2; ++message) {
      // For row 2's 28 bytes of data that is 14 and 14; for row 1's 8 bytes, 4 and 4.
      const int half = static_cast<int>(data.size() / 2);
      tag.assign(tag.size(), 0);
      ASSERT_EQ(srtp_auth_start(auth.get()), srtp_err_status_ok);
      ASSERT_EQ(srtp_auth_update(auth.get(), data.data(), half), srtp_err_status_ok);
      ASSERT_EQ(srtp_auth_compute(auth.get(), data.data() + half, static_cast<int>(data.size()) - half, tag.data()),
                srtp_err_status_ok);
      EXPECT_EQ(tag, expected) << "message " << message;
    }
  }
}

// One MAC keyed again and again, with keys shorter and longer than SHA-1's
// 64-byte block, over messages given in pieces; OpenSSL's one-shot HMAC
// gives the tags.
TEST(SrtpOpenSslAuth, KeysAgainForEachKeyAndMessage) {
  const struct {
    int key_len;
    std::vector<int> pieces;
  } rows[] = {
      {20, {12, 1188, 4}}, {64, {1, 62, 1, 0, 200}}, {65, {64, 64}}, {3, {}}, {131, {700, 3}}, {20, {12}},
  };
  srtp_auth_t* made = nullptr;
  // One MAC for all rows; init is then called on its state with other key lengths.
  ASSERT_EQ(kOpenSslHmacSha1.alloc(&made, 20, 20), srtp_err_status_ok);
  const Auth auth(made);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "key of " << row.key_len << " bytes, pieces " << testing::PrintToString(row.pieces));
    Bytes key(static_cast<std::size_t>(row.key_len));
    // Key bytes start at the key length and step by 3, so each row's key differs; message bytes
    // follow size × 7 + 1.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(row.key_len + 3 * i);
    Bytes message;
    for (const int piece : row.pieces) {
      for (int i = 0; i < piece; ++i) message.push_back(static_cast<std::uint8_t>(message.size() * 7 + 1));
    }
    Bytes expected(20);
    unsigned int expected_len = 0;
    ASSERT_NE(HMAC(EVP_sha1(), key.data(), row.key_len, message.data(), message.size(), expected.data(), &expected_len),
              nullptr);

    // The type's function table is called on the state directly, keying the one MAC again for each
    // row.
    ASSERT_EQ(kOpenSslHmacSha1.init(auth->state, key.data(), row.key_len), srtp_err_status_ok);
    ASSERT_EQ(kOpenSslHmacSha1.start(auth->state), srtp_err_status_ok);
    std::size_t done = 0;
    // All pieces but the last go through update, the last through compute; an empty piece list
    // gives one compute over no bytes, and the final row, after the 131-byte key, is a single
    // compute under a 20-byte key again.
    for (std::size_t i = 0; i + 1 < row.pieces.size(); ++i) {
      ASSERT_EQ(kOpenSslHmacSha1.update(auth->state, message.data() + done, row.pieces[i]), srtp_err_status_ok);
      done += static_cast<std::size_t>(row.pieces[i]);
    }
    Bytes tag(20);
    ASSERT_EQ(kOpenSslHmacSha1.compute(auth->state, message.data() + done, static_cast<int>(message.size() - done), 20,
                                       tag.data()),
              srtp_err_status_ok);
    EXPECT_EQ(tag, expected);
  }
}

TEST(SrtpOpenSslCrypto, PassLibsrtpsOwnChecks) {
  // libsrtp is initialised before its self tests are called.
  InitialiseSrtp();
  EXPECT_EQ(srtp_cipher_type_self_test(&kOpenSslAesIcm128), srtp_err_status_ok);
  EXPECT_EQ(srtp_auth_type_self_test(&kOpenSslHmacSha1), srtp_err_status_ok);
}

Bytes PlainPacket(const RecordedPacket& recorded) {
  Bytes packet;
  std::uint8_t seed = 5;
  std::uint8_t step = 13;
  if (recorded.rtcp) {
    // RTCP: version 2 with a count of 1, packet type 205, a zero length field and the SSRC, then
    // payload bytes from seed 5 in steps of 13.
    packet = {0x81, 205, 0x00, 0x00, 0x4C, 0x4D, 0x44, 0x56};
  } else {
    // RTP: version 2, payload type 96, the recorded sequence big-endian, a fixed timestamp and the
    // SSRC; the payload starts at the sequence's low byte and steps by 7, so each packet's bytes
    // differ.
    packet = {0x80, 96, static_cast<std::uint8_t>(recorded.sequence >> 8), static_cast<std::uint8_t>(recorded.sequence),
              0x00, 0x01, 0x5F, 0x90, 0x4C, 0x4D, 0x44, 0x56};
    seed = static_cast<std::uint8_t>(recorded.sequence);
    step = 7;
  }
  for (std::size_t i = 0; i < recorded.payload; ++i) packet.push_back(static_cast<std::uint8_t>(i * step + seed));
  return packet;
}

// Key 0 is the bytes 1, 2, 3 and on; any other index takes the same 30 bytes as the B.3 rows
// above.
SrtpMasterKey RecordedKey(int index) {
  SrtpMasterKey key;
  if (index == 0) {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  } else {
    const Bytes b3 = Hex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
    std::copy(b3.begin(), b3.end(), key.begin());
  }
  return key;
}

// Both ways, as a peer on any other SRTP stack would see it: what we
// protect is what libsrtp's own transforms sent, and what they sent
// unprotects here.
TEST(SrtpOpenSslCrypto, ProtectAsLibsrtpsOwnTransforms) {
  for (const int key : {0, 1}) {
    // One session per key, with the same master key both ways, for the single SSRC; it handles
    // that key's packets in table order.
    SrtpSession session(RecordedKey(key), RecordedKey(key), {kSsrc});
    for (const RecordedPacket& recorded : kRecordedPackets) {
      if (recorded.key != key) continue;
      SCOPED_TRACE(testing::Message() << "key " << key << (recorded.rtcp ? " RTCP" : " RTP") << " sequence "
                                      << recorded.sequence << " payload " << recorded.payload);
      const Bytes plain = PlainPacket(recorded);
      const Bytes sent = Hex(recorded.protected_hex);

      Bytes buffer = plain;
      // Room for what protecting appends; length goes in as the plain size and comes back as the
      // protected one.
      buffer.resize(plain.size() + kSrtpTrailerRoom);
      std::size_t length = plain.size();
      ASSERT_TRUE(recorded.rtcp ? session.ProtectRtcp(buffer.data(), length)
                                : session.ProtectRtp(buffer.data(), length));
      buffer.resize(length);
      EXPECT_EQ(buffer, sent);

      // The recorded bytes, unprotected here, must give back exactly the plaintext PlainPacket
      // rebuilt.
      buffer = sent;
      length = sent.size();
      ASSERT_TRUE(recorded.rtcp ? session.UnprotectRtcp(buffer.data(), length)
                                : session.UnprotectRtp(buffer.data(), length));
      buffer.resize(length);
      EXPECT_EQ(buffer, plain);
    }
  }
}

}  // namespace
}  // namespace lomund::rtc
