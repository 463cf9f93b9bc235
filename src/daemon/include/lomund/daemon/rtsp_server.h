#pragma once
// The loopback RTSP server VRChat's player plays every stream through: RTP
// interleaved on the RTSP connection; a thread per player for its requests,
// and one per stream that delivers it to all its players.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lomund/daemon/media_stream.h"
#include "lomund/error.h"

namespace lomund::daemon {

// The only address the server binds and the host it writes into URLs.
inline constexpr char kLoopback[] = "127.0.0.1";

// Players connected at once; a connection beyond them is closed at once.
inline constexpr std::size_t kMaxRtspConnections = 256;
// Before PLAY, a connection that completes no request for this long is
// closed. A playing session is never closed for its silence.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// Sockets need no process-wide start-up here; kept so that main reads the
// same on every platform.
class WinsockRuntime {
 public:
  WinsockRuntime() = default;
  WinsockRuntime(const WinsockRuntime&) = delete;
  WinsockRuntime& operator=(const WinsockRuntime&) = delete;
};

// The port could not be bound; what() is the technical line, the rest lets
// the program say what is wrong in its own words.
class StreamDeliveries;

class PortUnavailable : public Error {
 public:
  PortUnavailable(std::uint16_t port, int error, const std::source_location& location);
  std::uint16_t port() const noexcept { return port_; }
  int error() const noexcept { return error_; }  // the errno of bind

 private:
  std::uint16_t port_;
  int error_;
};

class RtspServer {
 public:
  // Maps a request path to a published stream, or null.
  using Lookup = std::function<std::shared_ptr<MediaStream>(const std::string& path)>;

  // The RTP time both tracks of a playing session start at; never 0 (FFmpeg
  // takes 0 for "not set").
  using TimestampBase = std::function<std::uint32_t()>;

  // Without `timestamp_base` each session draws its own at random.
  explicit RtspServer(Lookup lookup, TimestampBase timestamp_base = {});
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;
  ~RtspServer();

  // Listens on 127.0.0.1 (port 0: any free port) and starts accepting.
  // Throws PortUnavailable when the port cannot be bound.
  void Start(std::uint16_t port);
  // Stops accepting, ends every session and joins every thread. Returns
  // promptly even when a player has stopped reading. A second call does
  // nothing.
  void Stop();
  // The port actually bound; 0 before Start.
  std::uint16_t port() const noexcept { return port_; }

 private:
  using SOCKET = int;
  static constexpr SOCKET INVALID_SOCKET = -1;

  struct ClientThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop();
  void ReapFinishedClients();
  void RunClient(SOCKET s, std::uint64_t client, const std::shared_ptr<std::atomic<bool>>& done);
  void ServeConnection(SOCKET s, std::uint64_t client);

  Lookup lookup_;
  TimestampBase timestamp_base_;
  std::unique_ptr<StreamDeliveries> deliveries_;
  SOCKET listener_ = INVALID_SOCKET;
  std::thread accept_thread_;
  std::list<ClientThread> client_threads_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> client_counter_{0};
  std::uint16_t port_ = 0;
  // Sockets of live sessions, so that Stop can wake one blocked in a send.
  std::mutex live_sockets_mutex_;
  std::set<SOCKET> live_sockets_;
};

}  // namespace lomund::daemon
