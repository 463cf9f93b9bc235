#pragma once
// ffprobe's compact output read back into fields.

#include <string>
#include <vector>

namespace lomund::test {

// The fields of each line of ffprobe's "-of compact=p=0:nk=1" output, split at
// '|'; an empty line gives no fields.
std::vector<std::vector<std::string>> CompactRows(const std::string& compact);

}  // namespace lomund::test
