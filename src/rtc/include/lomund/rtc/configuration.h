// How a peer connection reaches its peer.
#pragma once

#include <chrono>
#include <vector>

#include "lomund/rtc/ice_server.h"

namespace lomund::rtc {

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
  // A connection not connected this long after it starts reports Failed.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
};

}  // namespace lomund::rtc
