/*
 * Scans H.264 Annex B streams. FindStartCode locates each 3- or 4-byte start code. SplitAnnexB and
 * the NAL-type checks build on it, returning spans into the caller's buffer. The other helpers
 * strip emulation-prevention bytes and append start-coded units.
 */
#include "lomund/media/annex_b.h"

namespace lomund::media {

std::size_t FindStartCode(ByteSpan buffer, std::size_t start, std::size_t& start_code_position) {
  const std::size_t size = buffer.size();
  for (std::size_t p = start; p + 3 <= size; ++p) {
    if (buffer[p] != 0 || buffer[p + 1] != 0) continue;
    if (buffer[p + 2] == 1) {
      start_code_position = p;
      return p + 3;
    }
    // For 00 00 00 01 the 3-byte test fails on the third zero, so the 4-byte form is matched here
    // at the same position.
    if (p + 4 <= size && buffer[p + 2] == 0 && buffer[p + 3] == 1) {
      start_code_position = p;
      return p + 4;
    }
  }
  start_code_position = kNoStartCode;
  return kNoStartCode;
}

std::vector<ByteSpan> SplitAnnexB(ByteSpan buffer) {
  std::vector<ByteSpan> units;
  std::size_t code_position = 0;
  std::size_t begin = FindStartCode(buffer, 0, code_position);
  while (begin != kNoStartCode) {
    const std::size_t next = FindStartCode(buffer, begin, code_position);
    std::size_t end = next == kNoStartCode ? buffer.size() : code_position;
    while (end > begin && buffer[end - 1] == 0) --end;
    if (end > begin) units.push_back(buffer.subspan(begin, end - begin));
    begin = next;
  }
  return units;
}

bool FirstNalTypeIs(ByteSpan buffer, std::uint8_t nal_type) {
  std::size_t code_position = 0;
  const std::size_t begin = FindStartCode(buffer, 0, code_position);
  // begin < size requires a header byte after the start code.
  return begin != kNoStartCode && begin < buffer.size() && NalType(buffer[begin]) == nal_type;
}

bool ContainsIdr(ByteSpan buffer) {
  for (const ByteSpan nal : SplitAnnexB(buffer)) {
    // nal[0] exists because SplitAnnexB yields no empty spans.
    if (NalType(nal[0]) == kNalTypeIdr) return true;
  }
  return false;
}

Bytes StripEmulationPrevention(ByteSpan payload) {
  Bytes out;
  out.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte == 0x03) {
      // Resetting the count means only an 03 that follows two zeros is dropped: 00 00 03 03 yields
      // 00 00 03.
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

void AppendAnnexBNal(Bytes& out, ByteSpan nal) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace lomund::media
