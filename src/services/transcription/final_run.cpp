// The final run of one transcription job: vocabulary and session, the engine's admission,
// the audio streamed to the worker from retained audio or the stored recording, preemption
// and retry, the wait for open edits, the commit and the timing line.
#include <thread>

#include <nlohmann/json.hpp>

#include "core/audio/native_pcm.hpp"
#include "core/base/try.hpp"
#include "ondevice/engine/requests/transcribe_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/provisioning/workspace_release.hpp"
#include "core/tasks/blocking.hpp"
#include "services/transcription/run_state.hpp"

#include "ondevice/engine/requests/transcription_stage.hpp"
#include "ondevice/worker_codec/requests.hpp"
#include "services/transcription/transcript_payload.hpp"
#include "vault/recording/media.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::transcription {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With 16-bit samples, a full chunk holds 524,288 bytes before encoding.
constexpr std::size_t kRetainedChunkSamples = 262'144;
// A model load slower than this is noted in the speech receipt.
constexpr std::uint64_t kSlowLoadMs = 15'000;

// `finish_run` looks for this error's Cancelled code: it resets the session and closes the job as
// cancelled, where another code would record a failure.
WorkspaceError cancelled() { return WorkspaceError::cancelled("Transcription cancelled."); }

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// Retained audio in chunks of 262,144 samples, the remainder last.
void capture_into(const RetainedPcm& retained, ondevice::engine::PcmChannel& channel) {
  // One buffer serves all segments, so chunk borders do not follow segment borders. Segments of
  // 200,000 and 100,000 samples leave as one chunk of 262,144 (200,000 + 62,144) and a last one of
  // 37,856.
  std::vector<std::int16_t> buffer;
  buffer.reserve(kRetainedChunkSamples);
  auto send = [&] {
    ondevice::engine::PcmChunk chunk{ondevice::worker_codec::encode_pcm16(buffer),
                                     ondevice::worker_codec::SampleFormat::Pcm16};
    // Clearing keeps the capacity, so the single reservation above lasts for the whole capture.
    buffer.clear();
    return channel.send(std::move(chunk));
  };
  for (const auto& segment : retained.segments) {
    std::size_t at = 0;
    while (at < segment.size()) {
      // `n` is at least 1 here, because a buffer that reaches the chunk size is sent and cleared
      // before the next turn; the loop therefore always advances.
      const std::size_t n = std::min(kRetainedChunkSamples - buffer.size(), segment.size() - at);
      buffer.insert(buffer.end(), segment.begin() + static_cast<std::ptrdiff_t>(at),
                    segment.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      // A refused send ends the capture without an error; the producer thread closes the channel
      // afterwards.
      if (buffer.size() == kRetainedChunkSamples && !send()) return;
    }
  }
  // Nothing is left when the total is an exact multiple of the chunk size, or when there were no
  // samples, and then no empty chunk is sent.
  if (!buffer.empty()) send();
}

// The stored recording decoded to 16 kHz float samples.
Status decode_stored(const std::shared_ptr<vault::Vault>& vault, const std::string& media_id,
                     ondevice::engine::PcmChannel& channel) {
  const auto object = TRY(vault::recording::media::get_media_object(*vault, media_id));
  auto reader = TRY(vault::recording::media::open_media_reader(vault, media_id));
  auto pcm = TRY(core::audio::playback::NativePcm::open_stored(
      std::make_unique<vault::recording::media::VaultMediaReader>(std::move(reader)), object.encoder_delay_frames));
  // The stored frame count ends the audio: the encoder's tail padding is not speech.
  const std::optional<std::uint64_t> limit =
      object.pcm_frames == 0 ? std::nullopt : std::optional<std::uint64_t>(object.pcm_frames);
  // A stored count of 0 arrives here as no limit at all, so that a recording without a count is
  // not cut to nothing.
  return pcm.decode_16khz(
      [&](std::span<const float> block) -> Status {
        ondevice::engine::PcmChunk chunk{ondevice::worker_codec::encode_samples(block),
                                         ondevice::worker_codec::SampleFormat::Float32};
        if (!channel.send(std::move(chunk))) return std::unexpected(cancelled());
        return {};
      },
      limit);
}

// Figures of one run, logged once after a successful commit. `queue_wait` adds up over all
// attempts, while the worker's figures come from the attempt that finished. A step the run did not
// need stays 0.
struct Timing {
  std::uint64_t asr_ms = 0, diarize_ms = 0;
  double audio_seconds = 0;
  milliseconds last_resume_load{0}, live_finalize{0}, live_publish{0}, merge_attribution{0}, model_load{0};
  std::uint32_t preemptions = 0;
  milliseconds queue_wait{0}, save{0}, total{0}, transfer{0}, wait_for_edits{0}, worker_inference{0}, worker_wait{0};
};

// One compact JSON object of numbers and the fixed compute-unit name, keys in this order: no
// client's words are in it. The log's formats take no brace of their own, so both come as tokens.
void log_timing(const Timing& t) {
  platform::log::info(
      "transcription {}\"asrMs\":{},\"audioSeconds\":{},\"computeUnits\":\"{}\",\"diarizeMs\":{},"
      "\"lastResumeLoadMs\":{},\"liveFinalizeMs\":{},\"livePublishMs\":{},\"mergeAttributionMs\":{},"
      "\"modelLoadMs\":{},\"preemptions\":{},\"queueWaitMs\":{},\"saveMs\":{},\"totalMs\":{},"
      "\"transferMs\":{},\"waitForEditsMs\":{},\"workerInferenceMs\":{},\"workerWaitMs\":{}{}",
      platform::log::Token("{"), t.asr_ms, t.audio_seconds, platform::log::Token(kComputeUnits), t.diarize_ms,
      t.last_resume_load.count(), t.live_finalize.count(), t.live_publish.count(), t.merge_attribution.count(),
      t.model_load.count(), t.preemptions, t.queue_wait.count(), t.save.count(), t.total.count(), t.transfer.count(),
      t.wait_for_edits.count(), t.worker_inference.count(), t.worker_wait.count(), platform::log::Token("}"));
}

// A slow load says the prepared models were not warm: the receipt keeps it; failing to record
// it never fails the transcription.
void record_slow_load(ondevice::engine::ModelCoordinator& coordinator,
                      const ondevice::worker_codec::LoadTimings& load) {
  // Either model alone is enough to be noted: loads of 15,000 ms and 2,000 ms leave no receipt,
  // 15,001 ms and 2,000 ms do.
  if (load.asr_load_ms <= kSlowLoadMs && load.diarizer_load_ms <= kSlowLoadMs) return;
  if (!ondevice::provisioning::record_engine_load(coordinator.state().models_folder(), load)) {
    platform::log::warning("talvorin-speech: runtime_load_receipt_failed=true");
  }
}

}  // namespace

// Blocks its thread until the run is settled, and answers in three ways that `finish_run` tells
// apart: a commit when the transcript was stored, an empty optional when the vault returned no
// session for it, and an error for cancellation or failure.
Result<std::optional<vault::sessions::TranscriptCommit>> TranscriptionService::transcribe(RunState& state,
                                                                                          FinalPassInput input) {
  const std::stop_token token = state.token.get_token();
  auto& handle = state.handle;
  const auto& run = state.run;
  // Vocabulary and session are read once, ahead of the loop, so an attempt repeated after
  // preemption works with the same words as the first.
  auto vocabulary = TRY(core::tasks::blocking([&] { return vault::vocabulary::approved_vocabulary(*parts_.vault); }));
  auto session =
      TRY(core::tasks::blocking([&] { return vault::sessions::get_session(*parts_.vault, run.session_id); }));
  // Decides how progress is named: with a transcript already stored, or a live draft on its way,
  // the engine's main stages are shown as refining.
  const bool refining = session.transcript_ready || input.publication.has_value();

  auto& coordinator = *parts_.models;
  Timing timing;
  timing.live_finalize = input.live_finalize;
  std::optional<ondevice::engine::TranscriptionOutput> output;
  ondevice::engine::Priority priority = input.priority;
  std::optional<ondevice::engine::EngineLease> handed = std::move(input.lease);
  // Only a preempted attempt comes round again. A finished one breaks out with `output` set, and
  // the other outcomes return an error.
  while (!output) {
    // The lease from the live pass may have been preempted since the handover. Dropping it sends
    // this run through the queue like any other.
    if (handed && handed->is_preempted()) handed.reset();
    // Speaker evidence is reused only together with the handed lease. Later turns find `handed`
    // empty, so a retry builds its evidence afresh.
    const bool reuse = handed.has_value() && input.reuse_speaker_evidence;
    const auto queued = Clock::now();
    std::optional<ondevice::engine::EngineLease> lease;
    if (handed) {
      lease = std::move(handed);
      // A moved-from optional still counts as holding a value; without the reset a retry would
      // take the spent lease for a real one.
      handed.reset();
    } else {
      ondevice::engine::EngineWork work{run.session_id, input.launched, priority,
                                        domain::speech::EngineWorkKind::Transcription};
      // The callback reports the place in the queue and what currently holds the engine, if
      // anything does. A failed or stopped wait returns from `transcribe` here.
      lease.emplace(TRY(coordinator.acquire_work(work, token, [&](std::size_t position) {
        std::optional<nlohmann::ordered_json> blocker;
        if (auto active = coordinator.active_blocker()) blocker = active->to_json();
        handle.queued_behind(position, blocker);
      })));
      // Added rather than assigned, since each preemption queues again: waits of 400 ms and 900 ms
      // are logged as 1,300.
      timing.queue_wait += since(queued);
      handle.transcribing_progress(TranscriptionStage::LoadingTranscriptionModel, false, 0);
    }

    // Each attempt gets a new channel because the audio is sent again from its beginning.
    ondevice::engine::PcmChannel channel;
    // The thread holds its own share of the retained audio, leaving `input.retained` for a retry.
    // Its references to locals hold because it is joined within the same turn of the loop.
    std::jthread producer([&, retained = input.retained] {
      if (retained) {
        capture_into(*retained, channel);
      } else if (auto decoded = decode_stored(parts_.vault, run.media_id, channel); !decoded) {
        // The decode error travels through the channel, so the receiving side can tell a failed
        // decode from audio that simply ended.
        channel.send(decoded.error());
      }
      channel.close();
    });
    const auto on_progress = [&](const ondevice::worker_codec::EngineProgress& progress) {
      // With reused evidence the preparing stage is not shown on the job.
      if (progress.stage == ondevice::worker_codec::EngineStage::PreparingAudio && reuse) return;
      const auto stage =
          refining ? refinement_stage(progress.stage) : ondevice::engine::transcription_stage(progress.stage);
      const bool has = progress.completed_fraction.has_value();
      // A fraction of 0.425 is shown as 42, since the cast drops the rest. The clamp comes first
      // because converting a double outside the range of `uint8_t` is undefined.
      const double percent = has ? std::clamp(*progress.completed_fraction * 100.0, 0.0, 255.0) : 0.0;
      handle.transcribing_progress(stage, has, static_cast<std::uint8_t>(percent));
    };
    const ondevice::engine::TranscribeParameters parameters{
        ondevice::engine::max_transcription_samples(run.duration_seconds), reuse};
    // The request listens to `stop`, which the coordinator supplies, and not to `token` itself.
    // That lets an attempt end by preemption while the run goes on.
    auto attempt = coordinator.execute_attempt(*lease, token, [&](std::stop_token stop) {
      return ondevice::engine::transcribe_audio(coordinator.sidecar(),
                                                ondevice::models::model_paths(coordinator.state().models_folder()),
                                                vocabulary, parameters, channel, on_progress, stop);
    });
    // An attempt can end with audio still unsent. The channel is abandoned before the join, so
    // that the join does not wait for a producer whose chunks nobody reads.
    channel.abandon();
    producer.join();
    if (attempt.is_done()) {
      // The engine is given back before the wait for edits and the save, which do not need it and
      // may take long.
      lease->release();
      auto result = attempt.take();
      if (!result) return std::unexpected(result.error());
      output = std::move(*result);
      record_slow_load(coordinator, output->timings.load);
      break;
    }
    const bool preempted = attempt.is_preempted();
    // The lease is handed over for reaping before anything else happens; if that fails, there is
    // no retry.
    TRY_VOID(coordinator.reap_after_attempt(std::move(*lease)));
    if (!preempted)
      return std::unexpected(WorkspaceError::cancelled(std::string(ondevice::engine::kAttemptCancelledMessage)));
    if (timing.preemptions < UINT32_MAX) ++timing.preemptions;
    // A retry queues with 4, the default of `FinalPassInput`, even when a live finalisation let
    // the run begin with 3.
    priority = 4;
  }

  if (input.publication) {
    // Waits for the publisher thread, so the full transcript is committed after the live draft and
    // cannot be overwritten by it. A publication that failed also delivers its duration and does
    // not stop this run.
    const auto published = input.publication->get();
    if (!published)
      return std::unexpected(WorkspaceError::internal("Live transcript publication stopped unexpectedly."));
    timing.live_publish = *published;
    // Publication counts in both figures: 800 ms of finalising and 50 ms of publishing are logged
    // as 850 and 50.
    timing.live_finalize += *published;
  }
  if (token.stop_requested()) return std::unexpected(cancelled());
  auto payload = transcript_payload(run, raw_words(output->result.words), raw_turns(output->result.speaker_turns),
                                    output->result.compute_units);
  const auto built = Clock::now();

  // This look only decides whether the waiting stage is shown. Leases may open or close right
  // after it; `with_edit_lock` makes the binding check under the mutex.
  if (parts_.edits->session_has_leases(run.session_id)) {
    handle.transcribing_progress(TranscriptionStage::WaitingForEdits, false, 0);
  }
  // Stays empty when the wait is stopped before the commit body runs.
  std::optional<Result<vault::sessions::TranscriptCommit>> committed;
  const bool reached = parts_.edits->with_edit_lock(run.session_id, token, [&] {
    timing.wait_for_edits = since(built);
    // A refused progress update is taken to mean that the job has ended. Asking here, with the
    // lock held and just ahead of the write, keeps a cancelled job from storing its transcript.
    if (!handle.transcribing_progress(TranscriptionStage::Saving, false, 0)) {
      committed = std::unexpected(cancelled());
      return;
    }
    // This thread keeps the edit lock while the pool does the work, so no correction falls between
    // storing the transcript and telling the index.
    committed = core::tasks::blocking([&]() -> Result<vault::sessions::TranscriptCommit> {
      // No ready attribution is passed, unlike in the live publication, which hands over the one
      // from its finalisation.
      auto commit = TRY(vault::sessions::persist_transcript(*parts_.vault, std::move(payload),
                                                            domain::session::TranscriptOrigin::Full, std::nullopt));
      if (commit.session && parts_.knowledge) TRY_VOID(parts_.knowledge->source_changed(run.session_id));
      return commit;
    });
  });
  if (!reached || !committed) return std::unexpected(cancelled());
  auto commit = TRY(std::move(*committed));
  // No session came back with the commit: the run ends without a timing line, and `finish_run`
  // closes the job as cancelled.
  if (!commit.session) return std::optional<vault::sessions::TranscriptCommit>{};

  timing.asr_ms = output->result.asr_ms;
  timing.diarize_ms = output->result.diarize_ms;
  timing.audio_seconds = static_cast<double>(output->timings.samples_sent) / ondevice::engine::kTranscriptionSampleRate;
  timing.model_load = output->timings.model_load;
  // Zero means the run was never preempted; otherwise this is the model load of the attempt that
  // finished.
  if (timing.preemptions > 0) timing.last_resume_load = output->timings.model_load;
  timing.transfer = output->timings.transfer;
  timing.worker_inference = output->timings.worker_inference;
  timing.worker_wait = output->timings.worker_wait;
  timing.merge_attribution = std::chrono::duration_cast<milliseconds>(commit.attribution_time);
  timing.save = std::chrono::duration_cast<milliseconds>(commit.write_time);
  // Measured from the launch, so it spans live finalisation, queueing, lost attempts and the wait
  // for edits.
  timing.total = since(input.launched);
  log_timing(timing);
  return std::optional<vault::sessions::TranscriptCommit>(std::move(commit));
}

}  // namespace talvorin::services::transcription
