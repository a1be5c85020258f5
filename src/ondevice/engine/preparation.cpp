/*
 * Drives the engine worker through one preparation per model capability and turns the reply into a
 * receipt and a ready mark. prepare_profile is the outer step: it looks at the installed pack, has
 * prepare_capability queue for a lease and run the work through execute_preparation, then marks
 * the capability ready. prepare_capability_work picks the routine, and its result travels as a
 * PreparedCapability variant that last_load_ms and receipt_outcome reduce to counts and timings.
 * The order matters: lease, work, release, receipt, ready mark.
 */
#include "ondevice/engine/preparation.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/model_paths.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;
using worker_codec::EngineStage;

namespace {

// Passed to acquire_work as the class of a preparation; assistant chat passes 6.
constexpr Priority kPreparationClass = 10;
// The search preparation embeds and reranks this fixed text, so it needs no stored session to run.
constexpr const char* kSyntheticDocument = "The synthetic session discussed sleep and a walking plan.";
constexpr const char* kSyntheticQuery = "sleep and walking";
constexpr const char* kOneTimeSetup =
    "Preparing on-device models for this computer. This one-time setup can take a few minutes.";

// Tests against max - b, which cannot wrap, because a + b would already have wrapped by the time
// it could be checked. With a = max - 1 and b = 3 the limit is max - 3, a is above it, and the
// result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view capability_stage(ModelCapability capability) {
  switch (capability) {
    case ModelCapability::Transcription:
      return "Preparing speech models";
    case ModelCapability::MoodAnalysis:
      return "Preparing emotion analysis";
    case ModelCapability::Summary:
      return "Preparing summaries";
    case ModelCapability::SearchAndLearning:
      return "Preparing search and learning";
    case ModelCapability::VoiceRecognition:
      return "Preparing voice recognition";
  }
  return "Preparing speech models";
}

std::string_view capability_detail(ModelCapability capability) {
  if (capability == ModelCapability::Transcription) {
    return "Preparing speech models for this computer. This setup is needed on first use "
           "or after certain model or system updates.";
  }
  return kOneTimeSetup;
}

// Prepares the emotion models with one request made under the pipe lock. Once the lock is held,
// each failure goes through fail_exchange, which takes the guard and the outcome and supplies the
// error to return.
Result<PreparedCapability> prepare_emotion(ModelCoordinator& coordinator, std::stop_token work) {
  auto& client = coordinator.sidecar();
  const auto paths = models::emotion_paths(coordinator.state().models_folder());
  client.begin_request();
  auto guard = client.lock_pipes(work);
  // A missing guard is reported as a cancellation. Nothing has been sent yet, so there is no
  // exchange to fail.
  if (!guard) return std::unexpected(WorkspaceError::cancelled(kPreparationCancelled));
  if (auto started = client.ensure_running(*guard); !started) {
    return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(std::move(started.error())), kPrepareOperation));
  }
  auto reply = client.request(*guard, rq::PrepareEmotion{paths});
  if (!reply)
    return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(std::move(reply.error())), kPrepareOperation));
  const auto* prepared = std::get_if<rs::EmotionPrepared>(&*reply);
  const auto asked = worker_codec::wire_name(paths.compute_units, worker_codec::kComputeUnits);
  // The reply counts only if it has the expected type and names the compute units that were asked
  // for; other units are treated like a wrong reply. `prepared` points into `*reply`, so it must
  // not be read after the move below.
  if (prepared == nullptr || prepared->preparation.compute_units != asked) {
    return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(std::move(*reply)), kPrepareOperation));
  }
  client.schedule_idle_shutdown_after(kLightIdleDelay);
  return PreparedCapability(prepared->preparation);
}

// Runs a one-document embedding and then a one-document rerank. Both must succeed: the first
// failing TRY returns its error, and an embedding without a rerank is dropped.
Result<PreparedCapability> prepare_search(ModelCoordinator& coordinator, std::stop_token work) {
  auto& client = coordinator.sidecar();
  const auto& models = coordinator.state().models_folder();
  worker_codec::KnowledgeEmbeddingInput input(worker_codec::KnowledgeEmbeddingRole::Document, {kSyntheticDocument});
  auto embedded = TRY(embed_knowledge(client, models::knowledge_paths(models, client.kernel_library()), input, work));
  auto output = TRY(into_output(std::move(embedded)));
  worker_codec::KnowledgeRerankInput rerank_input(kSyntheticQuery, {kSyntheticDocument});
  auto reranked =
      TRY(rerank_knowledge(client, models::reranker_paths(models, client.kernel_library()), rerank_input, work));
  return PreparedCapability(PreparedSearch{std::move(output), std::move(reranked)});
}

Result<PreparedCapability> prepare_voice(ModelCoordinator& coordinator, std::stop_token work) {
  // Two seconds of sound at 16,000 samples per second.
  std::vector<float> tone(32'000);
  for (std::size_t n = 0; n < tone.size(); ++n) {
    // A quiet 220 Hz sine. One period is 16,000 / 220, about 72.7 samples, so the buffer holds 440
    // cycles. The sum is done in double and narrowed to float only at the end. Sample 1 is 0.05 *
    // sin(0.0864), about 0.0043.
    tone[n] = static_cast<float>(0.05 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(n) / 16'000.0));
  }
  auto output =
      TRY(embed_voice(coordinator.sidecar(), {tone}, models::voice_paths(coordinator.state().models_folder()), work));
  return PreparedCapability(std::move(output));
}

}  // namespace

// Several stages share a text, so consecutive reports can leave the job showing the same words.
// The return after the switch serves values that no case lists.
std::string_view stage_job_text(EngineStage stage) {
  switch (stage) {
    case EngineStage::LoadingLanguageModel:
      return "Loading summary model";
    case EngineStage::PreparingAudio:
    case EngineStage::ReadingConversation:
    case EngineStage::WritingDraft:
      return "Preparing audio";
    case EngineStage::LoadingAsr:
    case EngineStage::PreparingAsr:
      return "Preparing transcription model";
    case EngineStage::LoadingDiarizer:
    case EngineStage::PreparingDiarizer:
      return "Preparing speaker diarization";
    case EngineStage::Warmup:
    case EngineStage::Transcribing:
    case EngineStage::Diarizing:
      return "Warming up";
    case EngineStage::RefiningVocabulary:
      return "Checking vocabulary";
  }
  return "Warming up";
}

// An empty result means the lease keeps the stage it had. The mapping is separate from
// stage_job_text: for Warmup the job says "Warming up" while the lease records PreparingAudio, and
// Transcribing changes only the job text.
std::optional<TranscriptionStage> stage_on_lease(EngineStage stage) {
  switch (stage) {
    case EngineStage::LoadingAsr:
    case EngineStage::PreparingAsr:
      return TranscriptionStage::LoadingTranscriptionModel;
    case EngineStage::LoadingDiarizer:
    case EngineStage::PreparingDiarizer:
      return TranscriptionStage::LoadingSpeakerModel;
    case EngineStage::Warmup:
      return TranscriptionStage::PreparingAudio;
    default:
      return std::nullopt;
  }
}

SidecarClient::StageCallback preparation_stage_callback(workflow::jobs::JobHandle job, const EngineLease* lease) {
  // The job handle is captured by value but the lease only as a pointer, so the lease must outlive
  // every call of the callback. A null lease is allowed and leaves just the job updated.
  return [job, lease](EngineStage stage) mutable {
    job.running(std::string(stage_job_text(stage)), std::nullopt, std::nullopt);
    if (const auto on_lease = stage_on_lease(stage); on_lease && lease != nullptr) lease->set_stage(*on_lease);
  };
}

// Adds the two load times where a preparation loaded two models and otherwise reads the single
// load_ms. ASR 1,200 ms and diarizer 800 ms give 2,000. A new alternative without load_ms will not
// compile until it gets its own branch.
std::uint64_t last_load_ms(const PreparedCapability& prepared) {
  return std::visit(
      [](const auto& p) -> std::uint64_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PreparedTranscription>) {
          return saturating_add(p.engine.timings.asr_load_ms, p.engine.timings.diarizer_load_ms);
        } else if constexpr (std::is_same_v<P, PreparedSearch>) {
          return saturating_add(p.embedding.load_ms, p.rerank.load_ms);
        } else {
          return p.load_ms;
        }
      },
      prepared);
}

// Search and voice results are reduced to the number of vectors and scores plus timings, so their
// contents never reach the receipt.
models::receipts::PreparedCapability receipt_outcome(const PreparedCapability& prepared) {
  namespace receipts = models::receipts;
  return std::visit(
      [](const auto& p) -> receipts::PreparedCapability {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PreparedTranscription>) {
          return receipts::PreparedEngine{p.engine.timings, p.engine.warmup_ms};
        } else if constexpr (std::is_same_v<P, worker_codec::EmotionPreparation>) {
          return p;
        } else if constexpr (std::is_same_v<P, SummaryGeneration>) {
          return receipts::SummaryWarmup{p.prompt_tokens, p.generated_tokens, p.prefill_ms, p.decode_ms};
        } else if constexpr (std::is_same_v<P, PreparedSearch>) {
          return receipts::SearchWarmup{p.embedding.vectors.size(), p.rerank.scores.size(), p.embedding.load_ms,
                                        p.embedding.embedding_ms,   p.rerank.load_ms,       p.rerank.rerank_ms};
        } else {
          // The last branch takes whatever the others leave, which is VoiceOutput; a new
          // alternative needs its own branch above.
          return receipts::VoiceWarmup{p.vectors.size(), p.load_ms, p.embedding_ms};
        }
      },
      prepared);
}

Result<models::receipts::CapabilityPreparation> current_preparation(ModelCoordinator& coordinator,
                                                                    ModelCapability capability) {
  // Stays empty except for the two capabilities below, so an executable that cannot be resolved
  // makes only their inputs fail.
  std::filesystem::path worker;
  if (capability == ModelCapability::Transcription || capability == ModelCapability::MoodAnalysis) {
    worker = TRY(coordinator.sidecar().resolve_executable());
  }
  return models::receipts::CapabilityPreparation::current(capability, worker, coordinator.state().compiled_cache);
}

// Asks for the final-transcription scope, then the live-recording scope, and folds both replies
// into one. A failure of either is returned as it came, and no partial result is kept.
Result<SidecarClient::PreparedEngine> prepare_transcription_setup(ModelCoordinator& coordinator,
                                                                  const SidecarClient::StageCallback& on_stage,
                                                                  std::stop_token caller, std::stop_token work) {
  auto& client = coordinator.sidecar();
  const auto paths = models::model_paths(coordinator.state().models_folder());
  auto first = client.prepare(paths, worker_codec::PrepareScope::FinalTranscription, on_stage, work);
  if (!first) return first;
  // Under execute_preparation, `work` does not fire for the caller's token. Without this check a
  // cancelled caller would still wait for the second preparation.
  if (caller.stop_requested()) return std::unexpected(WorkspaceError::cancelled(kPreparationCancelled));
  auto second = client.prepare(paths, worker_codec::PrepareScope::LiveRecording, on_stage, work);
  if (!second) return second;
  const auto& a = first->timings;
  const auto& b = second->timings;
  // The combined result carries one set of compute units, so replies that differ are an error even
  // though both preparations succeeded.
  if (a.compute_units != b.compute_units || a.encoder_compute_units != b.encoder_compute_units ||
      a.live_encoder_compute_units != b.live_encoder_compute_units) {
    return std::unexpected(WorkspaceError::model_unavailable("The speech engine used an unexpected compute profile."));
  }
  // Works on a copy because `a` refers into `first` and is still read below. Whatever is not
  // summed keeps the first reply's value.
  auto combined = *first;
  combined.timings.asr_load_ms = saturating_add(a.asr_load_ms, b.asr_load_ms);
  combined.timings.diarizer_load_ms = saturating_add(a.diarizer_load_ms, b.diarizer_load_ms);
  combined.warmup_ms = saturating_add(first->warmup_ms, second->warmup_ms);
  // Reused only if both scopes were: true and false give false.
  combined.timings.reused = a.reused && b.reused;
  return combined;
}

// Only Transcription uses on_stage and caller. For the other capabilities the job keeps the text
// that was set before the work began.
Result<PreparedCapability> prepare_capability_work(ModelCoordinator& coordinator, ModelCapability capability,
                                                   const SidecarClient::StageCallback& on_stage, std::stop_token caller,
                                                   std::stop_token work) {
  switch (capability) {
    case ModelCapability::Transcription: {
      auto engine = TRY(prepare_transcription_setup(coordinator, on_stage, caller, work));
      return PreparedCapability(PreparedTranscription{std::move(engine)});
    }
    case ModelCapability::MoodAnalysis:
      return prepare_emotion(coordinator, work);
    case ModelCapability::Summary: {
      auto generated = TRY(prepare_summary(coordinator.sidecar(),
                                           models::language_model_directory(coordinator.state().models_folder())));
      return PreparedCapability(std::move(generated));
    }
    case ModelCapability::SearchAndLearning:
      return prepare_search(coordinator, work);
    case ModelCapability::VoiceRecognition:
      return prepare_voice(coordinator, work);
  }
  return std::unexpected(WorkspaceError::internal("Unknown model capability."));
}

namespace {

// Admits, runs and records one capability; the receipt is written before it returns.
Status prepare_capability(const std::shared_ptr<ModelCoordinator>& coordinator, ModelCapability capability,
                          const models::receipts::CapabilityPreparation& preparation, std::stop_token caller) {
  auto& state = coordinator->state();
  // Taken before the wait for a lease, so an abort requested while queued is still noticed:
  // execute_preparation checks the token before it starts the work.
  const std::stop_token abort = state.preparation_abort_token();
  // Begun before admission, so the queue position and the blocker can be shown while acquire_work
  // waits.
  auto job = state.begin_job(workflow::jobs::JobKind::model_preparation());
  const std::uint64_t preemptions = 0;

  EngineWork work{std::nullopt, EngineClock::now(), kPreparationClass, EngineWorkKind::Preparation};
  auto lease = TRY(coordinator->acquire_work(work, caller, [&](std::size_t position) {
    std::optional<nlohmann::ordered_json> blocker;
    if (auto active = coordinator->active_blocker()) blocker = active->to_json();
    job.queued_behind(position, blocker);
  }));
  lease.set_preparation(capability);
  job.running(std::string(capability_stage(capability)), std::nullopt, std::string(capability_detail(capability)));

  const auto on_stage = preparation_stage_callback(job, &lease);
  // `token` fires for any of the three listed tokens but not for `caller`, which is why the work
  // is handed `caller` separately.
  auto prepared = execute_preparation(
      *coordinator, caller, {lease.token(), abort, state.lifetime_token()}, [&](std::stop_token token) {
        return prepare_capability_work(*coordinator, capability, on_stage, caller, token);
      });
  // Released on success and failure alike, and before the receipt is written, so the write does
  // not hold up the next engine work. on_stage still points at `lease` but is no longer called.
  lease.release();
  if (!prepared) return std::unexpected(prepared.error());
  const std::uint64_t load_ms = last_load_ms(*prepared);
  const auto outcome = receipt_outcome(*prepared);

  // A preparation cancelled after the worker finished records nothing.
  const auto models = state.models_folder();
  // The tokens are read inside the task, directly before the write, so a stop that arrives before
  // the task starts still counts. The captures are references and rely on blocking returning only
  // when the task is done.
  auto written = core::tasks::blocking([&]() -> Status {
    if (abort.stop_requested() || caller.stop_requested()) {
      return std::unexpected(WorkspaceError::cancelled(kSetupPaused));
    }
    return preparation.write(models, outcome);
  });
  if (!written) return written;
  platform::log::info("preparation preemptions={} lastLoadMs={}", preemptions, load_ms);
  return {};
}

}  // namespace

Status prepare_profile(const std::shared_ptr<ModelCoordinator>& coordinator, ModelCapability capability,
                       const models::receipts::CapabilityPreparation& preparation, std::stop_token caller) {
  auto& state = coordinator->state();
  const auto models = state.models_folder();
  // Read once, so both uses below agree: with a complete pack the download job is completed before
  // the preparation, and with an incomplete one it is set to waiting afterwards, never both.
  auto installed = TRY(core::tasks::blocking([&]() -> Result<bool> { return models::is_pack_installed(models); }));
  if (installed) {
    state.with_provisioning([](Provisioning& p) {
      if (p.download_job) p.download_job->complete("On-device models downloaded and verified.");
    });
  }
  // A failure returns here, before the ready mark and before the download job's text can change to
  // waiting.
  TRY_VOID(prepare_capability(coordinator, capability, preparation, caller));
  // A stop seen here comes after the receipt was written: the receipt stays, but this call does
  // not mark the capability ready.
  if (caller.stop_requested()) return std::unexpected(WorkspaceError::cancelled(kSetupPaused));
  state.mark_ready(capability);
  if (!installed) {
    state.with_provisioning([](Provisioning& p) {
      if (p.download_job) p.download_job->waiting("Waiting for remaining models");
    });
  }
  return {};
}

}  // namespace talvorin::ondevice::engine
