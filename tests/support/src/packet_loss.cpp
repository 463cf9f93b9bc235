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

ProcessResult Nft(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.input = input;
  options.program = "/usr/sbin/nft";
  return RunProcess(argv, options);
}

std::string NewTableName() {
  static std::atomic<int> made{0};
  return fmt::format("lomund_packet_loss_{}_{}", ::getpid(), made++);
}

std::vector<std::string> StunMatches(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) throw std::invalid_argument("StunLoss needs the ports whose STUN traffic to drop");
  // A binding request is message type 0x0001, its success answer 0x0101,
  // both followed by the magic cookie; the UDP header takes the first 64 bits.
  std::vector<std::string> matches;
  for (const char* type : {"0x0001", "0x0101"}) {
    matches.push_back(
        fmt::format("udp sport {{ {} }} @th,64,16 {} @th,96,32 0x2112a442", fmt::join(ports, ", "), type));
  }
  return matches;
}

}  // namespace

PacketLoss::PacketLoss(const std::vector<std::string>& matches, int percent) : table_(NewTableName()) {
  const std::string chance = percent >= 100 ? "" : fmt::format(" numgen random mod 100 < {}", percent);
  std::string rules;
  for (const std::string& match : matches) rules += fmt::format("    {}{} counter drop\n", match, chance);
  const std::string script = fmt::format(
      "table inet {} {{\n  chain out {{\n    type filter hook output priority 0; policy accept;\n{}  }}\n}}\n",
      table_, rules);
  const ProcessResult result = Nft({"-f", "-"}, script);
  if (result.exit_code != 0) throw std::runtime_error("nft could not add the packet loss table: " + result.err);
}

PacketLoss::~PacketLoss() { Nft({"delete", "table", "inet", table_}); }

int PacketLoss::dropped() const {
  const ProcessResult result = Nft({"list", "table", "inet", table_});
  static const std::regex kCounter("counter packets ([0-9]+)");
  int total = 0;
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), kCounter), end; it != end; ++it) {
    total += std::stoi((*it)[1].str());
  }
  return total;
}

StunLoss::StunLoss(const std::vector<std::uint16_t>& ports, int percent) : PacketLoss(StunMatches(ports), percent) {}

UdpPortLoss::UdpPortLoss(const std::vector<std::uint16_t>& ports, int percent)
    : PacketLoss({fmt::format("udp sport {{ {} }}", fmt::join(ports, ", "))}, percent) {
  if (ports.empty()) throw std::invalid_argument("UdpPortLoss needs the ports whose packets to drop");
}

UdpLoss::UdpLoss(const std::string& network, int percent)
    : PacketLoss({fmt::format("ip saddr {0} ip daddr {0} meta l4proto udp", network)}, percent) {}

}  // namespace lomund::test
