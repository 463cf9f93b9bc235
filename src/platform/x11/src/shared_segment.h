#pragma once
// A System V shared memory segment attached both here and in the X server
// (MIT-SHM), so the server writes a picture straight into our memory.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

// True when the server offers MIT-SHM and we reach it through a local
// socket: a server on another machine would read the segment id as one of
// its own host's.
bool SharedMemoryReachable(Connection& connection);

class SharedSegment {
 public:
  // Null when the segment cannot be made or the server refuses to attach it.
  static std::unique_ptr<SharedSegment> Attach(Connection& connection, std::size_t size);
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  std::uint32_t id() const noexcept { return id_; }  // the server's name for it
  std::uint8_t* memory() const noexcept { return memory_; }
  std::size_t size() const noexcept { return size_; }

 private:
  SharedSegment(Connection& connection, std::uint32_t id, std::uint8_t* memory, std::size_t size)
      : connection_(connection), id_(id), memory_(memory), size_(size) {}

  Connection& connection_;
  std::uint32_t id_;
  std::uint8_t* memory_;
  std::size_t size_;
};

}  // namespace lomund::platform::x11
