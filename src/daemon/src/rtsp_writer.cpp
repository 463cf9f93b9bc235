/*
 * Queues bytes as parts, either copied into one buffer or pointed to where they lie, with
 * `unit_ends_` holding the running end offset of each unit. Send writes by units: it first
 * finishes a unit that a short send cut, else it takes the whole units that fit the socket's free
 * room. SendUpTo gathers them into one vectored send and moves `written_` and the part cursor on.
 * Write repeats Send with polls until a deadline, and WriteIfRoom sends all or nothing. Every
 * finished or failed path ends in Clear, which also lets the kept owners go.
 */
#include "rtsp_writer.h"

#include <algorithm>
#include <array>
#include <sys/uio.h>

#include "lomund/platform/net/socket.h"

namespace lomund::daemon {
namespace net = platform::net;

namespace {

// At most this much, in at most this many parts, per send call.
constexpr std::size_t kMaxSend = 65536;
// The size of the iovec array: a send of more parts carries only the first 128, and Send's loop
// sends the rest.
constexpr std::size_t kMaxPartsPerSend = 128;

}  // namespace

void RtspWriter::AppendCopy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Copies back to back are one part.
  if (!parts_.empty() && parts_.back().data == nullptr) {
    parts_.back().size += bytes.size();
  } else {
    // The offset is taken before the insert, so it is where these bytes land in `copies_`.
    parts_.push_back({.data = nullptr, .offset = copies_.size(), .size = bytes.size()});
  }
  copies_.insert(copies_.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void RtspWriter::AppendShared(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // No copy is made: the caller keeps the bytes alive, for example through Keep.
  parts_.push_back({.data = bytes.data(), .offset = 0, .size = bytes.size()});
  size_ += bytes.size();
}

bool RtspWriter::AtUnitBoundary() const {
  // `unit_ends_` is sorted, because EndUnit pushes the growing `size_`, so a binary search finds
  // whether `written_` sits on an end.
  return written_ == 0 || std::binary_search(unit_ends_.begin(), unit_ends_.end(), written_);
}

RtspWriter::Outcome RtspWriter::Send(bool writable) {
  while (written_ < size_) {
    // Only a send the socket cut short leaves `written_` inside a unit.
    const std::size_t end =
        !AtUnitBoundary() ? *std::upper_bound(unit_ends_.begin(), unit_ends_.end(), written_)
                          : EndOfUnitsWithin(written_, std::min(net::SendRoom(socket_), kMaxSend), writable);
    // Nothing fits and no room was reported, so the rest waits in the writer.
    if (end == written_) return Outcome::kBlocked;
    const long sent = SendUpTo(end);
    if (sent < 0) {
      Clear();
      return Outcome::kFailed;
    }
    if (sent == 0) return Outcome::kBlocked;
    // A room report counts once: later rounds send only what fits.
    writable = false;
  }
  Clear();
  return Outcome::kWritten;
}

RtspWriter::Outcome RtspWriter::Write(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  bool writable = false;
  for (;;) {
    const Outcome outcome = Send(writable);
    if (outcome != Outcome::kBlocked) return outcome;
    // Rounded up, so a remainder under a millisecond still polls for 1 ms instead of giving up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !net::PollWritable(socket_, static_cast<int>(left))) {
      // At a boundary, what went out ends with a whole unit and a goodbye can follow (kStalled).
      // In the middle of a unit the stream is cut (kFailed).
      const Outcome ended = AtUnitBoundary() ? Outcome::kStalled : Outcome::kFailed;
      Clear();
      return ended;
    }
    writable = true;
  }
}

void RtspWriter::WriteIfRoom() {
  // With `first` 0 and no minimum, the result equals `size_` only when every unit fits the free
  // room at once.
  if (size_ != 0 && EndOfUnitsWithin(0, net::SendRoom(socket_), false) == size_) {
    SendUpTo(size_);
  }
  Clear();
}

long RtspWriter::SendUpTo(std::size_t end) {
  // Each call sends at most kMaxSend bytes past what has gone out.
  end = std::min(end, written_ + kMaxSend);
  std::array<iovec, kMaxPartsPerSend> iov;
  std::size_t count = 0;
  std::size_t start = part_start_;
  for (std::size_t p = part_; p < parts_.size() && start < end && count < iov.size(); ++p) {
    const Part& part = parts_[p];
    const std::uint8_t* data = part.data != nullptr ? part.data : copies_.data() + part.offset;
    // Trims the first part by what went out and the last part at `end`. Example: a 500-byte part
    // starting at 1000, with `written_` 1200 and `end` 1400, gives bytes 200 to 400 of that part.
    const std::size_t from = std::max(start, written_) - start;
    const std::size_t to = std::min(start + part.size, end) - start;
    iov[count++] = {.iov_base = const_cast<std::uint8_t*>(data + from), .iov_len = to - from};
    start += part.size;
  }
  const ssize_t sent = net::SendSome(socket_, std::span<const iovec>(iov.data(), count));
  if (sent <= 0) return sent;
  written_ += static_cast<std::size_t>(sent);
  // Moves the cursor past every part sent in full, so the next call starts in the part that holds
  // `written_`.
  while (part_ < parts_.size() && part_start_ + parts_[part_].size <= written_) {
    part_start_ += parts_[part_].size;
    ++part_;
  }
  return sent;
}

std::size_t RtspWriter::EndOfUnitsWithin(std::size_t first, std::size_t room, bool at_least_one) const {
  // The first unit end strictly after `first`.
  const auto next = std::upper_bound(unit_ends_.begin(), unit_ends_.end(), first);
  // No unit closes after `first`, so nothing goes.
  if (next == unit_ends_.end()) return first;
  std::size_t end = at_least_one ? *next : first;
  for (auto it = next; it != unit_ends_.end() && *it - first <= room; ++it) end = *it;
  return end;
}

void RtspWriter::Clear() {
  // The owners go with the rest, so shared payloads are released only once the writer is emptied.
  copies_.clear();
  parts_.clear();
  owners_.clear();
  unit_ends_.clear();
  size_ = 0;
  written_ = 0;
  part_ = 0;
  part_start_ = 0;
}

}  // namespace lomund::daemon
