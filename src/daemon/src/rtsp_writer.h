#pragma once
// What a playing session writes to its player, in whole units (one
// interleaved frame each): a unit goes into the socket entire, never in
// part, so that a player that stops reading is left with a stream that ends
// between two packets, where a goodbye can follow.
//
// Headers are copied into the writer; payloads that every player shares are
// written from where they lie, so a picture is copied once, by the kernel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace lomund::daemon {

class RtspWriter {
 public:
  enum class Outcome {
    kWritten,
    // The socket took too little for the time-out: the player has (nearly)
    // stopped reading. What went out ends with a whole unit; the rest is
    // dropped.
    kStalled,
    // The connection failed, or the socket took part of a unit and no room
    // for the rest of it came in time.
    kFailed,
    // The socket has no room now: what is left stays in the writer.
    kBlocked,
  };

  explicit RtspWriter(int socket) : socket_(socket) {}

  // Appends a copy of `bytes`.
  void AppendCopy(std::span<const std::uint8_t> bytes);
  // Appends `bytes` as they lie: they must stay there until written, for
  // example by keeping their owner.
  void AppendShared(std::span<const std::uint8_t> bytes);
  // Holds `owner` until the writer is emptied.
  void Keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
  // Closes the unit appended since the last one.
  void EndUnit() { unit_ends_.push_back(size_); }
  bool empty() const { return size_ == 0; }
  // False only while a send the socket cut short leaves a unit in part.
  bool AtUnitBoundary() const;

  // Writes what the socket takes now without waiting: whole units while it
  // has room for them, at least one when `writable` (the socket said it
  // has room), and the rest of a unit a send cut short. Empties the writer
  // when all is out (kWritten) or the connection failed; keeps the rest
  // when the socket is full (kBlocked).
  Outcome Send(bool writable);
  // Writes every unit within `timeout`, each once the socket has room for
  // all of it, and empties the writer.
  Outcome Write(std::chrono::milliseconds timeout);
  // Drops what has not gone out.
  void Discard() { Clear(); }
  // Writes the units only when the socket has room for all of them now;
  // empties the writer either way.
  void WriteIfRoom();

 private:
  // A stretch of the bytes to write: in `copies_` (data null) or shared.
  struct Part {
    const std::uint8_t* data;
    std::size_t offset;  // in `copies_`, when data is null
    std::size_t size;
  };

  // The end of the units from `first` on that fit into `room` bytes; at
  // least the first unit's end when `at_least_one`, else `first` when it
  // does not fit.
  std::size_t EndOfUnitsWithin(std::size_t first, std::size_t room, bool at_least_one) const;
  // One send of the bytes from `written_` to `end`: the count sent, or -1.
  long SendUpTo(std::size_t end);
  void Clear();

  int socket_;
  std::vector<std::uint8_t> copies_;
  std::vector<Part> parts_;
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<std::size_t> unit_ends_;
  std::size_t size_ = 0;
  // What has gone out: the byte count, and the part it ends in with that
  // part's first byte.
  std::size_t written_ = 0;
  std::size_t part_ = 0;
  std::size_t part_start_ = 0;
};

}  // namespace lomund::daemon
