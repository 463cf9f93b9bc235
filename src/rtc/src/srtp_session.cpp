/*
 * Protects and unprotects SRTP and SRTCP packets in place through two libsrtp sessions, one keyed
 * for outbound traffic and one for inbound. Before either session is made, InitialiseSrtp starts
 * libsrtp once per process and puts the OpenSSL transforms in place. An inbound packet whose SSRC
 * the announced set refuses is dropped before decryption and counted in unannounced_; a packet
 * libsrtp refuses is counted in rejected_.
 */
#include "srtp_session.h"

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "lomund/big_endian.h"
#include "packet_kind.h"
#include "srtp_openssl_crypto.h"

namespace lomund::rtc {
namespace {

// Passed to libsrtp as each session's replay window size.
constexpr unsigned long kReplayWindow = 1024;
// The sender SSRC follows the first 4 bytes of an RTCP packet.
constexpr std::size_t kRtcpSsrcEnd = 8;

srtp_t MakeSession(const SrtpMasterKey& key, srtp_ssrc_type_t direction) {
  srtp_policy_t policy{};
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = direction;
  // libsrtp copies the key; it takes a non-const pointer only by its signature.
  SrtpMasterKey copy = key;
  policy.key = copy.data();
  policy.window_size = kReplayWindow;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) {
    throw std::runtime_error("srtp_create failed with " + std::to_string(status));
  }
  return session;
}

bool FitsInt(std::size_t length) {
  // Protecting can lengthen a packet by up to kSrtpTrailerRoom, so the grown length must still fit
  // in an int. For example, a length of INT_MAX - kSrtpTrailerRoom + 1 is refused.
  return length + kSrtpTrailerRoom <= static_cast<std::size_t>(INT_MAX);
}

// Runs one libsrtp step on a packet in place; libsrtp counts lengths in int.
bool InPlace(SrtpStep step, srtp_t session, std::uint8_t* packet, std::size_t& length) {
  if (!FitsInt(length)) return false;
  int size = static_cast<int>(length);
  if (step(session, packet, &size) != srtp_err_status_ok) return false;
  // The length changes only on success; on any failure the caller's length is left as it was.
  length = static_cast<std::size_t>(size);
  return true;
}

}  // namespace

void InitialiseSrtp() {
  static std::once_flag once;
  // If the lambda throws, std::call_once does not mark the flag as done, so a later call tries
  // again.
  std::call_once(once, [] {
    if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("srtp_init failed");
    // In place of libsrtp's own transforms (Debian's make an NSS context per
    // packet), before any session takes them; libsrtp first checks them
    // against their known answers.
    if (srtp_replace_cipher_type(&kOpenSslAesIcm128, SRTP_AES_ICM_128) != srtp_err_status_ok ||
        srtp_replace_auth_type(&kOpenSslHmacSha1, SRTP_HMAC_SHA1) != srtp_err_status_ok) {
      throw std::runtime_error("libsrtp refused the OpenSSL transforms");
    }
  });
}

SrtpSession::SrtpSession(const SrtpMasterKey& outbound, const SrtpMasterKey& inbound,
                         std::vector<std::uint32_t> announced)
    : inbound_ssrcs_(std::move(announced)) {
  InitialiseSrtp();
  outbound_ = MakeSession(outbound, ssrc_any_outbound);
  // A constructor that throws runs no destructor, so the outbound session already made has to be
  // freed here.
  try {
    inbound_ = MakeSession(inbound, ssrc_any_inbound);
  } catch (...) {
    srtp_dealloc(outbound_);
    throw;
  }
}

SrtpSession::~SrtpSession() {
  srtp_dealloc(inbound_);
  srtp_dealloc(outbound_);
}

bool SrtpSession::ProtectRtp(std::uint8_t* packet, std::size_t& length) {
  return InPlace(srtp_protect, outbound_, packet, length);
}

bool SrtpSession::ProtectRtcp(std::uint8_t* packet, std::size_t& length) {
  return InPlace(srtp_protect_rtcp, outbound_, packet, length);
}

bool SrtpSession::UnprotectRtp(std::uint8_t* packet, std::size_t& length) {
  // The RTP SSRC sits in bytes 8 to 11. A packet shorter than the header skips this check and is
  // left to libsrtp.
  if (length >= kRtpHeaderSize && !inbound_ssrcs_.AcceptsRtp(ReadBigEndian32({packet + 8, 4}))) {
    unannounced_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return Unprotect(srtp_unprotect, packet, length);
}

bool SrtpSession::UnprotectRtcp(std::uint8_t* packet, std::size_t& length) {
  // An RTCP packet too short to hold a sender SSRC goes straight to libsrtp without the SSRC
  // check.
  if (length < kRtcpSsrcEnd) return Unprotect(srtp_unprotect_rtcp, packet, length);
  const std::uint32_t sender = ReadBigEndian32({packet + 4, 4});
  if (!inbound_ssrcs_.AcceptsRtcp(sender)) {
    unannounced_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!Unprotect(srtp_unprotect_rtcp, packet, length)) return false;
  // The sender is recorded only after libsrtp has accepted the packet.
  inbound_ssrcs_.NoteRtcpSender(sender);
  return true;
}

bool SrtpSession::Unprotect(SrtpStep step, std::uint8_t* packet, std::size_t& length) {
  if (InPlace(step, inbound_, packet, length)) return true;
  rejected_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace lomund::rtc
