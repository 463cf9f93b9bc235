/*
 * Reads and writes 16- and 32-bit values most significant byte first, e.g. 0x12345678 as 12 34 56
 * 78; spans must hold at least 2 or 4 bytes, which is not checked.
 */
#pragma once
// Network byte order: 16- and 32-bit fields read from, written to and
// appended to bytes.

#include <cstdint>
#include <span>
#include <vector>

namespace lomund {

inline std::uint16_t ReadBigEndian16(std::span<const std::uint8_t> bytes) {
  // The bytes promote to int, where a 16-bit result fits.
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline std::uint32_t ReadBigEndian32(std::span<const std::uint8_t> bytes) {
  // Each byte is widened to 32 bits before shifting, so a top byte of 0x80 or more does not shift
  // into a signed int's sign bit.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

inline void WriteBigEndian16(std::span<std::uint8_t> out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

inline void WriteBigEndian32(std::span<std::uint8_t> out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline void AppendBigEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  AppendBigEndian16(out, static_cast<std::uint16_t>(value >> 16));
  AppendBigEndian16(out, static_cast<std::uint16_t>(value));
}

}  // namespace lomund
