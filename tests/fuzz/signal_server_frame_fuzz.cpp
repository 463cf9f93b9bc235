// One frame into the signal server's routing, from a connection in each of
// its states (new, a share's host, a joined viewer), then the sender's close
// and the share's expiry. The router never throws; whatever it sends is one
// JSON object with a "type"; it sends and closes only connections it knows;
// and only "error" is ever followed by a close of the sender.
//
// Input: the frame's bytes; the first byte picks the sender and text or binary.

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lomund/log.h"
#include "lomund/signal_server/router.h"

namespace {

using namespace lomund::signal_server;

class CheckingOutbox final : public Outbox {
 public:
  std::set<ConnectionId> known;
  std::set<ConnectionId> closed;
  std::set<ConnectionId> refused;

  void Send(ConnectionId connection, std::string text) override {
    LOMUND_FUZZ_CHECK(known.count(connection) == 1);
    const auto message = nlohmann::json::parse(text, nullptr, false);
    LOMUND_FUZZ_CHECK(message.is_object() && message.contains("type") && message["type"].is_string());
    if (message["type"] == "error") refused.insert(connection);
  }
  void Forward(ConnectionId connection, std::string text, ConnectionId sender) override {
    LOMUND_FUZZ_CHECK(known.count(sender) == 1);
    Send(connection, std::move(text));
  }
  void Close(ConnectionId connection) override {
    LOMUND_FUZZ_CHECK(known.count(connection) == 1);
    LOMUND_FUZZ_CHECK(refused.count(connection) == 1);
    closed.insert(connection);
  }
  void ScheduleExpiry(const std::string&, std::uint64_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (lomund::SetLogLevel(lomund::LogLevel::Error), true);
  (void)quiet;
  if (size == 0) return 0;
  CheckingOutbox outbox;
  outbox.known = {1, 2, 3};
  Router router(outbox, RouterOptions{std::chrono::milliseconds(data[0] & 0x40 ? 0 : 1000), (data[0] & 0x80) != 0});
  for (ConnectionId id : {1, 2, 3}) router.Opened(id);
  router.Frame(1, R"({"type":"host","token":"T","secret":"S","media":{"width":1}})", false);
  router.Frame(2, R"({"type":"join","token":"T","identity":"usr_1","displayName":"A"})", false);
  LOMUND_FUZZ_CHECK(router.Find(1)->role == Role::host && router.Find(2)->peer == "p1");

  const ConnectionId sender = 1 + data[0] % 3;
  const bool binary = (data[0] & 0x20) != 0;
  const std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  router.Frame(sender, frame, binary);
  router.Frame(sender, frame, binary);  // a second message of the same kind
  router.Closed(sender);
  LOMUND_FUZZ_CHECK(router.Find(sender) == nullptr);
  router.Expire("T", 0);
  for (std::uint64_t generation = 1; generation < 6; ++generation) router.Expire("T", generation);
  for (ConnectionId id : {1, 2, 3}) router.Closed(id);
  return 0;
}
