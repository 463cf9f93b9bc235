#pragma once
// Loss of STUN binding traffic (requests and answers) sent from the given
// local UDP ports, through an nftables table of its own, so that tests running
// beside it are untouched; the table goes when the object does. Only inside
// the test namespace.

#include <cstdint>
#include <string>
#include <vector>

namespace lomund::test {

class StunLoss {
 public:
  // Drops each binding request and answer sent from one of `ports` with
  // `percent` in 100 chance (100: all of them).
  StunLoss(const std::vector<std::uint16_t>& ports, int percent);
  ~StunLoss();
  StunLoss(const StunLoss&) = delete;
  StunLoss& operator=(const StunLoss&) = delete;

  // Binding packets dropped so far.
  int dropped() const;

 private:
  std::string table_;
};

}  // namespace lomund::test
