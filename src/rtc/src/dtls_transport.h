#pragma once
// DTLS 1.2 with the use_srtp extension over the ICE component: a memory BIO
// in (one datagram at a time), a write BIO out that hands each record to ICE.
// Lives on the loop thread; every method and event runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <openssl/ssl.h>

#include "certificate.h"
#include "loop_thread.h"
#include "srtp_session.h"

namespace lomund::rtc {

struct RemoteFingerprint {
  std::string algorithm;  // as the SDP names it, "sha-256"
  std::string value;      // upper- or lower-case hex with colons
};

struct DtlsEvents {
  std::function<bool(std::span<const std::uint8_t>)> send;
  // Handshake done and the peer's certificate matches: our key, then theirs.
  std::function<void(const SrtpMasterKey& local, const SrtpMasterKey& remote)> connected;
  std::function<void(const std::string& reason)> failed;
  // close_notify or a fatal alert after the handshake.
  std::function<void()> closed;
};

class DtlsTransport {
 public:
  DtlsTransport(std::shared_ptr<const Certificate> certificate, bool client, RemoteFingerprint remote,
                DtlsEvents events);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  void Start();
  void Receive(std::span<const std::uint8_t> record);
  // Sends close_notify once, after a finished handshake.
  void Close();

 // The write of the outgoing BIO: one record, one datagram.
  static int WriteRecord(BIO* bio, const char* data, int length);
 private:
  void Advance();
  void Finish();
  void Fail(const std::string& reason);
  void ArmRetransmission();
  void DrainApplicationData();

  std::shared_ptr<const Certificate> certificate_;
  bool client_;
  RemoteFingerprint remote_;
  DtlsEvents events_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;
  LoopTimer retransmission_;
  bool started_ = false;
  bool done_ = false;
  bool ended_ = false;
};

}  // namespace lomund::rtc
