/*
 * Groups outgoing UDP datagrams into runs and sends every run in a single sendmmsg. SendSegmented
 * calls FirstRunLength again and again on the part not yet grouped. For each run it builds one
 * message that points into a shared iovec array. A run of more than one datagram also gets a
 * UDP_SEGMENT control message carrying its first datagram's size. The count sent is read back from
 * the end index recorded for each run, so a short sendmmsg reports whole runs only.
 */
#include "lomund/platform/net/segmented_send.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>

namespace lomund::platform::net {

std::size_t FirstRunLength(std::span<const std::span<const std::uint8_t>> datagrams) {
  if (datagrams.empty()) return 0;
  const std::size_t size = datagrams[0].size();
  std::size_t bytes = size;
  std::size_t length = 1;
  while (length < datagrams.size() && length < kMaxSegmentsPerRun) {
    const std::size_t next = datagrams[length].size();
    // Example: sizes 1200, 1200, 800, 1200 make a run of three. The 800 closes the run, and a
    // datagram larger than 1200 would have stayed out of it.
    if (next > size || bytes + next > kMaxRunBytes) break;
    bytes += next;
    ++length;
    if (next < size) break;  // a shorter one ends the run
  }
  return length;
}

SegmentedResult SendSegmented(int fd, const sockaddr* to, socklen_t to_length,
                              std::span<const std::span<const std::uint8_t>> datagrams) {
  // One message per run; its data is the run's datagrams, one vector each.
  struct Control {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<iovec, kMaxSegmentedDatagrams> vectors;
  std::array<mmsghdr, kMaxSegmentedDatagrams> messages;
  std::array<Control, kMaxSegmentedDatagrams> controls;
  std::array<std::size_t, kMaxSegmentedDatagrams> run_ends;

  SegmentedResult result;
  // Each run holds at least one datagram, so runs never exceed count and the arrays are large
  // enough. Datagrams past the 64th are not sent.
  const std::size_t count = std::min(datagrams.size(), kMaxSegmentedDatagrams);
  std::size_t runs = 0;
  for (std::size_t at = 0; at < count; ++runs) {
    const std::size_t length = FirstRunLength(datagrams.subspan(at, count - at));
    for (std::size_t i = at; i < at + length; ++i) {
      vectors[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    }
    mmsghdr& message = messages[runs];
    // The arrays start uninitialised, so each message is cleared, and a single-datagram run keeps
    // a null msg_control.
    message = {};
    message.msg_hdr.msg_name = const_cast<sockaddr*>(to);
    message.msg_hdr.msg_namelen = to_length;
    message.msg_hdr.msg_iov = &vectors[at];
    message.msg_hdr.msg_iovlen = length;
    if (length > 1) {
      Control& control = controls[runs];
      control.bytes.fill(0);
      message.msg_hdr.msg_control = control.bytes.data();
      message.msg_hdr.msg_controllen = control.bytes.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel cuts the run every this many bytes and sends the shorter last datagram as the
      // tail. kMaxRunBytes keeps the size within 16 bits.
      const auto segment = static_cast<std::uint16_t>(datagrams[at].size());
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    at += length;
    run_ends[runs] = at;
  }

  std::size_t done = 0;
  while (done < runs) {
    const int sent = ::sendmmsg(fd, &messages[done], static_cast<unsigned>(runs - done), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // A return of 0 is reported as EAGAIN, so the loop cannot spin.
      result.error = sent < 0 ? errno : EAGAIN;
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  // Example: runs ending at 3, 5 and 9, with two messages sent, report 5 datagrams.
  result.sent = done == 0 ? 0 : run_ends[done - 1];
  return result;
}

bool RefusesSegmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace lomund::platform::net
