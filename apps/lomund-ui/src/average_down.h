#pragma once
// Shrinking a large picture to a thumbnail by averaging samples of it.

#include <QImage>
#include <QSize>

namespace lomund::ui {

// At most this many samples along each axis of a thumbnail pixel's patch.
inline constexpr int kMaxSamplesPerAxis = 4;

// Each thumbnail pixel is the mean of a grid of `samples` x `samples` samples
// over its patch of the picture, each sample a square of four neighbouring
// pixels, so one-pixel detail (dithering, hairlines) turns to its mean colour
// rather than to one of its two. Smooth, yet it reads 16 to 64 pixels per
// thumbnail pixel instead of the whole picture (8 million for a 4K screen),
// on the calling thread alone. `image` is Format_RGB32 and at least `samples`
// (2 to kMaxSamplesPerAxis) times `size` along each axis.
QImage AverageDown(const QImage& image, QSize size, int samples);

}  // namespace lomund::ui
