#include "transform_support.h"

#include "lomund/utf.h"

namespace lomund::encode {

std::string FriendlyName(const platform::codec::IMFActivate& activate) {
  std::wstring wide;
  std::string name;
  if (Succeeded(activate.GetAllocatedString(platform::codec::MFT_FRIENDLY_NAME_Attribute, &wide))) {
    name = WideToUtf8(wide);
  }
  return name.empty() ? "<unnamed MFT>" : name;
}

}  // namespace lomund::encode
