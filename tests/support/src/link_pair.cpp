/*
 * Builds pairs of transport peer links for tests and records what they report. LinkEvents
 * registers callbacks that store each description, state, packet and keyframe request under its
 * mutex and wake any waiters. LinkPair wires an offerer and an answerer so that each side's local
 * description is applied as the other's remote description as soon as it appears, and it keeps any
 * failure for HandoverError. Helpers build RTP packets and send them one at a time.
 */
#include "lomund/test/link_pair.h"

#include <future>
#include <sstream>
#include <stdexcept>

#include "lomund/transport/rtp_ids.h"

namespace lomund::test {

void LinkEvents::Attach(transport::PeerLink& link, std::function<void(const std::string&)> hand_over) {
  link.OnLocalDescription([this, hand_over](const std::string& sdp) {
    // hand_over runs after Note returns, so the callback that applies the description never holds
    // the events' mutex.
    Note([&] { local_description = sdp; });
    if (hand_over) hand_over(sdp);
  });
  link.OnStateChange([this](transport::PeerState state) { Note([&] { states.push_back(state); }); });
  link.OnVideoPacket([this](transport::PacketView packet) { Note([&] { video.emplace_back(packet.begin(), packet.end()); }); });
  link.OnAudioPacket([this](transport::PacketView packet) { Note([&] { audio.emplace_back(packet.begin(), packet.end()); }); });
  link.OnKeyframeRequest([this] { Note([&] { ++keyframe_requests; }); });
  link.OnRtcpPacket([this](transport::PacketView packet) { Note([&] { rtcp.emplace_back(packet.begin(), packet.end()); }); });
}

bool LinkEvents::WaitForState(transport::PeerState state, std::chrono::milliseconds timeout) {
  // Only the latest recorded state counts, so a link that passed through the state and moved on
  // does not match.
  return WaitFor([state](const LinkEvents& events) { return !events.states.empty() && events.states.back() == state; },
                 timeout);
}

void LinkEvents::Note(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  change();
  // Every recorded change wakes all threads waiting on changed_.
  changed_.notify_all();
}

transport::TrackSetup DefaultTrackSetup() {
  transport::TrackSetup setup;
  setup.videoPayloadType = transport::kVideoPayloadType;
  setup.audioPayloadType = transport::kAudioPayloadType;
  setup.sampleRate = 48000;
  setup.channels = 2;
  setup.hasAudio = true;
  return setup;
}

OfferingLink MakeOfferingLink(const transport::TrackSetup& setup, std::chrono::milliseconds timeout) {
  OfferingLink made;
  made.link = transport::CreateOfferer(transport::PeerConfig{}, setup);
  // The callback may outlive this call: it owns what it writes to.
  auto offer = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  made.link->OnLocalDescription([offer, once](const std::string& sdp) {
    // call_once guards against a second description, since setting the promise twice would throw
    // on the links' thread.
    std::call_once(*once, [&] { offer->set_value(sdp); });
  });
  auto offered = offer->get_future();
  // On timeout, offer stays empty and the link is still returned.
  if (offered.wait_for(timeout) == std::future_status::ready) made.offer = offered.get();
  return made;
}

LinkPair::LinkPair(const transport::TrackSetup& setup, transport::PeerConfig offerer_config,
                   transport::PeerConfig answerer_config, bool connect) {
  answerer = transport::CreateAnswerer(answerer_config);
  offerer = transport::CreateOfferer(offerer_config, setup);
  if (!connect) {
    answerer_events.Attach(*answerer);
    offerer_events.Attach(*offerer);
    return;
  }
  // Each description is handed over on the links' thread as soon as it is
  // complete, as a signal client would on its own: neither side waits.
  auto apply = [this](transport::PeerLink& link, const std::string& sdp) {
    try {
      // An exception would otherwise escape on the links' thread. It is kept as text for
      // HandoverError, and a later one replaces an earlier one.
      link.SetRemoteDescription(sdp);
    } catch (const std::exception& error) {
      std::lock_guard lock(handover_mutex_);
      handover_error_ = error.what();
    }
  };
  answerer_events.Attach(*answerer, [this, apply](const std::string& answer) { apply(*offerer, answer); });
  offerer_events.Attach(*offerer, [this, apply](const std::string& offer) { apply(*answerer, offer); });
}

LinkPair::~LinkPair() {
  if (offerer) offerer->Close();
  if (answerer) answerer->Close();
}

std::vector<std::uint16_t> LinkPair::CandidatePorts() {
  std::vector<std::uint16_t> ports;
  for (LinkEvents* events : {&offerer_events, &answerer_events}) {
    std::string description;
    // The predicate accepts at once, so this only copies the description under the lock.
    events->WaitFor([&](const LinkEvents& recorded) {
      description = recorded.local_description;
      return true;
    });
    // "a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ …"
    std::istringstream lines(description);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("a=candidate:")) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 6 && fields >> field; ++i) {
      }
      ports.push_back(static_cast<std::uint16_t>(std::stoul(field)));
    }
  }
  return ports;
}

std::string LinkPair::HandoverError() {
  std::lock_guard lock(handover_mutex_);
  return handover_error_;
}

bool LinkPair::WaitConnected(std::chrono::milliseconds timeout) {
  // Each side gets the full timeout in turn, so this can take up to twice timeout.
  return offerer_events.WaitForState(transport::PeerState::connected, timeout) &&
         answerer_events.WaitForState(transport::PeerState::connected, timeout);
}

std::vector<std::uint8_t> MakeRtpPacket(std::uint16_t sequence, std::uint32_t ssrc, std::size_t size,
                                        std::uint8_t payload_type) {
  if (size < 12) throw std::invalid_argument("an RTP packet has at least 12 bytes");
  std::vector<std::uint8_t> packet(size);
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; timestamp bytes 4 to 7 stay zero.
  packet[0] = 0x80;
  packet[1] = payload_type;
  // Sequence and SSRC are big-endian: sequence 0x1234 gives bytes 0x12 then 0x34.
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  // The payload pattern depends on the sequence, so packets of the same size still differ in
  // content.
  for (std::size_t i = 12; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + sequence);
  return packet;
}

bool SendVideoPacket(transport::PeerLink& link, transport::PacketView packet) {
  // Passes a one-element span and succeeds only if the link reports exactly that packet as sent.
  return link.SendVideoPackets({&packet, 1}) == 1;
}

bool SendAudioPacket(transport::PeerLink& link, transport::PacketView packet) {
  return link.SendAudioPackets({&packet, 1}) == 1;
}

}  // namespace lomund::test
