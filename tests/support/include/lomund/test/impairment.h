#pragma once
// A seeded network impairment: loss, duplication and reordering of packets.

#include <cstdint>
#include <vector>

namespace lomund::test {

struct Impairment {
  double loss = 0;       // chance that a packet is dropped
  double duplicate = 0;  // chance that a packet is sent twice
  double reorder = 0;    // chance that a packet is held back behind later ones
  int max_delay = 3;     // how many later packets may overtake a held one
};

// The order in which the packets (given by index) arrive; the same seed
// always gives the same order.
std::vector<std::size_t> ImpairedOrder(std::size_t packet_count, const Impairment& impairment, std::uint64_t seed);

}  // namespace lomund::test
