/*
 * Runs a DTLS handshake that keys SRTP over datagrams carried by ICE. Each received datagram is
 * written into a memory BIO, the handshake or the read loop is driven once, and the BIO is emptied
 * again. Records that OpenSSL writes leave through a custom BIO whose write calls the send event.
 * While the handshake waits, a loop timer drives OpenSSL's retransmissions. Once it finishes, the
 * peer certificate's fingerprint is checked against the SDP value and the exported keying material
 * is split into two SRTP master keys; ended_ then stops further input and reports.
 */
#include "dtls_transport.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>

#include "rtc_log.h"
#include "text_fields.h"

namespace lomund::rtc {
namespace {

constexpr long kMtu = 1232;  // 1280 minus the IPv6 and UDP headers
constexpr int kSrtpKeyLength = 16;
constexpr int kSrtpSaltLength = 14;
constexpr char kSrtpProfile[] = "SRTP_AES128_CM_SHA1_80";
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Answering 0 to every command but flush gives OpenSSL no MTU from the BIO, so SSL_OP_NO_QUERY_MTU
// and SSL_set_mtu supply it instead.
long ControlOutgoing(BIO*, int command, long, void*) {
  // ICE carries datagrams; OpenSSL must not ask the socket for an MTU.
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int CreateOutgoing(BIO* bio) {
  // An uninitialised BIO refuses writes; there is no per-BIO state to build, because the transport
  // pointer is attached afterwards with BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* OutgoingMethod() {
  // A function-local static builds the table once per process and never frees it, and every
  // transport shares it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lomund ice");
    BIO_meth_set_write(made, DtlsTransport::WriteRecord);
    BIO_meth_set_ctrl(made, ControlOutgoing);
    BIO_meth_set_create(made, CreateOutgoing);
    return made;
  }();
  return method;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  // Self-signed by design; the SDP fingerprint is checked after the handshake.
  return 1;
}

std::string OpenSslErrors() {
  std::string text;
  // Empties OpenSSL's error queue for this thread, joining the entries with "; ". An empty queue
  // gives an empty string.
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> certificate, bool client, RemoteFingerprint remote,
                             DtlsEvents events)
    : certificate_(std::move(certificate)), client_(client), remote_(std::move(remote)), events_(std::move(events)) {
  context_ = SSL_CTX_new(DTLS_method());
  if (context_ == nullptr) throw std::runtime_error("dtls: SSL_CTX_new failed");
  SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_read_ahead(context_, 1);
  // The callback accepts any chain so that a self-signed certificate passes. On the server side,
  // FAIL_IF_NO_PEER_CERT still ends the handshake when the peer sends no certificate, so Finish
  // always has one to fingerprint there.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
  if (SSL_CTX_use_certificate(context_, certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, certificate_->key()) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(context_, kSrtpProfile) != 0) {
    SSL_CTX_free(context_);
    throw std::runtime_error("dtls: setting up the context failed");
  }
  ssl_ = SSL_new(context_);
  incoming_ = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(OutgoingMethod());
  if (ssl_ == nullptr || incoming_ == nullptr || outgoing == nullptr) {
    BIO_free(incoming_);
    BIO_free(outgoing);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    throw std::runtime_error("dtls: SSL_new failed");
  }
  // With -1 as the eof value, an empty memory BIO reads as a retryable want-read rather than end
  // of stream, so the handshake waits for the next datagram.
  BIO_set_mem_eof_return(incoming_, -1);
  BIO_set_data(outgoing, this);
  // The SSL object takes both BIOs, and SSL_free in the destructor releases them; incoming_ is
  // only a borrowed pointer.
  SSL_set_bio(ssl_, incoming_, outgoing);
  SSL_set_mtu(ssl_, kMtu);
  if (client_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

DtlsTransport::~DtlsTransport() {
  retransmission_.Cancel();
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

int DtlsTransport::WriteRecord(BIO* bio, const char* data, int length) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  // A datagram lost here is like one lost on the path: the timers resend it.
  self->events_.send({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
  return length;
}

void DtlsTransport::Start() {
  if (started_ || ended_) return;
  started_ = true;
  Advance();
}

void DtlsTransport::Receive(std::span<const std::uint8_t> record) {
  if (ended_ || record.empty()) return;
  // Each datagram is written, used and then reset within this one call.
  BIO_write(incoming_, record.data(), static_cast<int>(record.size()));
  if (!done_) {
    // A server may hear the first flight before ICE told us it connected.
    started_ = true;
    Advance();
  } else {
    DrainApplicationData();
  }
  // Nothing is kept for a later read: a record the handshake did not take is dropped.
  BIO_reset(incoming_);
}

void DtlsTransport::Close() {
  if (ended_) return;
  ended_ = true;
  retransmission_.Cancel();
  if (done_) SSL_shutdown(ssl_);
}

void DtlsTransport::Advance() {
  ERR_clear_error();
  // Runs at Start and for each datagram until the handshake completes; a result of 1 means it
  // finished.
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    retransmission_.Cancel();
    Finish();
    return;
  }
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ArmRetransmission();
    return;
  }
  std::string reason = OpenSslErrors();
  Fail("DTLS handshake failed" + (reason.empty() ? std::string() : ": " + reason));
}

void DtlsTransport::ArmRetransmission() {
  timeval wait{};
  // A result other than 1 means no handshake timer is running, so nothing is armed.
  if (DTLSv1_get_timeout(ssl_, &wait) != 1) return;
  // Example: a timeout of 1 s and 500000 µs gives 1500 ms.
  const unsigned delay_ms = static_cast<unsigned>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
  retransmission_.Start(delay_ms, [this] {
    if (ended_ || done_) return;
    // A negative result ends the handshake as failed; otherwise the timer is armed again from
    // OpenSSL's new timeout.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      Fail("DTLS handshake timed out");
      return;
    }
    ArmRetransmission();
  });
}

void DtlsTransport::Finish() {
  // done_ is set before the checks so that later datagrams go to DrainApplicationData and a
  // pending timer callback does nothing.
  done_ = true;
  X509* peer = SSL_get1_peer_certificate(ssl_);
  const std::string presented = peer != nullptr ? CertificateFingerprint(peer, remote_.algorithm) : std::string();
  X509_free(peer);
  // A missing peer certificate gives an empty string, which fails like a mismatch. Case is ignored
  // because the SDP value may use either.
  if (presented.empty() || !EqualsIgnoringCase(presented, remote_.value)) {
    Fail("DTLS fingerprint mismatch");
    return;
  }
  // Holds 60 bytes, that is 2 × (16 + 14).
  std::uint8_t material[2 * (kSrtpKeyLength + kSrtpSaltLength)];
  if (SSL_export_keying_material(ssl_, material, sizeof material, kExporterLabel, sizeof kExporterLabel - 1, nullptr,
                                 0, 0) != 1) {
    Fail("DTLS key export failed");
    return;
  }
  // client key, server key, client salt, server salt
  SrtpMasterKey client_key{};
  SrtpMasterKey server_key{};
  // Offsets: client key 0–15, server key 16–31, client salt 32–45, server salt 46–59. Each
  // SrtpMasterKey is laid out as its key followed by its salt.
  std::copy_n(material, kSrtpKeyLength, client_key.begin());
  std::copy_n(material + kSrtpKeyLength, kSrtpKeyLength, server_key.begin());
  std::copy_n(material + 2 * kSrtpKeyLength, kSrtpSaltLength, client_key.begin() + kSrtpKeyLength);
  std::copy_n(material + 2 * kSrtpKeyLength + kSrtpSaltLength, kSrtpSaltLength,
              server_key.begin() + kSrtpKeyLength);
  // connected takes our own key first, so the client passes client_key first and the server passes
  // server_key first.
  if (client_) {
    events_.connected(client_key, server_key);
  } else {
    events_.connected(server_key, client_key);
  }
}

void DtlsTransport::DrainApplicationData() {
  // WebRTC media carries no DTLS application data; reading only notices the end.
  ERR_clear_error();
  std::uint8_t scratch[2048];
  for (;;) {
    // Reads until OpenSSL wants more input; any other outcome ends the link and reports closed
    // once.
    const int read = SSL_read(ssl_, scratch, sizeof scratch);
    if (read > 0) continue;
    const int error = SSL_get_error(ssl_, read);
    if (error == SSL_ERROR_WANT_READ) return;
    ended_ = true;
    // ZERO_RETURN is the peer's close_notify and is not logged.
    if (error != SSL_ERROR_ZERO_RETURN) {
      std::string reason = OpenSslErrors();
      if (!reason.empty()) RtcWarn("DTLS: {}", reason);
    }
    events_.closed();
    return;
  }
}

void DtlsTransport::Fail(const std::string& reason) {
  // Once ended, later failures are silent, so failed fires at most once and never after Close or
  // closed.
  if (ended_) return;
  ended_ = true;
  retransmission_.Cancel();
  RtcWarn("{}", reason);
  events_.failed(reason);
}

}  // namespace lomund::rtc
