#include "lomund/session/holding_cards.h"

#include <limits>

namespace lomund::session {
namespace {

// What a card that ends a watch says at its bottom.
constexpr const char* kEndingBottomLine = "lomund";

// The order the other cards are built in: the one a broken link shows at
// once first, then those a watch most often ends with.
constexpr Card kBuildOrder[] = {Card::invalid_link, Card::said_no, Card::ended, Card::unreachable,
                                Card::cannot_reach};

HoldingClipConfig ClipConfig(std::uint32_t fps, Card card) {
  HoldingClipConfig clip;
  clip.width = 1280;
  clip.height = 720;
  clip.fps = fps;
  clip.videoKbps = 1000;
  clip.text = CardTitle(card);
  if (card == Card::unreachable) clip.bottomLine = "lomund  -  still trying";
  if (card != Card::waiting && card != Card::unreachable) clip.bottomLine = kEndingBottomLine;
  clip.sampleRate = 48000;
  clip.channels = 2;
  clip.audioKbps = 128;
  clip.seconds = 4;
  return clip;
}

}  // namespace

const char* CardTitle(Card card) {
  switch (card) {
    case Card::waiting: return "Waiting to be let in";
    case Card::unreachable: return "Can't reach the sharer yet";
    case Card::ended: return "This share has ended";
    case Card::said_no: return "The person sharing said no";
    case Card::invalid_link: return "This link is no longer valid";
    case Card::cannot_reach: break;
  }
  return "Lomund can't reach the share";
}

HoldingCards::HoldingCards(std::uint32_t fps) : fps_(fps) {
  clips_[0] = std::make_unique<HoldingClip>(ClipConfig(fps_, Card::waiting));
}

HoldingCards::~HoldingCards() {
  stopping_ = true;
  if (builder_.joinable()) builder_.join();
}

void HoldingCards::Prepare() {
  std::lock_guard lock(mutex_);
  if (builder_.joinable()) return;
  builder_ = std::thread(&HoldingCards::BuildOthers, this);
}

const HoldingClip* HoldingCards::Ready(Card card) const {
  const HoldingClip* clip = nullptr;
  {
    std::lock_guard lock(mutex_);
    clip = clips_[static_cast<std::size_t>(card)].get();
  }
  if (clip == nullptr || !clip->IsReady()) return nullptr;
  return clip->ParameterSets().empty() ? nullptr : clip;
}

// One clip at a time, each after the waiting card, so that building them
// never takes more than the one core the waiting card took.
void HoldingCards::BuildOthers() {
  clips_[0]->WaitReady(std::numeric_limits<std::uint64_t>::max());
  for (const Card card : kBuildOrder) {
    if (stopping_) return;
    auto clip = std::make_unique<HoldingClip>(ClipConfig(fps_, card));
    clip->WaitReady(std::numeric_limits<std::uint64_t>::max());
    std::lock_guard lock(mutex_);
    clips_[static_cast<std::size_t>(card)] = std::move(clip);
  }
}

}  // namespace lomund::session
