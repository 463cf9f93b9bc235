/*
 * Builds an answer that sends nothing. An offered Active role is answered Passive and any other
 * role Active. Each media section is copied with its type, mid, protocol, formats and RTP maps,
 * its direction is narrowed to receive at most, and application sections are marked removed.
 */
#include "lomund/rtc/description.h"

namespace lomund::rtc {
namespace {

using Direction = Description::Direction;

// What we answer to a section's direction, sending nothing ourselves.
Direction AnswerDirection(Direction offered) {
  // SendRecv, SendOnly and Unknown become RecvOnly, while RecvOnly and Inactive become Inactive,
  // since neither side would then send.
  switch (offered) {
    case Direction::RecvOnly:
    case Direction::Inactive:
      return Direction::Inactive;
    case Direction::SendOnly:
    case Direction::SendRecv:
    case Direction::Unknown:
      break;
  }
  return Direction::RecvOnly;
}

}  // namespace

Description MakeAnswer(const Description& offer) {
  const Description::Role role =
      offer.role() == Description::Role::Active ? Description::Role::Passive : Description::Role::Active;
  Description answer(Description::Type::Answer, role);
  for (int i = 0; i < offer.mediaCount(); ++i) {
    const Description::Media& offered = offer.media(i);
    Description::Media media(offered.type(), offered.mid(), AnswerDirection(offered.direction()),
                             offered.protocol());
    media.formats_ = offered.formats_;
    media.rtp_maps_ = offered.rtp_maps_;
    media.removed_ = offered.isRemoved() || offered.type() == "application";
    answer.addMedia(std::move(media));
  }
  return answer;
}

}  // namespace lomund::rtc
