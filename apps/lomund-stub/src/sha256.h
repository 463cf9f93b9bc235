#pragma once
// SHA-256 and HMAC-SHA-256 on caller-owned memory, for proving knowledge of
// the pipe's token without sending it.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSha256Bytes = 32;

class Sha256 {
 public:
  Sha256();
  void Add(const void* bytes, std::size_t count);
  void Finish(std::uint8_t (&digest)[kSha256Bytes]);

 private:
  void Compress(const std::uint8_t* block);

  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

// HMAC-SHA-256 of the message pieces (concatenated) under the key.
void HmacSha256(const void* key, std::size_t key_length, const void* const* pieces, const std::size_t* lengths,
                std::size_t piece_count, std::uint8_t (&mac)[kSha256Bytes]);
