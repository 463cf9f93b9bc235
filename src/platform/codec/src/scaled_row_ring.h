#pragma once
// Horizontally scaled source rows, kept while the output rows in hand need
// them. Rows are asked for in rising windows of at most kSlots rows, so the
// lowest row held is never needed again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace lomund::platform::codec {

template <int kSlots>
class ScaledRowRing {
 public:
  explicit ScaledRowRing(std::size_t values_per_row) {
    for (auto& row : rows_) row.resize(values_per_row);
    Clear();
  }

  // Forgets every row held (a new picture begins).
  void Clear() { std::fill(std::begin(held_), std::end(held_), -1); }

  // Source row `index`, made by `scale(index, out)` unless already held.
  template <typename Scale>
  const std::int16_t* Row(std::uint32_t index, Scale&& scale) {
    for (int slot = 0; slot < kSlots; ++slot) {
      if (held_[slot] == index) return rows_[slot].data();
    }
    const auto slot = std::min_element(std::begin(held_), std::end(held_)) - std::begin(held_);
    scale(index, rows_[slot].data());
    held_[slot] = index;
    return rows_[slot].data();
  }

 private:
  std::vector<std::int16_t> rows_[kSlots];
  std::int64_t held_[kSlots];  // the source row in each slot, -1 for none
};

}  // namespace lomund::platform::codec
