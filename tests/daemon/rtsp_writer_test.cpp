#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rtsp_writer.h"

namespace {

using lomund::daemon::RtspWriter;

// A connected pair of TCP sockets on loopback with small buffers, so that
// sends are cut short by the socket; first is the writing end.
std::pair<int, int> SmallLoopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 8192;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&address), length), 0);
  const int writer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  return {writer, reader};
}

// Reads everything until the other end closes, in odd sizes with pauses.
std::vector<std::uint8_t> ReadSlowly(int socket) {
  std::vector<std::uint8_t> received;
  std::minstd_rand random(7);
  std::uint8_t buffer[4096];
  for (;;) {
    const std::size_t want = 1 + random() % sizeof buffer;
    const ssize_t got = ::recv(socket, buffer, want, 0);
    if (got <= 0) break;
    received.insert(received.end(), buffer, buffer + got);
    if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  return received;
}

// Batches of units as the delivery appends them: copied headers in front of
// shared payloads, some units copies only; more parts and bytes per batch
// than one send takes. What arrives must be every byte in order.
TEST(RtspWriter, SlowReaderGetsEveryByteInOrder) {
  const auto [writer_socket, reader_socket] = SmallLoopbackPair();
  std::vector<std::uint8_t> received;
  std::thread reader([&, socket = reader_socket] { received = ReadSlowly(socket); });

  RtspWriter writer(writer_socket);
  std::vector<std::uint8_t> expected;
  std::minstd_rand random(3);
  auto next_byte = [&random] { return static_cast<std::uint8_t>(random()); };
  for (int batch = 0; batch < 40; ++batch) {
    const int units = 1 + static_cast<int>(random() % 400);
    for (int unit = 0; unit < units; ++unit) {
      std::vector<std::uint8_t> header(4 + random() % 13);
      for (auto& byte : header) byte = next_byte();
      writer.AppendCopy(header);
      expected.insert(expected.end(), header.begin(), header.end());
      if (random() % 5 != 0) {
        auto payload = std::make_shared<std::vector<std::uint8_t>>(1 + random() % 1400);
        for (auto& byte : *payload) byte = next_byte();
        writer.Keep(payload);
        writer.AppendShared(*payload);
        expected.insert(expected.end(), payload->begin(), payload->end());
      }
      writer.EndUnit();
    }
    ASSERT_EQ(writer.Write(std::chrono::seconds(60)), RtspWriter::Outcome::kWritten) << "batch " << batch;
    ASSERT_TRUE(writer.empty());
  }
  ::shutdown(writer_socket, SHUT_WR);
  reader.join();
  ::close(writer_socket);
  ::close(reader_socket);
  ASSERT_EQ(received.size(), expected.size());
  std::size_t first_difference = 0;
  while (first_difference < expected.size() && received[first_difference] == expected[first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, expected.size());
}

}  // namespace
