/*
 * Cuts a window of 16 kHz speech out of a stored 48 kHz recording and has the engine turn such
 * windows into voice vectors. `read_window` decodes just the stretch it needs, resamples it and
 * trims it to the exact span. `embed` takes a lease on the engine, sends all windows in one
 * request and starts over whenever the lease is preempted. Both block their caller and look at the
 * stop token between steps.
 */
#include "services/voice_identity/voice_embedder.hpp"

#include "core/base/try.hpp"
#include "core/audio/converter.hpp"
#include "core/audio/native_pcm.hpp"
#include "core/audio/seek_index.hpp"
#include "core/audio/wav_view.hpp"
#include "ondevice/engine/requests/voice_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "vault/recording/media.hpp"

namespace talvorin::services::voice_identity {
namespace {

constexpr ondevice::engine::Priority kRecognitionClass = 7;
constexpr ondevice::engine::Priority kLearningClass = 2;

WorkspaceError incomplete() {
  return WorkspaceError::model_unavailable("The voice check returned an incomplete result.");
}

constexpr std::uint32_t kStoredRate = 48'000;
// 66 frames at 48 kHz are 22 samples at 16 kHz. Being a multiple of 3, the margin keeps the first
// decoded frame on a 16 kHz sample.
constexpr std::uint64_t kWindowMargin = 66;

}  // namespace

WorkspaceError check_stopped() { return WorkspaceError::cancelled("Voice check stopped."); }

Result<std::vector<dv::VoiceVector>> NativeVoiceEmbedder::embed(const std::vector<WindowAudio>& windows, EmbedUse use,
                                                                std::stop_token cancel, const EmbedProgress& progress) {
  const bool learning = use == EmbedUse::Learning;
  const ondevice::engine::EngineWork work{std::nullopt, ondevice::engine::EngineClock::now(),
                                          learning ? kLearningClass : kRecognitionClass,
                                          learning ? ondevice::engine::EngineWorkKind::VoiceEnrollment
                                                   : ondevice::engine::EngineWorkKind::VoiceRecognition};
  std::vector<std::vector<float>> spans;
  // Declared before the copies are made, so they are wiped on every way out, errors and exceptions
  // included.
  struct WipeSpans {
    std::vector<std::vector<float>>& spans;
    ~WipeSpans() {
      for (auto& span : spans) dv::wipe(span);
    }
  } wipe{spans};
  for (const auto& window : windows) spans.push_back(window.samples.values());
  const auto paths = ondevice::models::voice_paths(models_->state().models_folder());
  while (true) {
    if (cancel.stop_requested()) return std::unexpected(check_stopped());
    auto lease = TRY(models_->acquire_work(work, cancel, [&](std::size_t place) {
      if (progress.queued) progress.queued(place);
    }));
    if (progress.running) progress.running();
    // A stop source cannot be reset, so each pass has its own; it joins the caller's cancel and
    // the lease's preemption into the one token the engine call takes.
    std::stop_source stop;
    struct Stop {
      std::stop_source* target;
      void operator()() noexcept { target->request_stop(); }
    };
    auto outcome = [&] {
      // A callback made after its token was stopped runs at once, so a stop that came while
      // waiting for the lease still reaches the engine call. Both callbacks are gone before the
      // lease is released.
      std::stop_callback<Stop> on_cancel(cancel, Stop{&stop});
      std::stop_callback<Stop> on_preempt(lease.token(), Stop{&stop});
      return ondevice::engine::embed_voice(models_->sidecar(), spans, paths, stop.get_token());
    }();
    const bool preempted = lease.is_preempted();
    lease.release();
    // Cancel is looked at first, then preemption, and the outcome last: a pass broken off by
    // either may hold an error that only reflects the stop.
    if (cancel.stop_requested()) return std::unexpected(check_stopped());
    if (preempted) {
      if (progress.waiting) progress.waiting();
      continue;
    }
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->vectors.size() != windows.size()) {
      for (auto& vector : outcome->vectors) dv::wipe(vector);
      return std::unexpected(incomplete());
    }
    auto vectors = dv::checked_embedding_batch(fingerprint_, outcome->model_fingerprint, windows.size(),
                                               std::move(outcome->vectors));
    if (!vectors) {
      return std::unexpected(WorkspaceError::model_unavailable(
          "The voice check could not finish. Review the speakers before continuing."));
    }
    return std::move(*vectors);
  }
}

// Only the window and a margin of 66 frames either side are decoded, from the seek block at
// least 8,192 frames before it: the margin covers the converter's 32 taps, so the window's
// samples are those the whole recording would give at 16 kHz.
Result<WindowAudio> read_window(const std::shared_ptr<vault::Vault>& vault, const std::string& media_id,
                                std::uint32_t total_samples, dv::VoiceSpan span, std::stop_token cancel) {
  if (span.end <= span.start || span.end > total_samples) return std::unexpected(incomplete());
  const auto object = TRY(vault::recording::media::get_media_object(*vault, media_id));
  if (object.sample_rate != kStoredRate) return std::unexpected(WorkspaceError::audio_unreadable());
  // For a span of 16,000 to 32,000 this gives frames 47,934 to 96,066; a span starting at 10 would
  // reach below zero and so begins at frame 0.
  const std::uint64_t first =
      3 * std::uint64_t{span.start} > kWindowMargin ? 3 * std::uint64_t{span.start} - kWindowMargin : 0;
  std::uint64_t last = 3 * std::uint64_t{span.end} + kWindowMargin;
  // A known length caps the end at a whole 16 kHz sample, 100 frames becoming 99. A length of 0
  // skips this cap and the frame count check below, leaving the size check at the end.
  if (object.pcm_frames != 0) last = std::min(last, object.pcm_frames / 3 * 3);
  if (last < first) return std::unexpected(WorkspaceError::audio_unreadable());
  const auto offsets = TRY(core::audio::index::validated_offsets(object.seek_index, object.byte_len));
  const auto origin = TRY(core::audio::playback::seek_origin_validated(offsets, first, object.encoder_delay_frames));
  auto reader = TRY(vault::recording::media::open_media_reader(vault, media_id));
  auto from_origin = TRY(vault::recording::media::OffsetMediaReader::create(std::move(reader), origin.byte_offset));
  auto pcm = TRY(core::audio::playback::NativePcm::open_at_canonical(
      std::make_unique<vault::recording::media::OffsetMediaReader>(std::move(from_origin)), object.encoder_delay_frames,
      origin.origin_frame));
  if (cancel.stop_requested()) return std::unexpected(check_stopped());
  const dv::WipedFloats frames(TRY(pcm.read_float_frames(first, last - first)));
  if (object.pcm_frames != 0 && frames.size() != last - first)
    return std::unexpected(WorkspaceError::audio_unreadable());
  const auto resampled = TRY(core::audio::resample_stored_window(frames.values()));
  // The margin samples to drop from the front: (48,000 - 47,934) / 3 = 22 for a span starting at
  // 16,000, and 10 for one starting at 10, where decoding began at frame 0.
  const std::size_t skip = static_cast<std::size_t>((3 * std::uint64_t{span.start} - first) / 3);
  const auto& values = resampled.values();
  if (values.size() < skip + span.length()) return std::unexpected(incomplete());
  return WindowAudio{
      span, dv::WipedFloats(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(skip),
                                               values.begin() + static_cast<std::ptrdiff_t>(skip + span.length())))};
}

}  // namespace talvorin::services::voice_identity
