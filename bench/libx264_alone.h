#pragma once
// libx264 through libavcodec in this process with the share encoder's
// settings and no wrapper at all: what the encoder itself costs, the floor
// the benchmarks hold ours against. Pictures are NV12 of the opened size.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lomund::bench {

class Libx264Alone {
 public:
  // `threads` 0 lets libx264 choose.
  Libx264Alone(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, int threads)
      : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    context_ = avcodec_alloc_context3(codec);
    context_->width = static_cast<int>(width);
    context_->height = static_cast<int>(height);
    context_->time_base = {1, 10'000'000};
    context_->framerate = {30, 1};
    context_->pix_fmt = AV_PIX_FMT_NV12;
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context_->bit_rate = context_->rc_max_rate = bitrate;
    context_->rc_buffer_size = static_cast<int>(bitrate);
    context_->gop_size = 60;
    context_->max_b_frames = 0;
    context_->profile = FF_PROFILE_H264_MAIN;
    context_->thread_count = threads;
    av_opt_set(context_->priv_data, "preset", "veryfast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "x264-params", "scenecut=0", 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Libx264Alone() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  Libx264Alone(const Libx264Alone&) = delete;
  Libx264Alone& operator=(const Libx264Alone&) = delete;

  // Encodes one picture (pitch = width) and drops what comes out.
  void Encode(const std::uint8_t* nv12, std::size_t size, std::int64_t pts_100ns) {
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = context_->width;
    frame_->height = context_->height;
    frame_->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(nv12), size, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    frame_->data[0] = frame_->buf[0]->data;
    frame_->data[1] = frame_->data[0] + std::size_t{width_} * height_;
    frame_->linesize[0] = frame_->linesize[1] = static_cast<int>(width_);
    frame_->pts = pts_100ns;
    avcodec_send_frame(context_, frame_);
    av_frame_unref(frame_);
    while (avcodec_receive_packet(context_, packet_) == 0) av_packet_unref(packet_);
  }

 private:
  std::uint32_t width_, height_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace lomund::bench
