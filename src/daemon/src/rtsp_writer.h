#pragma once
// What a playing session writes to its player, in whole units (one
// interleaved frame each): a unit goes into the socket entire, never in
// part, so that a player that stops reading is left with a stream that ends
// between two packets, where a goodbye can follow.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  };

  explicit RtspWriter(int socket) : socket_(socket) {}

  // The bytes of the units to write; each unit is closed with EndUnit.
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  void EndUnit() { unit_ends_.push_back(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }

  // Writes every unit within `timeout`, each once the socket has room for
  // all of it, and empties the writer.
  Outcome Write(std::chrono::milliseconds timeout);
  // Writes the units only when the socket has room for all of them now;
  // empties the writer either way.
  void WriteIfRoom();

 private:
  // The end of the units from `first` on that fit into `room` bytes; at
  // least the first unit's end when `at_least_one`, else `first` when it
  // does not fit.
  std::size_t EndOfUnitsWithin(std::size_t first, std::size_t room, bool at_least_one) const;
  void Clear();

  int socket_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> unit_ends_;
};

}  // namespace lomund::daemon
