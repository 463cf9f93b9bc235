#include "lomund/test/impairment.h"

#include <algorithm>
#include <random>

namespace lomund::test {

std::vector<std::size_t> ImpairedOrder(std::size_t packet_count, const Impairment& impairment, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> delay(1, impairment.max_delay);
  // Each copy that survives gets an arrival slot; a held copy arrives a few
  // slots late. A stable sort by slot gives the arrival order.
  std::vector<std::pair<std::size_t, std::size_t>> arrivals;  // (slot, packet)
  for (std::size_t i = 0; i < packet_count; ++i) {
    if (chance(random) < impairment.loss) continue;
    const int copies = chance(random) < impairment.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      const std::size_t held = chance(random) < impairment.reorder ? static_cast<std::size_t>(delay(random)) : 0;
      arrivals.emplace_back(i + held, i);
    }
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(arrivals.size());
  for (const auto& arrival : arrivals) order.push_back(arrival.second);
  return order;
}

}  // namespace lomund::test
