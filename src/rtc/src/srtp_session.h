#pragma once
// SRTP and SRTCP for one connection: an outbound session under our key and an
// inbound one under the peer's (RFC 5764 keys from the DTLS handshake).
// libsrtp sessions are not thread-safe: the owner serialises each direction.
// Inbound packets are taken only under the SSRCs InboundSsrcs allows, so the
// inbound state stays as small as the peer's description.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <srtp2/srtp.h>

#include "inbound_ssrcs.h"

namespace lomund::rtc {

// Master key (16 bytes) followed by master salt (14 bytes).
using SrtpMasterKey = std::array<std::uint8_t, 30>;

// Room a buffer needs behind a packet for srtp_protect's trailer.
inline constexpr std::size_t kSrtpTrailerRoom = SRTP_MAX_TRAILER_LEN;

void InitialiseSrtp();

// One of libsrtp's in-place protect or unprotect calls.
using SrtpStep = srtp_err_status_t (*)(srtp_t, void*, int*);

class SrtpSession {
 public:
  // Throws std::runtime_error when libsrtp refuses the keys.
  // `announced`: the SSRCs the peer's description announced.
  SrtpSession(const SrtpMasterKey& outbound, const SrtpMasterKey& inbound, std::vector<std::uint32_t> announced);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Protect in place; `length` grows by the trailer, for which the buffer has
  // kSrtpTrailerRoom spare.
  bool ProtectRtp(std::uint8_t* packet, std::size_t& length);
  bool ProtectRtcp(std::uint8_t* packet, std::size_t& length);

  // Unprotect in place; false (and counted) when authentication, replay or
  // parsing fails, or, without decrypting, when the SSRC is not allowed.
  bool UnprotectRtp(std::uint8_t* packet, std::size_t& length);
  bool UnprotectRtcp(std::uint8_t* packet, std::size_t& length);

  // Packets that failed the SRTP checks.
  std::uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  // Packets dropped unread for their SSRC.
  std::uint64_t unannounced() const { return unannounced_.load(std::memory_order_relaxed); }

 private:
  bool Unprotect(SrtpStep step, std::uint8_t* packet, std::size_t& length);

  srtp_t outbound_ = nullptr;
  srtp_t inbound_ = nullptr;
  InboundSsrcs inbound_ssrcs_;
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> unannounced_{0};
};

}  // namespace lomund::rtc
