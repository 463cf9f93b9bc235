// The Annex B helpers on any bytes: every unit found lies inside the buffer,
// is non-empty, does not end in a zero byte and holds no start code; writing
// the units out again and splitting gives the same units.

#include <algorithm>

#include "fuzz_check.h"
#include "lomund/media/annex_b.h"

namespace {

using namespace lomund::media;

bool HoldsStartCode(ByteSpan unit) {
  std::size_t position = 0;
  return FindStartCode(unit, 0, position) != kNoStartCode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan buffer(data, size);
  const std::vector<ByteSpan> units = SplitAnnexB(buffer);
  Bytes rewritten;
  bool idr = false;
  for (const ByteSpan unit : units) {
    LOMUND_FUZZ_CHECK(!unit.empty());
    LOMUND_FUZZ_CHECK(unit.data() >= data && unit.data() + unit.size() <= data + size);
    LOMUND_FUZZ_CHECK(unit.back() != 0);
    LOMUND_FUZZ_CHECK(!HoldsStartCode(unit));
    idr = idr || NalType(unit[0]) == kNalTypeIdr;
    AppendAnnexBNal(rewritten, unit);
  }
  LOMUND_FUZZ_CHECK(ContainsIdr(buffer) == idr);
  const std::vector<ByteSpan> again = SplitAnnexB(rewritten);
  LOMUND_FUZZ_CHECK(again.size() == units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    LOMUND_FUZZ_CHECK(std::equal(again[i].begin(), again[i].end(), units[i].begin(), units[i].end()));
  }
  if (!units.empty()) {
    LOMUND_FUZZ_CHECK(FirstNalTypeIs(rewritten, NalType(units[0][0])));
  }

  LOMUND_FUZZ_CHECK(StripEmulationPrevention(buffer).size() <= size);
  return 0;
}
