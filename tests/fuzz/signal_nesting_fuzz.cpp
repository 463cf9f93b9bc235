// Nested JSON at both ends of the signalling: the input becomes a host
// message and a "joined" message whose "media" holds a value nested as deeply
// as the input says (far beyond what either end takes), with the input's own
// bytes at the innermost level. The server's router and the client's reader
// never crash, and a message nested beyond the bound registers nothing,
// whatever it holds.
//
// Input: two bytes of depth (big-endian, in units of 4 levels), one byte
// choosing "[" or "{" per level in a repeating pattern, then the innermost
// text.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "lomund/json_depth.h"
#include "lomund/log.h"
#include "lomund/signal_server/router.h"
#include "signal_dispatcher.h"

namespace {

using namespace lomund;

class QuietOutbox final : public signal_server::Outbox {
 public:
  void Send(signal_server::ConnectionId, std::string) override {}
  void Forward(signal_server::ConnectionId, std::string, signal_server::ConnectionId) override {}
  void Close(signal_server::ConnectionId) override {}
  void ScheduleExpiry(const std::string&, std::uint64_t) override {}
};

// The media value: `levels` openings, the inner text, the matching closings.
std::string NestedMedia(std::size_t levels, std::uint8_t pattern, const std::string& inner) {
  std::string opening;
  std::string closing;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool object = (pattern >> (i % 8)) & 1;
    opening += object ? "{\"k\":" : "[";
    closing.push_back(object ? '}' : ']');
  }
  return opening + (inner.empty() ? "0" : inner) + std::string(closing.rbegin(), closing.rend());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SetLogLevel(LogLevel::Error), true);
  (void)quiet;
  if (size < 3) return 0;
  const std::size_t levels = ((std::size_t{data[0]} << 8) | data[1]) * 4;
  const std::string inner(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string media = NestedMedia(levels, data[2], inner);
  // The outer object is one level more.
  const bool too_deep = levels + 1 > kMaxJsonDepth;

  QuietOutbox outbox;
  signal_server::Router router(outbox, signal_server::RouterOptions{std::chrono::milliseconds(0), false});
  router.Opened(1);
  router.Opened(2);
  router.Frame(1, R"({"type":"host","token":"T","secret":"S","media":)" + media + "}", false);
  if (too_deep) LOMUND_FUZZ_CHECK(router.Find(1)->role == signal_server::Role::none);
  router.Frame(2, R"({"type":"join","token":"T"})", false);
  router.Closed(2);
  router.Closed(1);

  transport::SignalDispatcher dispatcher;
  int registrations = 0;
  dispatcher.OnRegistered([&] { ++registrations; });
  dispatcher.OnMedia([](const transport::StreamMedia&) {});
  bool registered = false;
  dispatcher.Dispatch(R"({"type":"joined","media":)" + media + "}", registered);
  if (too_deep) LOMUND_FUZZ_CHECK(!registered && registrations == 0);
  return 0;
}
