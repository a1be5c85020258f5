// One summary run: the engine's lease and the generation with its stages and live preview, the
// early stop on a fault seen in the preview, the checks of the finished answer, the rendered
// and checked note, storing it with its provenance, the timing line and the job's outcome.

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/learning/editor.hpp"
#include "domain/notes/learning/terminology.hpp"
#include "domain/notes/note_text.hpp"
#include "domain/notes/output_checks.hpp"
#include "domain/notes/output_schema.hpp"
#include "ondevice/engine/requests/summary_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/summary/run_context.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"
#include "protocol/summary.hpp"

namespace talvorin::services::summary {

namespace {

namespace ds = domain::notes::summary;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using JobStage = domain::speech::SummaryStage;

// Handed to the coordinator with each request for the engine, so every attempt of one run asks
// with the same priority.
constexpr ondevice::engine::Priority kSummaryPriority = 6;
// Used for both the request and the stored provenance, so the seed on record is the one the draft
// was generated with.
constexpr std::uint64_t kSeed = 42;
// The model constants are written into the provenance, while the request finds its model through
// the models folder, so a change of model has to change them as well.
constexpr const char* kModelId = "summary-model";
constexpr const char* kModelRevision = "32f3e8ecf65426fc3306969496342d504bfa13f3";
constexpr const char* kRuntimeVersion = "3.33.0";
constexpr std::uint32_t kPromptVersion = 21;

// Shared by generate_and_store and end_run, so a cancelled run gives the same text as an error and
// as the job's message.
WorkspaceError run_cancelled() { return WorkspaceError::cancelled("Summary creation cancelled."); }

// A zero total gives no percentage rather than a division by zero. The division rounds down and
// the result is capped at 100: 37 of 150 gives 3700 / 150 = 24, and 160 of 150 gives 106, shown as
// 100.
std::optional<std::uint8_t> percent_of(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(completed * 100 / total, 100));
}

// Measured on the steady clock, so a change of the system time cannot distort it; part
// milliseconds are cut off, 12.9 ms giving 12.
milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// Takes only counts and durations from the generation; its text stays out of the log.
void log_timing(const ondevice::engine::SummaryGeneration& g, milliseconds queue_wait, milliseconds total) {
  platform::log::info(
      "summary cacheLimitBytes={} decodeMs={} decodeTokens={} firstTokenMs={} modelLoadMs={} prefillMs={} "
      "prefillTokens={} queueWaitMs={} totalMs={}",
      g.cache_limit_bytes, g.decode_ms, g.generated_tokens, g.first_token_ms, g.load_ms, g.prefill_ms, g.prompt_tokens,
      queue_wait.count(), total.count());
}

}  // namespace

// Thread body of one run. Errors come back as a value, so end_run gets every returned outcome and
// is the one place that closes the job. The shared pointer keeps the context alive for the
// callbacks that refer to it.
void SummaryService::run(std::shared_ptr<RunContext> context) {
  auto outcome = generate_and_store(*context);
  end_run(*context, std::move(outcome));
}

// Puts a streamed document where view can find it. The job is told only when the document differs
// from the last one, so text that parses to the same draft causes no update.
void SummaryService::show_preview(RunContext& context, ds::EditorNode document) {
  bool changed = false;
  {
    std::lock_guard lock(runs_mutex_);
    // The entry may be gone, stopped or taken over by a newer run of the same job. The generation
    // number tells the runs apart, so a late preview cannot overwrite the newer run's.
    auto it = runs_.find(context.handle.id());
    if (it == runs_.end() || it->second.generation != context.prepared->identity.generation ||
        it->second.token.stop_requested()) {
      return;
    }
    if (!it->second.preview || !(*it->second.preview == document)) {
      it->second.preview = std::move(document);
      changed = true;
    }
  }
  // Outside the lock, because runs_mutex_ must not be held across a job update.
  if (changed) context.handle.summarizing(JobStage::WritingDraft, std::nullopt, std::nullopt);
}

namespace {

// What the stored draft says of how it was made.
ds::SummaryProvenance draft_provenance(const PreparedSummary& prepared,
                                       const ondevice::engine::SummaryGeneration& generation) {
  // The revisions and the learning receipt come from the identity fixed during preparation, so
  // they describe what the prompt was built from even if the session has changed since.
  const auto& identity = prepared.identity;
  ds::SummaryProvenance provenance;
  provenance.learning = identity.receipt;
  provenance.model_id = kModelId;
  provenance.model_revision = kModelRevision;
  provenance.runtime_version = kRuntimeVersion;
  provenance.prompt_version = kPromptVersion;
  provenance.temperature = 0;
  provenance.seed = kSeed;
  provenance.prompt_tokens = generation.prompt_tokens;
  provenance.generated_tokens = generation.generated_tokens;
  provenance.prefill_ms = generation.prefill_ms;
  provenance.decode_ms = generation.decode_ms;
  provenance.generation = identity.generation;
  provenance.source_revision = identity.source_revision;
  provenance.speaker_revision = identity.speaker_revision;
  provenance.source_kind =
      prepared.from_recap() ? ds::SummarySourceKind::ClinicianRecap : ds::SummarySourceKind::Transcript;
  return provenance;
}

}  // namespace

// True when stored, false when the run is no longer its session's current one.
Result<bool> SummaryService::generate_and_store(RunContext& context) {
  // Each failure returns early without giving back the vault claim; end_run does that for every
  // outcome other than true.
  const PreparedSummary& prepared = *context.prepared;
  const auto& identity = prepared.identity;
  const auto& format = identity.format;
  const std::string schema = TRY(ds::generation::output_schema(format, prepared.from_recap(), prepared.source_count()));

  // The run's token reaches the generation through its child; a preview fault stops the child alone.
  std::stop_callback<std::function<void()>> forward(context.token.get_token(),
                                                    std::function<void()>([&] { context.child.request_stop(); }));
  // If the run was stopped before this point, constructing the callback above has already stopped
  // the child, so the work below starts with a stopped token.
  const std::stop_token child = context.child.get_token();

  auto& coordinator = *parts_.models;
  ondevice::engine::SummaryRequest request;
  request.model_dir = ondevice::models::language_model_directory(coordinator.state().models_folder());
  request.prompt = std::string(prepared.prompt.view());
  // The request's copy of the prompt is clinical text too: wiped however the run ends.
  struct Wipe {
    std::string& text;
    // Declared after the request, so it is destroyed first, while the string still exists. The
    // prompt must not grow after it is set: a reallocation would leave the old buffer unwiped.
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{request.prompt};
  request.output_schema = schema;
  // The session names the conversation: a redraft reads only what follows the transcript.
  request.cache_key = identity.session_id;
  // Also copied to token_limit below, so the two limits are equal.
  request.max_tokens = parts_.scripted_draft_tokens.value_or(protocol::kMaxGeneratedTokens);
  request.token_limit = request.max_tokens;
  request.seed = kSeed;

  const auto on_progress = [&](ondevice::worker_codec::EngineStage stage, std::uint64_t completed,
                               std::uint64_t total) {
    // A stopped generation may still report; dropping the report keeps it from moving the job's
    // stage after a stop.
    if (child.stop_requested()) return;
    using ondevice::worker_codec::EngineStage;
    switch (stage) {
      case EngineStage::LoadingLanguageModel:
        context.handle.summarizing(JobStage::LoadingModel, std::nullopt, std::nullopt);
        break;
      case EngineStage::ReadingConversation:
        context.handle.summarizing(JobStage::ReadingConversation, percent_of(completed, total), std::nullopt);
        break;
      case EngineStage::WritingDraft:
        context.handle.summarizing(JobStage::WritingDraft, percent_of(completed, total), std::nullopt);
        break;
      default:
        break;
    }
  };
  const auto on_preview = [&](const std::string& text) {
    // After the first fault the child is stopped, so text arriving later is neither parsed nor
    // shown.
    if (child.stop_requested()) return;
    auto streamed =
        ds::generation::stream_progress_with_sources(text, format, prepared.from_recap(), prepared.source_count());
    if (auto* fault = std::get_if<ds::SummaryOutputError>(&streamed)) {
      if (parts_.scripted_draft_tokens) return;
      {
        std::lock_guard lock(context.stop_mutex);
        // The first fault is kept, since it is the one that ended the generation and the one the
        // user is told about.
        if (!context.stop_reason) context.stop_reason = *fault;
      }
      // Stopped only after the reason is stored and the lock released: request_stop runs its
      // callbacks on this thread, and the reason has to be there when the generation returns.
      context.child.request_stop();
    } else if (auto* document = std::get_if<ds::EditorNode>(&streamed)) {
      show_preview(context, std::move(*document));
    }
  };

  // The first asking instant is kept across attempts, so a preempted draft keeps its place.
  const auto arrival = Clock::now();
  // Empty means no attempt has settled yet. A preempted attempt leaves it empty and the loop asks
  // for the engine again; a result, an error or a cancellation fills it.
  std::optional<Result<ondevice::engine::SummaryGeneration>> generated;
  while (!generated) {
    const auto queued = Clock::now();
    ondevice::engine::EngineWork work{context.handle.id(), arrival, kSummaryPriority,
                                      domain::speech::EngineWorkKind::Summary};
    // Waits with the child's token, so a cancel can end the wait in the queue too. The callback
    // clears the old preview and reports the position.
    auto lease = coordinator.acquire_work(
        work, child, [&](std::size_t position) { mark_queued(context.handle, identity.generation, position); });
    if (!lease) {
      generated = std::unexpected(lease.error());
      break;
    }
    // Adds up the waits of all attempts without the generating between them: 300 ms before the
    // first and 200 ms after a preemption give 500 ms.
    context.queue_wait += since(queued);
    auto attempt = coordinator.execute_attempt(*lease, child, [&](std::stop_token stop) {
      return ondevice::engine::generate_summary(coordinator.sidecar(), request, on_preview, on_progress, stop);
    });
    if (attempt.is_done()) {
      lease->release();
      generated = attempt.take();
      break;
    }
    // Read before the reap, which takes the lease away. Both interrupted cases go through the
    // reap, and an error from it ends the run instead of starting another attempt.
    const bool preempted = attempt.is_preempted();
    TRY_VOID(coordinator.reap_after_attempt(std::move(*lease)));
    if (!preempted) {
      generated = std::unexpected(WorkspaceError::cancelled(std::string(ondevice::engine::kAttemptCancelledMessage)));
    }
  }

  // The order of these checks decides the message. A user's cancel comes first, then a preview
  // fault; both stop the child, so the generation's own error would only say it was cancelled and
  // hide the reason.
  if (context.token.stop_requested()) return std::unexpected(run_cancelled());
  {
    std::lock_guard lock(context.stop_mutex);
    if (context.stop_reason) {
      return std::unexpected(WorkspaceError::validation(std::string(ds::message(*context.stop_reason))));
    }
  }
  auto generation = TRY(std::move(*generated));
  // The engine must have read as many tokens as the preparation counted. A difference means the
  // context budget was checked against another count, so the draft is refused.
  if (generation.prompt_tokens != prepared.prompt_tokens) {
    platform::log::error("summary tokenizer counts did not agree");
    return std::unexpected(WorkspaceError::model_unavailable("Couldn't create a draft. Try again."));
  }
  // Logged before the output's checks, so a rejected draft's reading and writing times are known too.
  log_timing(generation, context.queue_wait, since(context.started));
  auto checked = ds::generation::validate_output(generation.text, {identity.sources}, format);
  if (!checked) {
    platform::log::warning("summary output rejected reason={} generated_tokens={} token_limit={}", checked.error(),
                           generation.generated_tokens, generation.reached_token_limit);
    return std::unexpected(
        WorkspaceError::validation(std::string(ds::message(checked.error(), generation.reached_token_limit))));
  }
  // One citation of an unknown source is enough to reject the whole draft.
  if (checked->counts.unknown_citations > 0) {
    platform::log::warning("summary output rejected reason=citation_unknown unknown={}",
                           checked->counts.unknown_citations);
    return std::unexpected(
        WorkspaceError::validation("The draft cited a source that was not in this session. Try again."));
  }
  // An answer without a document is valid: it is still stored, and end_run then reports that
  // nothing relevant was found. With a document, rendering and terminology may change the text, so
  // the validation and the style comparison come after them and judge what will be stored.
  if (checked->document) {
    auto& document = *checked->document;
    domain::notes::learning::editor::render(document, format, prepared.scoped);
    domain::notes::learning::terminology::check_document(document, prepared.terminology);
    TRY_VOID(ds::validate_document(document));
    if (prepared.copies_style_example(domain::notes::searchable_document(document))) {
      return std::unexpected(WorkspaceError::internal("Generated draft contained text identical to a style example."));
    }
  }
  // A handle that refuses the stage ends the run before anything is written; false is reported as
  // a cancellation.
  if (!context.handle.summarizing(JobStage::Saving, std::uint8_t{100}, std::nullopt)) return false;

  const ds::SummaryProvenance provenance = draft_provenance(prepared, generation);

  const bool stored = TRY(core::tasks::blocking([&]() -> Result<bool> {
    // Gets the run's own token rather than the child's, so a cancel can still reach the storing
    // step.
    const bool kept = TRY(vault::notes::summary::persist_summary(*parts_.vault, identity, *checked, provenance,
                                                                 context.token.get_token()));
    // The draft is stored: a refused notice is logged rather than failing a job whose result exists.
    if (kept && parts_.knowledge) {
      if (auto told = parts_.knowledge->source_changed(identity.session_id); !told) {
        platform::log::warning("summary index notice failed code={}", told.error().code());
      }
    }
    return kept;
  }));
  if (!stored) return false;
  // Set only after a successful store; end_run picks its completion message by it.
  context.stored_document = checked->document.has_value();
  return true;
}

// The last step of a run: gives back an unused claim, removes the live entry, sets the job's final
// status and drops the registration.
void SummaryService::end_run(RunContext& context, Result<bool> outcome) {
  const auto& identity = context.prepared->identity;
  // A stored draft needs no release; an error or a false outcome does, or the session would keep
  // the claim of a run that has ended.
  if (!outcome || !*outcome) release(identity);
  {
    std::lock_guard lock(runs_mutex_);
    // The generation is compared so that an older run cannot remove the entry of a newer one under
    // the same job id. Storing comes before this removal, so a reader that finds no entry after a
    // success can read the stored draft.
    if (auto it = runs_.find(context.handle.id()); it != runs_.end() && it->second.generation == identity.generation) {
      runs_.erase(it);
    }
  }
  const std::string cancelled(run_cancelled().message());
  // True completes the job even if a cancel came after the storing. False, or an error with the
  // run's token stopped, counts as cancelled; other errors fail the job with their own message.
  if (outcome && *outcome) {
    context.handle.complete(context.stored_document
                                ? "Draft ready for review."
                                : "No relevant therapy-session information was found. No summary was created.");
  } else if (outcome || context.token.stop_requested()) {
    context.handle.finish_with(workflow::jobs::JobStatus::Cancelled, cancelled, std::nullopt);
  } else {
    const std::string message = outcome.error().message();
    context.handle.finish_with(workflow::jobs::JobStatus::Failed, message, message);
  }
  context.registration.reset();
  // The prompt is wiped with the run's last reference.
}

}  // namespace talvorin::services::summary
