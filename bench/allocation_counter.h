#pragma once
// Counts heap allocations made through operator new, for benchmarks that
// report allocations per item. Link allocation_counter.cpp to replace the
// global operator new.

#include <cstdint>

namespace lomund::bench {

std::int64_t AllocationCount();

}  // namespace lomund::bench
