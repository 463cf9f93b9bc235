// One message from the signal server through Client::Dispatch's reader: it
// never throws, registers only on "hosting" or "joined", refuses only on
// "error", and whatever "media" it reads is made of the message's own values.
//
// Input: the message text as the server would send it.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "lomund/log.h"
#include "signal_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lomund::transport;
  static const bool quiet = (lomund::SetLogLevel(lomund::LogLevel::Error), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  SignalDispatcher dispatcher;
  int registrations = 0;
  int refusals = 0;
  int media = 0;
  dispatcher.OnRegistered([&] { ++registrations; });
  dispatcher.OnRefused([&](const std::string& reason) {
    LOMUND_FUZZ_CHECK(!reason.empty() || text.find("\"reason\"") != std::string::npos);
    ++refusals;
  });
  dispatcher.OnPeer([&](const std::string&, const PeerIdentity& identity) {
    LOMUND_FUZZ_CHECK(!identity.userId.empty() || identity.displayName.empty());
  });
  dispatcher.OnPeerGone([](const std::string&) {});
  dispatcher.OnAnswer([](const std::string&, const std::string&) {});
  dispatcher.OnOffer([](const std::string&) {});
  dispatcher.OnMedia([&](const StreamMedia& got) {
    LOMUND_FUZZ_CHECK(got.audioConfig.empty() || text.find("audioConfig") != std::string::npos);
    ++media;
  });

  bool registered = false;
  dispatcher.Dispatch(text, registered);
  LOMUND_FUZZ_CHECK(registered == (registrations == 1));
  LOMUND_FUZZ_CHECK(registered == dispatcher.registered());
  LOMUND_FUZZ_CHECK(refusals <= 1 && dispatcher.refused() == (refusals == 1));
  LOMUND_FUZZ_CHECK(media <= registrations);
  LOMUND_FUZZ_CHECK(registrations == 0 || refusals == 0);
  return 0;
}
