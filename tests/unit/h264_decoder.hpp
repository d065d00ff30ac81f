// libavcodec's H.264 decoder, an implementation independent of ours, for tests that check
// what the phone would see: Annex B access units in, pictures read back as RGB.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct Rgb {
  int r, g, b;
};

struct Decoder {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Decoder() { avcodec_open2(ctx, codec, nullptr); }
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  // True when the access unit gave a picture.
  bool decode(const std::vector<std::uint8_t>& au) {
    std::vector<std::uint8_t> padded(au);
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = padded.data();
    pkt->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx, pkt) < 0) return false;
    return avcodec_receive_frame(ctx, frame) == 0;
  }
  Rgb at(int x, int y) const {
    const double Y = frame->data[0][y * frame->linesize[0] + x] - 16.0;
    const double U = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
    const double V = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
    auto clamp = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.813 * V - 0.391 * U),
            clamp(1.164 * Y + 2.018 * U)};
  }
};
