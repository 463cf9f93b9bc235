#pragma once
// Shrinking a large picture to a thumbnail by averaging samples of it.

#include <QImage>
#include <QSize>

namespace lomund::ui {

// Each thumbnail pixel is the mean of 2 x 2 samples spread over its patch of
// the picture, each sample a square of four neighbouring pixels, so one-pixel
// detail (dithering, hairlines) turns to its mean colour rather than to one of
// its two. Smooth, yet it reads 16 pixels per thumbnail pixel whatever the
// picture's size (8 million pixels for a 4K screen), on the calling thread
// alone. `image` is Format_RGB32 and at least twice `size` along each axis.
QImage AverageDown(const QImage& image, QSize size);

}  // namespace lomund::ui
