#pragma once
// Sends many datagrams to one address on one UDP socket in one system call:
// each run of equal-sized datagrams (the last of a run may be shorter) is one
// message the kernel cuts into datagrams (UDP generic segmentation offload,
// UDP_SEGMENT), and all runs go in one sendmmsg.

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/socket.h>

namespace lomund::platform::net {

// Most datagrams in one run, and most bytes: every kernel with UDP_SEGMENT
// takes 64 segments, and a run must fit one UDP length field.
inline constexpr std::size_t kMaxSegmentsPerRun = 64;
inline constexpr std::size_t kMaxRunBytes = 63 * 1024;
// Most datagrams SendSegmented takes in one call.
inline constexpr std::size_t kMaxSegmentedDatagrams = 64;

// How many of the datagrams, from the first, make the first run: all of the
// size of the first but the last, which may be shorter, within the bounds above.
std::size_t FirstRunLength(std::span<const std::span<const std::uint8_t>> datagrams);

struct SegmentedResult {
  std::size_t sent = 0;  // datagrams, from the first, that went out
  int error = 0;         // errno of the call that stopped short, else 0
};

// At most kMaxSegmentedDatagrams datagrams; sends until all went out or a
// call fails.
SegmentedResult SendSegmented(int fd, const sockaddr* to, socklen_t to_length,
                              std::span<const std::span<const std::uint8_t>> datagrams);

// The errors by which a kernel, or the path, refuses segmentation itself (no
// UDP_SEGMENT, no checksum offload on the device, a segment above the MTU).
bool RefusesSegmentation(int error);

}  // namespace lomund::platform::net
