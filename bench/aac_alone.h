#pragma once
// libavcodec's built-in AAC encoder in this process with the share's sound
// settings (AAC-LC, 48 kHz stereo, 128 kbit/s) and no wrapper at all, fed a
// tone: what encoding the sound itself costs, beside libx264 alone.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <numbers>

namespace lomund::bench {

class AacAlone {
 public:
  AacAlone() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    context_ = avcodec_alloc_context3(codec);
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = kRate;
    av_channel_layout_default(&context_->ch_layout, 2);
    context_->bit_rate = 128'000;
    context_->profile = FF_PROFILE_AAC_LOW;
    context_->time_base = {1, kRate};
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~AacAlone() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  AacAlone(const AacAlone&) = delete;
  AacAlone& operator=(const AacAlone&) = delete;

  // Encodes the tone up to `samples` samples from the start, in whole blocks,
  // and drops what comes out.
  void EncodeUpTo(long long samples) {
    while (encoded_ + context_->frame_size <= samples) {
      frame_->format = AV_SAMPLE_FMT_FLTP;
      frame_->sample_rate = kRate;
      frame_->nb_samples = context_->frame_size;
      av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
      av_frame_get_buffer(frame_, 0);
      for (int i = 0; i < frame_->nb_samples; ++i) {
        const double t = static_cast<double>(encoded_ + i) / kRate;
        const auto value = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
        reinterpret_cast<float*>(frame_->extended_data[0])[i] = value;
        reinterpret_cast<float*>(frame_->extended_data[1])[i] = value;
      }
      frame_->pts = encoded_;
      avcodec_send_frame(context_, frame_);
      av_frame_unref(frame_);
      while (avcodec_receive_packet(context_, packet_) == 0) av_packet_unref(packet_);
      encoded_ += context_->frame_size;
    }
  }

  static constexpr int kRate = 48000;

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  long long encoded_ = 0;
};

}  // namespace lomund::bench
