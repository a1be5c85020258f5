// The live transcription attached to a recording, and the page's reads of its feed.
#include <condition_variable>
#include <mutex>

#include "base/try.hpp"
#include "domain/identifier.hpp"
#include "recording/recording_service.hpp"

namespace talvorin::recording {

using domain::recording::RecordingPhase;
using domain::speech::TranscriptionStage;
using speech::protocol::EngineStage;

namespace {

constexpr auto kCapabilityPoll = std::chrono::milliseconds(250);

TranscriptionStage page_stage(EngineStage stage) {
  switch (stage) {
    case EngineStage::LoadingSummaryModel:
    case EngineStage::PreparingAudio:
    case EngineStage::ReadingConversation:
    case EngineStage::WritingDraft: return TranscriptionStage::PreparingAudio;
    case EngineStage::LoadingAsr:
    case EngineStage::PreparingAsr: return TranscriptionStage::LoadingTranscriptionModel;
    case EngineStage::LoadingDiarizer:
    case EngineStage::PreparingDiarizer:
    case EngineStage::Warmup: return TranscriptionStage::LoadingSpeakerModel;
    case EngineStage::Transcribing:
    case EngineStage::Diarizing: return TranscriptionStage::Transcribing;
    case EngineStage::RefiningVocabulary: break;
  }
  return TranscriptionStage::Refining;
}

WorkspaceError not_ready() { return WorkspaceError::not_found("Live transcript is not ready yet."); }

}  // namespace

// Waits for the engine to become able to transcribe. The live engine work itself is run by
// the engine coordination; until it is part of the build, a recording's live transcription
// ends without a value once its audio has ended or it is cancelled, and the final
// transcription starts from the retained audio alone.
LiveFinalization RecordingService::spawn_live(const std::string& session_id, std::shared_ptr<LivePcm> pcm,
                                              std::shared_ptr<LiveFeed> feed) {
  LiveFinalization handle;
  handle.stages = std::make_shared<LiveStageChannel>();
  std::promise<LiveOutcome> promise;
  handle.task = promise.get_future();
  std::thread([engine = engine_, pcm = std::move(pcm), feed = std::move(feed), cancel = handle.cancel.get_token(),
               promise = std::move(promise), session_id]() mutable {
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
      if (engine->transcription_available()) break;
      if (pcm->is_finished() || cancel.stop_requested()) break;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, cancel, kCapabilityPoll, [] { return false; });
    }
    promise.set_value(std::optional<LiveFinalized>{});
  }).detach();
  return handle;
}

void RecordingService::change_live_stage(const std::string& session_id, std::optional<EngineStage> stage) {
  change([&](RecordingSnapshot& s) {
    if (s.session_id != session_id || s.phase == RecordingPhase::Idle) return;
    if (stage) {
      s.live_stage = page_stage(*stage);
    } else {
      s.live_stage.reset();
    }
    s.live_blocker.reset();
    s.live_stopped = !stage.has_value();
  });
}

Result<domain::recording::LiveTranscriptUpdate> RecordingService::live_transcript(
    std::string_view session_id, std::optional<std::uint32_t> after_revision) {
  const std::string id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  return vault_->with_connection([&](vault::Connection&) -> Result<domain::recording::LiveTranscriptUpdate> {
    std::shared_ptr<LiveFeed> feed;
    {
      std::lock_guard lock(live_feed_mutex_);
      feed = live_feed_;
    }
    if (!feed) return std::unexpected(not_ready());
    std::lock_guard lock(feed->mutex);
    if (feed->feed.transcript.session_id != id) return std::unexpected(not_ready());
    return feed->feed.read(after_revision);
  });
}

}  // namespace talvorin::recording
