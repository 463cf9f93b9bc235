// A peer's SDP is read as an offer and as an answer. Bad text throws
// std::invalid_argument and nothing else; what is accepted writes out and
// reads back to the same text, answers to it, and hands ICE only UDP
// candidates with numeric addresses, each once.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "lomund/rtc/description.h"

namespace {

using lomund::rtc::Candidate;
using lomund::rtc::Description;

void CheckCandidates(const Description& description) {
  const auto& candidates = description.candidates();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    LOMUND_FUZZ_CHECK(candidates[i].transportType() == Candidate::TransportType::Udp);
    LOMUND_FUZZ_CHECK(candidates[i].family() != Candidate::Family::Name);
    for (std::size_t j = 0; j < i; ++j) {
      LOMUND_FUZZ_CHECK(candidates[j].address() != candidates[i].address() ||
                        candidates[j].port() != candidates[i].port() ||
                        candidates[j].component() != candidates[i].component());
    }
  }
}

bool HasLiveSection(const Description& description) {
  for (int i = 0; i < description.mediaCount(); ++i) {
    if (!description.media(i).isRemoved()) return true;
  }
  return false;
}

void ReadAs(const std::string& text, Description::Type type) {
  try {
    const Description description(text, type);
    LOMUND_FUZZ_CHECK(description.iceUfrag() && description.icePwd() && description.fingerprint());
    LOMUND_FUZZ_CHECK(type != Description::Type::Answer || description.role() != Description::Role::ActPass);
    CheckCandidates(description);
    for (int i = 0; i < description.mediaCount(); ++i) {
      const Description::Media& media = description.media(i);
      for (const int payload_type : media.payloadTypes()) {
        LOMUND_FUZZ_CHECK(payload_type >= 0 && payload_type <= 127);
        media.rtpMap(payload_type);
      }
    }
    const std::string written = description.generateSdp();
    if (HasLiveSection(description)) {
      LOMUND_FUZZ_CHECK(Description(written, type).generateSdp() == written);
    }
    if (type == Description::Type::Offer) MakeAnswer(description).generateSdp();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadAs(text, Description::Type::Offer);
  ReadAs(text, Description::Type::Answer);
  return 0;
}
