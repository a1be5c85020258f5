/*
 * Converts mono float audio into ADTS-framed AAC at 48 kHz, and on the capture path into 16 kHz
 * PCM as well, using libswresample and libavcodec. `CaptureCodec` feeds the same input to two
 * `Resampler`s; the 48 kHz result goes on to `AacEncoder`, which cuts it into 1024-sample frames,
 * puts a header before each packet and gathers packets into batches for the caller's sink. Between
 * calls, samples stay behind in the resampler filters, in `pending_` and inside the encoder. The
 * resamplers therefore have to be flushed before the encoder is finished, since a finished encoder
 * refuses input.
 */
#include "capture/capture_codec.hpp"

#include <cmath>
#include <limits>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace speech::capture {
namespace {

// At the largest packet size a full batch takes 128 * (8184 + 7) = 1,048,448 bytes, the amount
// `AacEncoder::create` reserves, so filling `batch_` does not reallocate it.
constexpr std::int64_t kMaxBatchPackets = 128;

frames::Failure converter_failed() { return frames::Failure::of(frames::CaptureFailure::ConverterFailed); }

}  // namespace

// The fixed bytes say MPEG-4, no checksum, AAC-LC, 48 kHz and one channel, so they must change
// together with the encoder's settings. The length field counts the header too and is 13 bits
// wide, split over three bytes: a 200-byte packet gives 207, stored as 0x40 | 0, then 25, then (7
// << 5) | 0x1F = 0xFF. The field's maximum, 8191, is where the packet limit of 8184 comes from.
std::array<std::uint8_t, kAdtsHeaderBytes> adts_header(std::size_t packet_bytes) {
  const std::size_t length = packet_bytes + kAdtsHeaderBytes;
  return {0xFF,
          0xF1,
          0x4C,
          static_cast<std::uint8_t>(0x40 | (length >> 11)),
          static_cast<std::uint8_t>((length >> 3) & 0xFF),
          static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

// ---- Resampler

frames::Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) return converter_failed();
  // A null `swr_` marks a converter that copies; it holds nothing back, so its flush yields no
  // samples.
  if (input_rate == output_rate) return std::unique_ptr<Resampler>(new Resampler(input_rate, output_rate, nullptr));
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(output_rate), &mono, AV_SAMPLE_FMT_FLT,
                          static_cast<int>(input_rate), 0, nullptr) < 0)
    return converter_failed();
  // The longest filter with interpolation between phases: the resampler's best quality.
  av_opt_set_int(swr, "filter_size", 64, 0);
  av_opt_set_int(swr, "phase_shift", 12, 0);
  av_opt_set_int(swr, "linear_interp", 1, 0);
  // The options above have to be set before this call, which builds the filter from them.
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return converter_failed();
  }
  return std::unique_ptr<Resampler>(new Resampler(input_rate, output_rate, swr));
}

Resampler::~Resampler() { swr_free(&swr_); }

frames::Result<std::vector<float>> Resampler::convert(std::span<const float> input) {
  // An empty span may have a null data pointer, which `convert_raw` passes on as the request to
  // drain the filter. Answering here keeps an empty input from ending the stream early.
  if (input.empty()) return std::vector<float>{};
  return convert_raw(input.data(), input.size());
}

frames::Result<std::vector<float>> Resampler::convert_raw(const float* input, std::size_t count) {
  if (!swr_) return std::vector<float>(input, input + count);
  // libswresample counts samples in `int`, so a larger count would be cut by the casts below.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) return converter_failed();
  // The converted input plus what the filter still holds, plus a margin.
  const int capacity = swr_get_out_samples(swr_, static_cast<int>(count));
  if (capacity < 0) return converter_failed();
  std::vector<float> out(static_cast<std::size_t>(capacity) + 64);
  auto* out_plane = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* in_plane = reinterpret_cast<const std::uint8_t*>(input);
  int produced =
      swr_convert(swr_, &out_plane, static_cast<int>(out.size()), input ? &in_plane : nullptr, static_cast<int>(count));
  if (produced < 0) return converter_failed();
  // `capacity` is an upper bound; the vector is cut to what was really produced, which may be
  // nothing while the filter fills.
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

// ---- AacEncoder

frames::Result<std::unique_ptr<AacEncoder>> AacEncoder::create() {
  // `self` owns each FFmpeg object as soon as it is allocated, so an early return below frees
  // whatever exists by then through the destructor.
  std::unique_ptr<AacEncoder> self(new AacEncoder());
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return converter_failed();
  self->context_ = avcodec_alloc_context3(codec);
  self->frame_ = av_frame_alloc();
  self->packet_ = av_packet_alloc();
  if (!self->context_ || !self->frame_ || !self->packet_) return converter_failed();
  AVCodecContext* c = self->context_;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(kStorageRate);
  c->bit_rate = kAacBitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, static_cast<int>(kStorageRate)};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (av_channel_layout_copy(&c->ch_layout, &mono) < 0) return converter_failed();
  if (avcodec_open2(c, codec, nullptr) < 0) return converter_failed();
  // Sample counts elsewhere are worked out as packets * 1024, and `frame_` is sized for 1024
  // samples, so an encoder with another frame size cannot be used.
  if (c->frame_size != kAacFrameSamples) return converter_failed();
  self->frame_->format = AV_SAMPLE_FMT_FLTP;
  self->frame_->sample_rate = c->sample_rate;
  self->frame_->nb_samples = static_cast<int>(kAacFrameSamples);
  if (av_channel_layout_copy(&self->frame_->ch_layout, &mono) < 0) return converter_failed();
  // One buffer for every frame: the encoder takes each frame in before `send_frame` returns.
  if (av_frame_get_buffer(self->frame_, 0) < 0) return converter_failed();
  self->pending_.reserve(kAacFrameSamples);
  self->batch_.reserve((kMaxAacPacketBytes + kAdtsHeaderBytes) * kMaxBatchPackets);
  return self;
}

AacEncoder::~AacEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::uint32_t AacEncoder::delay_frames() const { return static_cast<std::uint32_t>(context_->initial_padding); }
std::uint32_t AacEncoder::trailing_frames() const { return static_cast<std::uint32_t>(context_->trailing_padding); }

// Counts the samples as encoded when they are accepted, including those that only reach
// `pending_`. When both the encoding and the flush fail, the encoding's failure is the one
// returned.
frames::Status AacEncoder::encode(std::span<const float> samples, const AacSink& sink) {
  if (finished_) return converter_failed();
  encoded_pcm_frames_ += samples.size();
  frames::Status sent = send_samples(samples, sink);
  // What came out before a failure still goes to the sink, as it would have packet by packet.
  frames::Status flushed = flush(sink);
  return sent ? flushed : sent;
}

// Whole frames go to the encoder straight from the caller's memory while nothing is pending; the
// rest is gathered in `pending_`. With nothing pending, 2500 samples send two frames and leave
// 452; the next 1000 samples first give up 572 to complete a frame, and 428 stay behind.
frames::Status AacEncoder::send_samples(std::span<const float> samples, const AacSink& sink) {
  while (!samples.empty()) {
    if (pending_.empty() && samples.size() >= static_cast<std::size_t>(kAacFrameSamples)) {
      TRY(send_frame(samples.data(), kAacFrameSamples, sink));
      samples = samples.subspan(kAacFrameSamples);
      continue;
    }
    const std::size_t take = std::min(samples.size(), static_cast<std::size_t>(kAacFrameSamples) - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<long>(take));
    samples = samples.subspan(take);
    if (pending_.size() == static_cast<std::size_t>(kAacFrameSamples)) {
      TRY(send_frame(pending_.data(), kAacFrameSamples, sink));
      pending_.clear();
    }
  }
  return frames::ok();
}

frames::Status AacEncoder::finish(const AacSink& sink) {
  if (finished_) return frames::ok();
  frames::Status drained = [&]() -> frames::Status {
    if (!pending_.empty()) {
      // The last frame may be short. It is sent with its real count, and nothing may follow it but
      // the drain.
      TRY(send_frame(pending_.data(), static_cast<int>(pending_.size()), sink));
      pending_.clear();
    }
    // Set once the pending samples have been taken, so a failure to send them leaves `finish` open
    // to another call. The null frame below switches the encoder to draining, after which it takes
    // no more frames.
    finished_ = true;
    if (avcodec_send_frame(context_, nullptr) < 0) return converter_failed();
    return collect(sink);
  }();
  frames::Status flushed = flush(sink);
  return drained ? flushed : drained;
}

frames::Status AacEncoder::send_frame(const float* samples, int count, const AacSink& sink) {
  if (count < 1 || count > kAacFrameSamples) return converter_failed();
  // Copies only when the encoder still holds a reference to the buffer.
  frame_->nb_samples = static_cast<int>(kAacFrameSamples);
  if (av_frame_make_writable(frame_) < 0) return converter_failed();
  // The real count is set only now because a copy made by `av_frame_make_writable` is sized by
  // `nb_samples`; with a short count there, the new buffer could be too small for a full frame.
  frame_->nb_samples = count;
  std::copy(samples, samples + count, reinterpret_cast<float*>(frame_->data[0]));
  if (avcodec_send_frame(context_, frame_) < 0) return converter_failed();
  return collect(sink);
}

frames::Status AacEncoder::collect(const AacSink& sink) {
  for (;;) {
    int got = avcodec_receive_packet(context_, packet_);
    // EAGAIN means the encoder wants more input, EOF that it has been drained; both end the loop
    // normally. One frame in need not give one packet out, because the encoder holds audio back.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return frames::ok();
    if (got < 0) return converter_failed();
    const auto size = static_cast<std::size_t>(packet_->size);
    // A larger packet would overflow the header's 13-bit length, and the reader would lose the
    // next frame's start.
    if (size == 0 || size > kMaxAacPacketBytes) {
      av_packet_unref(packet_);
      return converter_failed();
    }
    auto header = adts_header(size);
    batch_.insert(batch_.end(), header.begin(), header.end());
    batch_.insert(batch_.end(), packet_->data, packet_->data + size);
    av_packet_unref(packet_);
    if (++batch_packets_ == kMaxBatchPackets) TRY(flush(sink));
  }
}

frames::Status AacEncoder::flush(const AacSink& sink) {
  if (batch_packets_ == 0) return frames::ok();
  // The count is reset before the sink runs and the bytes are dropped after it, even when it
  // fails, so a batch is handed on at most once. The sink's span points into `batch_` and is valid
  // only during the call.
  const std::int64_t packets = std::exchange(batch_packets_, 0);
  frames::Status sent = sink(batch_, packets);
  batch_.clear();
  return sent;
}

// ---- CaptureCodec

frames::Result<std::unique_ptr<CaptureCodec>> CaptureCodec::create(std::uint32_t input_rate) {
  std::unique_ptr<CaptureCodec> self(new CaptureCodec());
  self->to48k_ = TRY(Resampler::create(input_rate, kStorageRate));
  self->to16k_ = TRY(Resampler::create(input_rate, kPcmRate));
  self->encoder_ = TRY(AacEncoder::create());
  return self;
}

std::uint32_t CaptureCodec::resampler_padding_frames() const {
  if (to48k_->input_rate() == kStorageRate) return 0;
  const double frames = std::ceil(static_cast<double>(to48k_->leading_frames() + to48k_->trailing_frames()) *
                                  kStorageRate / to48k_->input_rate());
  // Clamped before the cast, since converting a double that does not fit the integer type is
  // undefined. The division above is sound because `Resampler::create` refuses a rate of 0.
  return frames > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(frames);
}

// The AAC side runs first; if it fails, the 16 kHz converter has not seen these samples.
frames::Result<std::vector<float>> CaptureCodec::append(std::span<const float> samples, const AacSink& sink) {
  TRY(append_storage_pcm(samples, sink));
  return to16k_->convert(samples);
}

frames::Status CaptureCodec::append_storage_pcm(std::span<const float> samples, const AacSink& sink) {
  // At 48 kHz the samples go to the encoder directly, which spares the copy a rate-equal converter
  // would make.
  if (to48k_->input_rate() == kStorageRate) return encoder_->encode(samples, sink);
  auto converted = TRY(to48k_->convert(samples));
  return encoder_->encode(converted, sink);
}

// Call this before `finish_encoder`: the 48 kHz tail still has to enter the encoder.
frames::Result<std::vector<float>> CaptureCodec::finish_resamplers(const AacSink& sink) {
  auto tail48 = TRY(to48k_->flush());
  TRY(encoder_->encode(tail48, sink));
  return to16k_->flush();
}

// The 16 kHz converter is left alone, as `append_storage_pcm` never feeds it.
frames::Status CaptureCodec::finish_storage_pcm(const AacSink& sink) {
  if (to48k_->input_rate() != kStorageRate) {
    auto tail48 = TRY(to48k_->flush());
    TRY(encoder_->encode(tail48, sink));
  }
  return encoder_->finish(sink);
}

// Both new converters are made before the old ones are flushed, so a rate that cannot be converted
// leaves the old filters with their contents. The encoder and its pending samples carry over,
// which keeps the AAC stream continuous across the change. At an unchanged rate nothing is flushed
// and the filters run on.
frames::Status CaptureCodec::replace_input(std::uint32_t input_rate, const AacSink& sink,
                                           const std::function<frames::Status(std::span<const float>)>& pcm) {
  if (input_rate == to48k_->input_rate()) return frames::ok();
  auto new48 = TRY(Resampler::create(input_rate, kStorageRate));
  auto new16 = TRY(Resampler::create(input_rate, kPcmRate));
  auto tail48 = TRY(to48k_->flush());
  TRY(encoder_->encode(tail48, sink));
  auto tail16 = TRY(to16k_->flush());
  if (!tail16.empty()) TRY(pcm(tail16));
  to48k_ = std::move(new48);
  to16k_ = std::move(new16);
  return frames::ok();
}

}  // namespace speech::capture
