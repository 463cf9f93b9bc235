/*
 * Reads and writes the quality settings in QSettings and forces them into range on load.
 * LoadQuality reads each key with its default, then SanitiseQuality clamps, snaps and evens the
 * values. The choice lists are built once on first use and only feed the dialog. Loading accepts
 * any in-range value, not only listed ones.
 */
#include "lomund/ui/quality_settings.h"

#include <QSettings>

#include "lomund/log.h"

namespace lomund::ui {
namespace {

std::uint32_t InRange(std::uint32_t value, std::uint32_t lo, std::uint32_t hi, std::uint32_t fallback,
                      const char* label) {
  if (lo <= value && value <= hi) return value;
  LOMUND_LOG_WARN("{} of {} is outside {}-{}, using {}", label, value, lo, hi, fallback);
  return fallback;
}

std::uint32_t ReadUnsigned(const QSettings& store, const char* key, std::uint32_t fallback) {
  // toUInt gives 0 for a stored value that is not a number. SanitiseQuality then replaces it with
  // the range fallback, or, for audio, with the nearest choice, 96.
  return store.value(key, fallback).toUInt();
}

}  // namespace

QualitySettings LoadQuality() {
  const QSettings store;
  const QualitySettings defaults;
  QualitySettings settings;
  settings.width = ReadUnsigned(store, "quality/width", defaults.width);
  settings.height = ReadUnsigned(store, "quality/height", defaults.height);
  settings.fps = ReadUnsigned(store, "quality/fps", defaults.fps);
  settings.videoKbps = ReadUnsigned(store, "quality/videoKbps", defaults.videoKbps);
  settings.audioKbps = ReadUnsigned(store, "quality/audioKbps", defaults.audioKbps);
  // mono passes through unchecked; only the numbers are sanitised.
  settings.mono = store.value("quality/mono", defaults.mono).toBool();
  return SanitiseQuality(settings);
}

void SaveQuality(const QualitySettings& settings) {
  QSettings store;
  store.setValue("quality/width", settings.width);
  store.setValue("quality/height", settings.height);
  store.setValue("quality/fps", settings.fps);
  store.setValue("quality/videoKbps", settings.videoKbps);
  store.setValue("quality/audioKbps", settings.audioKbps);
  store.setValue("quality/mono", settings.mono);
}

QualitySettings SanitiseQuality(QualitySettings settings) {
  settings.width = InRange(settings.width, 160, 3840, 1280, "width");
  settings.height = InRange(settings.height, 120, 2160, 720, "height");
  settings.fps = InRange(settings.fps, 10, 60, 30, "fps");
  settings.videoKbps = InRange(settings.videoKbps, 200, 25000, 6000, "video bitrate");
  settings.audioKbps = NearestChoice(settings.audioKbps, AudioBitrateChoices());
  // Evening after the range check cannot leave the range, since every bound is even: 1281 becomes
  // 1280 and 121 becomes 120.
  settings.width &= ~1u;
  settings.height &= ~1u;
  return settings;
}

std::uint32_t NearestChoice(std::uint32_t value, const std::vector<std::uint32_t>& choices) {
  // Subtracting the smaller from the larger avoids unsigned wrap-around.
  const auto distance = [value](std::uint32_t choice) { return value > choice ? value - choice : choice - value; };
  std::uint32_t best = choices.front();
  for (const std::uint32_t choice : choices) {
    // The strict comparison keeps the earlier choice on a tie: 112 is 16 from both 96 and 128, so
    // it gives 96.
    if (distance(choice) < distance(best)) best = choice;
  }
  return best;
}

const std::vector<ResolutionChoice>& ResolutionChoices() {
  static const std::vector<ResolutionChoice> choices = {
      {854, 480, "854 x 480"},     {1280, 720, "1280 x 720"},   {1600, 900, "1600 x 900"},
      {1920, 1080, "1920 x 1080"}, {2560, 1440, "2560 x 1440"},
  };
  return choices;
}

const std::vector<std::uint32_t>& FrameRateChoices() {
  static const std::vector<std::uint32_t> choices = {24, 30, 60};
  return choices;
}

const std::vector<std::uint32_t>& VideoBitrateChoices() {
  static const std::vector<std::uint32_t> choices = {1500, 3000, 6000, 10000, 16000, 25000};
  return choices;
}

const std::vector<std::uint32_t>& AudioBitrateChoices() {
  static const std::vector<std::uint32_t> choices = {96, 128, 160, 192};
  return choices;
}

}  // namespace lomund::ui
