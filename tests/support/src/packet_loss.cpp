/*
 * Drops or counts matching packets by installing a private nftables table for the lifetime of a
 * PacketLoss object and deleting it in the destructor. Each subclass only turns its arguments into
 * nft match expressions. The base constructor appends a random-drop or count-only verdict to each
 * match and loads the whole table with one nft call. dropped() lists the table and sums its
 * counters, and every nft run goes through RunProcess.
 */
#include "lomund/test/packet_loss.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "lomund/test/process.h"

namespace lomund::test {
namespace {

// Runs nft by absolute path with the given arguments and feeds input to its stdin. The result is
// returned unchecked, so each caller decides whether a failure matters.
ProcessResult Nft(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.input = input;
  options.program = "/usr/sbin/nft";
  return RunProcess(argv, options);
}

// The process id plus a per-process counter keeps tables apart across test processes and across
// objects in one process. The atomic lets threads create tables concurrently.
std::string NewTableName() {
  static std::atomic<int> made{0};
  return fmt::format("lomund_packet_loss_{}_{}", ::getpid(), made++);
}

std::vector<std::string> StunMatches(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) throw std::invalid_argument("StunLoss needs the ports whose STUN traffic to drop");
  // A binding request is message type 0x0001, its success answer 0x0101,
  // both followed by the magic cookie; the UDP header takes the first 64 bits.
  std::vector<std::string> matches;
  // One rule per message type, each limited to the given source ports.
  for (const char* type : {"0x0001", "0x0101"}) {
    matches.push_back(
        fmt::format("udp sport {{ {} }} @th,64,16 {} @th,96,32 0x2112a442", fmt::join(ports, ", "), type));
  }
  return matches;
}

}  // namespace

PacketLoss::PacketLoss(const std::vector<std::string>& matches, int percent, const std::string& hook)
    : table_(NewTableName()) {
  // A percent of 100 or more drops every match, so no random test is added. For 30, the rule gets
  // "numgen random mod 100 < 30", which holds for 30 of the 100 values. A percent of 0 or less
  // gives a count-only rule that drops nothing.
  const std::string chance = percent >= 100 ? "" : fmt::format(" numgen random mod 100 < {}", percent);
  const std::string verdict = percent > 0 ? chance + " counter drop" : " counter";
  std::string rules;
  for (const std::string& match : matches) rules += fmt::format("    {}{}\n", match, verdict);
  const std::string script = fmt::format(
      "table inet {} {{\n  chain loss {{\n    type filter hook {} priority 0; policy accept;\n{}  }}\n}}\n",
      table_, hook, rules);
  // "-f -" makes nft read the script from stdin. A failure throws, so no object exists without its
  // table.
  const ProcessResult result = Nft({"-f", "-"}, script);
  if (result.exit_code != 0) throw std::runtime_error("nft could not add the packet loss table: " + result.err);
}

// The exit status is ignored, since a destructor is implicitly noexcept and must not throw.
PacketLoss::~PacketLoss() { Nft({"delete", "table", "inet", table_}); }

// Adds every "counter packets N" in the listing, across all rules. With percent 0 this is the
// number of matched packets, none of which were dropped.
int PacketLoss::dropped() const {
  const ProcessResult result = Nft({"list", "table", "inet", table_});
  static const std::regex kCounter("counter packets ([0-9]+)");
  int total = 0;
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), kCounter), end; it != end; ++it) {
    total += std::stoi((*it)[1].str());
  }
  return total;
}

// StunMatches throws on an empty port list before the base constructor runs nft.
StunLoss::StunLoss(const std::vector<std::uint16_t>& ports, int percent) : PacketLoss(StunMatches(ports), percent) {}

UdpPortLoss::UdpPortLoss(const std::vector<std::uint16_t>& ports, int percent)
    : PacketLoss({fmt::format("udp sport {{ {} }}", fmt::join(ports, ", "))}, percent) {
  if (ports.empty()) throw std::invalid_argument("UdpPortLoss needs the ports whose packets to drop");
}

namespace {

std::string UdpBetween(const std::string& network) {
  return fmt::format("ip saddr {0} ip daddr {0} meta l4proto udp", network);
}

}  // namespace

// Matches UDP whose source and destination addresses both lie in network, at the base
// constructor's default hook.
UdpLoss::UdpLoss(const std::string& network, int percent) : PacketLoss({UdpBetween(network)}, percent) {}

// Uses the same match on the input hook, so only datagrams arriving at this host are affected.
UdpArrivalLoss::UdpArrivalLoss(const std::string& network, int percent)
    : PacketLoss({UdpBetween(network)}, percent, "input") {}

// Two rules, one on source port and one on destination port, so traffic in either direction on
// those ports matches.
UdpPortArrivalLoss::UdpPortArrivalLoss(const std::string& network, const std::vector<std::uint16_t>& ports,
                                       int percent)
    : PacketLoss({fmt::format("{} udp sport {{ {} }}", UdpBetween(network), fmt::join(ports, ", ")),
                  fmt::format("{} udp dport {{ {} }}", UdpBetween(network), fmt::join(ports, ", "))},
                 percent, "input") {
  if (ports.empty()) throw std::invalid_argument("UdpPortArrivalLoss needs the ports whose datagrams to drop");
}

// Percent 0 makes this count only. It counts UDP datagrams within network whose first 16 payload
// bits equal lead, which is written as 0x plus four hex digits (7 becomes 0x0007).
UdpLeadCount::UdpLeadCount(const std::string& network, std::uint16_t lead)
    : PacketLoss({fmt::format("{} @th,64,16 {:#06x}", UdpBetween(network), lead)}, 0) {}

}  // namespace lomund::test
