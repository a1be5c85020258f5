#include "services/voice_identity/voice_embedder.hpp"

#include "core/base/try.hpp"
#include "core/audio/native_pcm.hpp"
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

// Stops decoding once the window is read; not an error of the recording.
WorkspaceError window_read() { return WorkspaceError::cancelled("window read"); }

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
    std::stop_source stop;
    struct Stop {
      std::stop_source* target;
      void operator()() noexcept { target->request_stop(); }
    };
    auto outcome = [&] {
      std::stop_callback<Stop> on_cancel(cancel, Stop{&stop});
      std::stop_callback<Stop> on_preempt(lease.token(), Stop{&stop});
      return ondevice::engine::embed_voice(models_->sidecar(), spans, paths, stop.get_token());
    }();
    const bool preempted = lease.is_preempted();
    lease.release();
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

Result<WindowAudio> read_window(const std::shared_ptr<vault::Vault>& vault, const std::string& media_id,
                                std::uint32_t total_samples, dv::VoiceSpan span, std::stop_token cancel) {
  if (span.end <= span.start || span.end > total_samples) return std::unexpected(incomplete());
  const auto object = TRY(vault::recording::media::get_media_object(*vault, media_id));
  auto reader = TRY(vault::recording::media::open_media_reader(vault, media_id));
  auto pcm = TRY(core::audio::playback::NativePcm::open_stored(
      std::make_unique<vault::recording::media::VaultMediaReader>(std::move(reader)), object.encoder_delay_frames));
  std::vector<float> samples;
  samples.reserve(span.length());
  std::uint64_t position = 0;
  auto decoded = pcm.decode_16khz(
      [&](std::span<const float> block) -> Status {
        if (cancel.stop_requested()) return std::unexpected(check_stopped());
        const std::uint64_t block_end = position + block.size();
        const std::uint64_t from = std::max<std::uint64_t>(position, span.start);
        const std::uint64_t to = std::min<std::uint64_t>(block_end, span.end);
        if (from < to)
          samples.insert(samples.end(), block.begin() + (from - position), block.begin() + (to - position));
        position = block_end;
        if (position >= span.end) return std::unexpected(window_read());
        return {};
      },
      object.pcm_frames == 0 ? std::nullopt : std::optional<std::uint64_t>(object.pcm_frames));
  WindowAudio out{span, dv::WipedFloats(std::move(samples))};
  if (!decoded && decoded.error() != window_read()) return std::unexpected(decoded.error());
  if (out.samples.values().size() != span.length()) return std::unexpected(incomplete());
  return out;
}

}  // namespace talvorin::services::voice_identity
