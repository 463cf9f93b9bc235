/*
 * Builds the three SPA parameter objects the capture stream hands PipeWire, each written into the
 * caller's builder and returned as a pointer into that builder's memory. Each function pushes an
 * object frame, adds properties to it, then pops the frame to get the finished pod. The builder
 * must have room for the object, and the pointer stays valid only as long as the builder's memory
 * does. The format object is what gets negotiated; the buffer and metadata objects say what is
 * wanted once a format is agreed.
 */
#include "stream_params.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>

namespace lomund::platform::portal {

// Sizes range from 1x1 to 16384x16384 with 1920x1080 preferred, and frame rates range from 0/1 to
// 1000/1.
const spa_pod* VideoFormats(spa_pod_builder& builder) {
  spa_rectangle size_default{1920, 1080};
  spa_rectangle size_min{1, 1};
  spa_rectangle size_max{16384, 16384};
  spa_fraction rate_default{0, 1};
  spa_fraction rate_min{0, 1};
  spa_fraction rate_max{1000, 1};
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  // In an SPA enum choice the first value is the default and the rest are the alternatives, which
  // is why BGRx appears twice.
  spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                      0);
  spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size,
                      SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max), 0);
  spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

const spa_pod* MappableBuffers(spa_pod_builder& builder) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

const spa_pod* HeaderMeta(spa_pod_builder& builder) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_add(&builder, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), 0);
  spa_pod_builder_add(&builder, SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

}  // namespace lomund::platform::portal
