#include "services/audio_import/conversion.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/audio/av_input.hpp"
#include "core/audio/converter.hpp"
#include "core/audio/wav_view.hpp"

namespace talvorin::services::audio_import {
namespace {

constexpr std::size_t kSliceSamples = 65'536;
constexpr std::uint64_t kMaxAnalysisSamples = 144'000'000;  // 9,000 s at 16 kHz

using Emit = std::function<Status(std::span<const float>)>;

WorkspaceError unreadable() { return WorkspaceError::audio_unreadable(); }

// Mono float samples from one rate to another (a pass-through when they are equal), exactly as
// many as the input implies: output goes out in whole slices of 65,536 samples, never beyond
// that length, and the shorter rest once at `finish`.
class MonoResampler {
 public:
  static Result<MonoResampler> create(std::uint32_t in, std::uint32_t out) {
    MonoResampler r;
    r.in_ = in;
    r.out_ = out;
    r.staged_.reserve(2 * kSliceSamples);
    if (in == out) return r;
    SwrContext* ctx = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&ctx, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(out), &mono, AV_SAMPLE_FMT_FLT,
                            static_cast<int>(in), 0, nullptr) < 0 ||
        !core::audio::configure_converter(ctx) || swr_init(ctx) < 0) {
      swr_free(&ctx);
      return std::unexpected(WorkspaceError::internal("The recording could not be resampled."));
    }
    r.ctx_.reset(ctx);
    return r;
  }

  Status push(std::span<const float> samples, const Emit& emit) {
    if (samples.size() > std::numeric_limits<std::uint64_t>::max() - input_frames_)
      return std::unexpected(WorkspaceError::audio_too_long());
    input_frames_ += samples.size();
    if (!ctx_) return stage(samples, emit);
    const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
    return convert(&in, static_cast<int>(samples.size()), emit);
  }
  // Flushes the converter and hands on the rest up to the exact length; a flush that ends more
  // than the converter's rounding short of it did not decode.
  Status finish(const Emit& emit) {
    if (ctx_) TRY_VOID(convert(nullptr, 0, emit));
    const std::uint64_t need = expected() - std::min(emitted_, expected());
    if (staged_.size() < need) {
      if (need - staged_.size() > core::audio::kConverterSlackFrames) return std::unexpected(unreadable());
      staged_.resize(static_cast<std::size_t>(need), 0.0f);
    }
    staged_.resize(static_cast<std::size_t>(need));
    TRY_VOID(emit_slices(emit));
    if (staged_.empty()) return {};
    TRY_VOID(emit(staged_));
    emitted_ += staged_.size();
    staged_.clear();
    return {};
  }

 private:
  struct Free {
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
  };

  std::uint64_t expected() const { return core::audio::exact_output_frames(input_frames_, in_, out_); }

  Status convert(const std::uint8_t** in, int count, const Emit& emit) {
    const std::int64_t room = swr_get_out_samples(ctx_.get(), count);
    if (room < 0) return std::unexpected(unreadable());
    buffer_.resize(static_cast<std::size_t>(room) + 16);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const int got = swr_convert(ctx_.get(), &out, static_cast<int>(buffer_.size()), in, count);
    if (got < 0) return std::unexpected(unreadable());
    return stage(std::span<const float>(buffer_.data(), static_cast<std::size_t>(got)), emit);
  }
  Status stage(std::span<const float> samples, const Emit& emit) {
    staged_.insert(staged_.end(), samples.begin(), samples.end());
    return emit_slices(emit);
  }
  // Whole slices within the length the input so far implies; the rest waits.
  Status emit_slices(const Emit& emit) {
    const std::uint64_t allowed = expected() - std::min(emitted_, expected());
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, staged_.size()));
    take -= take % kSliceSamples;
    for (std::size_t at = 0; at < take; at += kSliceSamples) {
      TRY_VOID(emit(std::span<const float>(staged_.data() + at, kSliceSamples)));
      emitted_ += kSliceSamples;
    }
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(take));
    return {};
  }

  std::unique_ptr<SwrContext, Free> ctx_;
  std::vector<float> buffer_;
  std::vector<float> staged_;
  std::uint32_t in_ = 0;
  std::uint32_t out_ = 0;
  std::uint64_t input_frames_ = 0;
  std::uint64_t emitted_ = 0;
};

// The 16 kHz copy: kept while within the budget of the declared length, dropped (wiped) once
// the audio runs longer, refused beyond 2.5 hours.
class Retention {
 public:
  Retention(std::uint64_t budget, RetainedChunks& kept) : budget_(budget), kept_(kept) {}
  Status take(std::span<const float> samples) {
    count_ += samples.size();
    if (count_ > kMaxAnalysisSamples) return std::unexpected(WorkspaceError::audio_too_long());
    if (count_ > budget_) {
      kept_.wipe();
      kept_.chunks.clear();
      retaining_ = false;
    }
    if (!retaining_) return {};
    for (float v : samples) {
      if (kept_.chunks.empty() || kept_.chunks.back().size() == kRetainedChunk) {
        kept_.chunks.emplace_back();
        kept_.chunks.back().reserve(kRetainedChunk);
      }
      kept_.chunks.back().push_back(core::audio::playback::pcm16(std::clamp(v, -1.0f, 1.0f)));
    }
    return {};
  }

 private:
  std::uint64_t budget_;
  RetainedChunks& kept_;
  std::uint64_t count_ = 0;
  bool retaining_ = true;
};

}  // namespace

RetainedChunks& RetainedChunks::operator=(RetainedChunks&& other) noexcept {
  if (this != &other) {
    wipe();
    chunks = std::move(other.chunks);
  }
  return *this;
}

void RetainedChunks::wipe() {
  for (auto& chunk : chunks) {
    volatile std::int16_t* p = chunk.data();
    for (std::size_t i = 0; i < chunk.size(); ++i) p[i] = 0;
  }
}

Result<ConvertedAudio> convert_stream(const core::audio::probe::ProbedAudio& probed,
                                      const core::audio::probe::SourceFile& file,
                                      ondevice::encoders::AudioEncoder& encoder, const Progress& progress,
                                      const ConvertOptions& options, const Checkpoint& checkpoint,
                                      const ondevice::encoders::AacSink& sink) {
  const std::uint32_t target = options.native_rate.value_or(kStoredRate);
  if (encoder.input_rate() != target || target < 8'000 || target > 192'000) return std::unexpected(unreadable());
  progress(0);
  const std::uint64_t limit = static_cast<std::uint64_t>(target) * core::audio::probe::kMaxSeconds;
  const std::uint64_t expected =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(probed.duration_seconds) * target, 1);

  ConvertedAudio out;
  std::vector<float> per_second;
  std::uint64_t total = 0;
  std::uint8_t reported = 0;
  const Emit target_sink = [&](std::span<const float> slice) -> Status {
    if (total + slice.size() > limit) return std::unexpected(WorkspaceError::audio_too_long());
    TRY_VOID(checkpoint());
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const std::size_t second = static_cast<std::size_t>((total + i) / target);
      if (second >= per_second.size()) per_second.push_back(0.0f);
      per_second[second] = std::max(per_second[second], std::min(std::fabs(slice[i]), 1.0f));
    }
    total += slice.size();
    TRY_VOID(encoder.push(slice, sink));
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(total * 99 / expected, 99));
    if (percent != reported) {
      reported = percent;
      progress(percent);
    }
    return {};
  };

  const std::uint64_t budget =
      static_cast<std::uint64_t>(std::min(probed.duration_seconds, core::audio::probe::kMaxSeconds)) * kAnalysisRate +
      160'000;
  Retention retention(budget, out.retained);
  const Emit retained_sink = [&](std::span<const float> slice) { return retention.take(slice); };

  std::optional<MonoResampler> to_target;
  std::optional<MonoResampler> to_analysis;
  const auto until = [&]() -> Status {
    if (options.cancel.stop_requested()) return std::unexpected(ondevice::encoders::import_cancelled());
    return {};
  };
  auto input = TRY(core::audio::av::AvInput::open(file.fd(), probed.identity.size,
                                                  core::audio::probe::accepted_extension(probed.path)));
  TRY(input.decode_mono(until, [&](std::uint32_t rate, std::span<const float> mono) -> Status {
    if (!to_target) {
      if (options.native_rate && rate != target) return std::unexpected(unreadable());
      to_target = TRY(MonoResampler::create(rate, target));
      if (options.retain_pcm) to_analysis = TRY(MonoResampler::create(rate, kAnalysisRate));
    }
    TRY_VOID(to_target->push(mono, target_sink));
    if (to_analysis) TRY_VOID(to_analysis->push(mono, retained_sink));
    return {};
  }));
  TRY_VOID(until());
  TRY_VOID(to_target->finish(target_sink));
  if (to_analysis) TRY_VOID(to_analysis->finish(retained_sink));

  TRY_VOID(checkpoint());
  const std::uint64_t encoded = TRY(encoder.finish(sink));
  TRY(ondevice::encoders::validate_encoded_frames(total, target, encoded));
  out.peaks = core::audio::playback::waveform_peaks(per_second);
  out.encoded_frames = encoded;
  return out;
}

}  // namespace talvorin::services::audio_import
