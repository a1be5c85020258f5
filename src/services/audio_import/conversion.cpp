/*
 * Turns a source file into AAC packets, second-by-second peaks and, on request, a 16 kHz copy in
 * one pass. Each decoded mono block goes through one pipeline to the encoder's rate, where samples
 * are counted, measured and pushed to the encoder, and through a second one into Retention. After
 * decoding, the pipelines are finished first and the encoder last, because their remaining samples
 * still have to be encoded and counted. The encoded frame count is then checked against that
 * total.
 */
#include "services/audio_import/conversion.hpp"

#include <algorithm>
#include <cmath>

#include "core/audio/av_input.hpp"
#include "core/audio/converter.hpp"
#include "core/audio/wav_view.hpp"

namespace talvorin::services::audio_import {
namespace {

constexpr std::uint64_t kMaxAnalysisSamples = 144'000'000;  // 9,000 s at 16 kHz

using Emit = core::audio::ChunkSink;

WorkspaceError unreadable() { return WorkspaceError::audio_unreadable(); }

// The 16 kHz copy: kept while within the budget of the declared length, dropped (wiped) once
// the audio runs longer, refused beyond 2.5 hours.
class Retention {
 public:
  Retention(std::uint64_t budget, RetainedChunks& kept) : budget_(budget), kept_(kept) {}
  Status take(std::span<const float> samples) {
    // Counting goes on after the copy is dropped, so the length limit still holds for audio that
    // is no longer retained.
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
        // Full capacity up front: growing by reallocation would leave samples in freed memory that
        // wipe() never reaches.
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
    // Moving into the vector frees the old samples, so they are zeroed first.
    wipe();
    chunks = std::move(other.chunks);
  }
  return *this;
}

void RetainedChunks::wipe() {
  for (auto& chunk : chunks) {
    // The compiler may not drop writes through a volatile pointer, as it could plain ones to
    // memory about to be freed.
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
  // The encoder must already be set to the target rate; the range check also keeps the divisions
  // by target below from meeting zero.
  if (encoder.input_rate() != target || target < 8'000 || target > 192'000) return std::unexpected(unreadable());
  progress(0);
  const std::uint64_t limit = static_cast<std::uint64_t>(target) * core::audio::probe::kMaxSeconds;
  // At least 1, because a declared duration of 0 would make the percentage divide by zero.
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
      // At 48 kHz with total at 47,990, index 10 of the slice opens second 1. Samples are counted
      // without gaps, so one push_back is enough to reach the next second.
      const std::size_t second = static_cast<std::size_t>((total + i) / target);
      if (second >= per_second.size()) per_second.push_back(0.0f);
      per_second[second] = std::max(per_second[second], std::min(std::fabs(slice[i]), 1.0f));
    }
    total += slice.size();
    TRY_VOID(encoder.push(slice, sink));
    // For 60 declared seconds at 48 kHz expected is 2,880,000, so 1,440,000 samples give 49. The
    // cap keeps audio longer than declared at 99.
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(total * 99 / expected, 99));
    if (percent != reported) {
      reported = percent;
      progress(percent);
    }
    return {};
  };

  // The declared length plus ten seconds: 60 s gives 960,000 + 160,000 = 1,120,000 samples.
  const std::uint64_t budget =
      static_cast<std::uint64_t>(std::min(probed.duration_seconds, core::audio::probe::kMaxSeconds)) * kAnalysisRate +
      160'000;
  Retention retention(budget, out.retained);
  const Emit retained_sink = [&](std::span<const float> slice) { return retention.take(slice); };

  // The 48 kHz road takes the FFT converter where its blocks fit; the encoder's own rate takes
  // the audio unconverted. The copy for transcription always goes through the sinc converter.
  const core::audio::ResampleMode mode =
      options.native_rate ? core::audio::ResampleMode::native(target) : core::audio::ResampleMode::prefer_fft();
  std::optional<core::audio::Pipeline> to_target;
  std::optional<core::audio::Pipeline> to_analysis;
  const core::audio::UntilCheck until = [&]() -> Status {
    if (options.cancel.stop_requested()) return std::unexpected(ondevice::encoders::import_cancelled());
    return {};
  };
  auto input = TRY(core::audio::av::AvInput::open(file.fd(), probed.identity.size,
                                                  core::audio::probe::accepted_extension(probed.path)));
  TRY(input.decode_mono(until, [&](std::uint32_t rate, std::span<const float> mono) -> Status {
    // Built at the first block, because the source rate arrives with it; a file that yields no
    // block is refused as unreadable below.
    if (!to_target) {
      to_target = TRY(core::audio::Pipeline::with_resampling(rate, target, mode));
      if (options.retain_pcm) {
        to_analysis =
            TRY(core::audio::Pipeline::with_resampling(rate, kAnalysisRate, core::audio::ResampleMode::sinc()));
      }
    }
    TRY_VOID(to_target->push_mono_until(mono, target_sink, until));
    if (to_analysis) TRY_VOID(to_analysis->push_mono_until(mono, retained_sink, until));
    return {};
  }));
  if (!to_target) return std::unexpected(unreadable());
  TRY(to_target->finish_until(target_sink, until));
  if (to_analysis) TRY(to_analysis->finish_until(retained_sink, until));

  TRY_VOID(checkpoint());
  const std::uint64_t encoded = TRY(encoder.finish(sink));
  TRY(ondevice::encoders::validate_encoded_frames(total, target, encoded));
  out.peaks = core::audio::playback::waveform_peaks(per_second);
  out.encoded_frames = encoded;
  return out;
}

}  // namespace talvorin::services::audio_import
