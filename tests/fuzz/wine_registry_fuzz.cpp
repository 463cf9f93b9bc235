// A Wine registry file from VRChat's prefix, read for VRChat's preferences key.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "lomund/daemon/untrusted_urls.h"
#include "lomund/platform/sys/wine_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw fuzz bytes become the registry text as they are, so any input, well-formed or not,
  // reaches RegKey::Read.
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto key = lomund::platform::RegKey::Read(in, u"Software\\VRChat\\VRChat");
  // Most random inputs end here, because the key path is not found in them.
  if (!key) return 0;
  std::uint32_t value = 0;
  std::u16string name;
  // The value is read only under a name the lookup found, and both results are thrown away: the
  // run exists to drive the parsing and lookup code.
  if (lomund::daemon::FindUntrustedUrlValueName(*key, name)) lomund::daemon::ReadRegistryDword(*key, name, value);
  return 0;
}
