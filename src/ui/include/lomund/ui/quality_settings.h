#pragma once
// The picture and sound quality of future shares, as the settings store
// keeps it under "quality/", and the choices the quality dialog offers.

#include <cstdint>
#include <vector>

namespace lomund::ui {

struct QualitySettings {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t videoKbps = 6000;
  std::uint32_t audioKbps = 128;
  bool mono = false;

  bool operator==(const QualitySettings&) const = default;
};

struct ResolutionChoice {
  std::uint32_t width;
  std::uint32_t height;
  const char* label;
};

// Reads the six keys (missing ones take their defaults) and sanitises them.
QualitySettings LoadQuality();
// Writes the six keys as they are; they are sanitised when next loaded.
void SaveQuality(const QualitySettings& settings);
// Out-of-range values fall back to their defaults with a warning, the sound
// rate snaps to the nearest choice, and the size is made even.
QualitySettings SanitiseQuality(QualitySettings settings);
// The choice closest to `value`; a tie keeps the earlier one. `choices` is
// never empty.
std::uint32_t NearestChoice(std::uint32_t value, const std::vector<std::uint32_t>& choices);

const std::vector<ResolutionChoice>& ResolutionChoices();
const std::vector<std::uint32_t>& FrameRateChoices();
const std::vector<std::uint32_t>& VideoBitrateChoices();
const std::vector<std::uint32_t>& AudioBitrateChoices();

}  // namespace lomund::ui
