// Turns a peer's picture-loss indications into one callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>

namespace lomund::rtc {

class PliHandler {
 public:
  explicit PliHandler(std::function<void()> onPli);

  // Walks one unprotected RTCP compound and calls back at most once when it
  // holds a PLI, a FIR not seen before (per sender SSRC, media SSRC and FIR
  // sequence number) or a packet of type 196. One thread at a time.
  void HandleRtcp(std::span<const std::uint8_t> compound);

 private:
  // Whether the FIR entry is a new request; remembers it.
  bool IsNewFir(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence);

  std::function<void()> on_pli_;
  // Last FIR sequence number per (sender SSRC, media SSRC); bounded.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint8_t> fir_sequences_;
};

}  // namespace lomund::rtc
