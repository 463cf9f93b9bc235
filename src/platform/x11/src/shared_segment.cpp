/*
 * Creates System V shared memory segments, attaches each both here and in the X server, and
 * detaches it from both when destroyed.
 */
#include "shared_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>

namespace lomund::platform::x11 {

bool SharedMemoryReachable(Connection& connection) {
  if (!connection.Has(&xcb_shm_id)) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // Only a Unix-domain socket means the server runs on this machine.
  return address.ss_family == AF_UNIX;
}

std::unique_ptr<SharedSegment> SharedSegment::Attach(Connection& connection, std::size_t size) {
  if (size == 0) return nullptr;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* memory = shmat(id, nullptr, 0);
  // shmat reports failure as (void*)-1; the unused segment is removed.
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  const std::uint32_t segment = xcb_generate_id(connection.get());
  // Waits for the server's answer; the 0 for read_only lets the server write into the segment.
  Reply<xcb_generic_error_t> error(xcb_request_check(
      connection.get(), xcb_shm_attach_checked(connection.get(), segment, static_cast<std::uint32_t>(id), 0)));
  // Marked for removal now, the segment goes once both sides have detached.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    shmdt(memory);
    return nullptr;
  }
  return std::unique_ptr<SharedSegment>(
      new SharedSegment(connection, segment, static_cast<std::uint8_t*>(memory), size));
}

SharedSegment::~SharedSegment() {
  xcb_shm_detach(connection_.get(), id_);
  // Flushed so the server has the detach request before our mapping goes.
  xcb_flush(connection_.get());
  shmdt(memory_);
}

}  // namespace lomund::platform::x11
