/*
 * Turns a request for a draft into a claimed, listed and running job, and answers for that job
 * while it lives. start_owned and restart_job work on a thread of their own: prepare builds the
 * prompt and claims the session in the vault, and launch takes the result with a job handle and
 * spawns the run. From then on cancel, view and mark_queued reach the run through its entry in
 * runs_, guarded by runs_mutex_. Once prepare has succeeded, a path that does not launch must give
 * the claim back, or the session stays claimed with no run behind it.
 */
#include "services/summary/summary_service.hpp"

#include <stop_token>
#include <thread>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/learning/prompt_compile.hpp"
#include "domain/notes/learning/style.hpp"
#include "domain/notes/summary_prompt.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/summary/run_context.hpp"
#include "vault/consent/consent.hpp"
#include "vault/notes/summary.hpp"
#include "vault/sessions/sessions.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::summary {

namespace {

namespace ds = domain::notes::summary;
namespace dl = domain::notes::learning;
using domain::session::CaptureMode;

constexpr std::string_view kRequestStopped = "The summary request stopped unexpectedly.";
constexpr std::string_view kCreationCancelled = "Summary creation cancelled.";

// Returns what the work returns, so the caller waits here for the answer although the work runs
// elsewhere.
template <class Work>
auto detached_start(Work work) -> decltype(work()) {
  return core::tasks::run_on_own_thread(std::move(work), WorkspaceError::internal(std::string(kRequestStopped)));
}

// One share of the workspace held across several blocking steps.
auto shared_access(vault::Vault& vault) -> Result<std::shared_ptr<std::remove_cvref_t<decltype(*vault.try_access())>>> {
  // Held by a shared pointer so that each blocking step can be given a copy; the access ends when
  // the last copy goes.
  auto guard = TRY(vault.try_access());
  return std::make_shared<decltype(guard)>(std::move(guard));
}

WorkspaceError job_not_listed() { return WorkspaceError::not_found("This job is no longer listed."); }

// For clean-up after the outcome is already decided: the failure is logged and the caller keeps
// its own result.
void log_release_failure(const WorkspaceError& error) {
  platform::log::warning("summary run could not be reset ({})", error.code());
}

// Approved note terminology: every alias of a term is replaced by the term where that is safe.
void add_terminology(const std::vector<domain::vocabulary::VocabularyEntry>& entries,
                     std::vector<dl::terminology::TermReplacement>& out,
                     std::vector<dl::AppliedLearningEntry>& applied) {
  // The limit counts terms, not aliases: a term with three aliases adds three replacements but one
  // applied entry. Unapproved terms and terms without aliases do not use it up.
  constexpr std::size_t kCheckedTerms = 256;
  for (const auto& entry : entries) {
    if (!entry.approved || entry.aliases.empty()) continue;
    if (applied.size() >= kCheckedTerms) break;
    for (const auto& alias : entry.aliases) out.push_back({entry.term, alias});
    applied.push_back({entry.id, entry.revision});
  }
}

std::string session_own_text(const vault::notes::summary::SummarySnapshot& snapshot) {
  // A recap's own text is the session's notes; a transcript's is its lines, each ended by a
  // newline so that the last word of one does not run into the first of the next.
  if (snapshot.from_recap) return snapshot.session.notes;
  std::string text;
  for (const auto& line : snapshot.lines) {
    text += line.text;
    text.push_back('\n');
  }
  return text;
}

}  // namespace

bool PreparedSummary::copies_style_example(std::string_view draft_text) const {
  // Without examples there is nothing to copy, so the comparison is skipped.
  if (style_examples.empty()) return false;
  return dl::style::leaks_eight_words(style_examples.view(), draft_text, session_text.view());
}

std::shared_ptr<SummaryService> SummaryService::create(Parts parts) {
  // The constructor is private, so make_shared cannot call it. The object has to be owned by a
  // shared pointer, because starting and launching call shared_from_this.
  return std::shared_ptr<SummaryService>(new SummaryService(std::move(parts)));
}

Result<JobRecord> SummaryService::start_owned(NoteInput input) {
  // Taken on the caller's thread, so a refused access returns before a thread is started. The work
  // then owns it until launch has returned.
  auto access = TRY(parts_.vault->try_access());
  return detached_start(
      [self = shared_from_this(), access = std::move(access), input = std::move(input)]() mutable -> Result<JobRecord> {
        // An explicit start may replace an edited draft, hence true; a restart passes false.
        auto prepared = TRY(self->prepare(input, true));
        const bool recap = !input.client_speaker_id.has_value();
        auto handle = self->parts_.jobs->create_with_speaker(
            workflow::jobs::JobKind::summary(prepared->identity.session_id, input.format_id),
            std::string(recap ? kRecapJobLabel : kTranscriptJobLabel), input.client_speaker_id);
        return self->launch(std::move(prepared), std::move(handle));
      });
}

// Gathers all that a run needs and claims the session as its last step that can fail. With
// `replace` false, a draft the user has edited is refused instead of being overwritten.
Result<std::shared_ptr<PreparedSummary>> SummaryService::prepare(const NoteInput& input, bool replace) {
  auto access = TRY(shared_access(*parts_.vault));
  const auto& vault = parts_.vault;
  auto snapshot =
      TRY(core::tasks::workspace_blocking(access, [vault, input]() -> Result<vault::notes::summary::SummarySnapshot> {
        if (!input.client_speaker_id)
          return vault::notes::summary::recap_snapshot(*vault, {input.session_id, input.format_id});
        return vault::notes::summary::summary_snapshot(*vault,
                                                       {input.session_id, *input.client_speaker_id, input.format_id});
      }));
  if (snapshot.draft_edited && !replace) {
    return std::unexpected(WorkspaceError::conflict("Open the summary to replace your edited draft."));
  }
  // Checked before the tokenizer is opened from the model's folder, so a model that is not ready
  // gives its own error.
  TRY_VOID(parts_.models->state().require_ready(domain::speech::ModelCapability::Summary));
  const std::string model_dir = ondevice::models::language_model_directory(parts_.models->state().models_folder());

  return core::tasks::workspace_blocking(
      access,
      [this, vault, model_dir, snapshot = std::move(snapshot)]() mutable -> Result<std::shared_ptr<PreparedSummary>> {
        std::string base;
        if (snapshot.from_recap) {
          base = TRY(ds::build_recap_prompt(snapshot.session.notes, snapshot.format));
        } else {
          // The speaker is optional in the snapshot and is dereferenced just below, so its absence
          // has to be refused here.
          if (!snapshot.client_speaker_id) {
            return std::unexpected(WorkspaceError::validation("Choose a speaker from this session."));
          }
          base = TRY(ds::build_prompt(snapshot.session, snapshot.lines, *snapshot.client_speaker_id, snapshot.format));
        }
        core::secret::SecretString bare(std::move(base));
        auto tokenizer = TRY(tokenizers_.open(model_dir));
        const std::size_t bare_tokens = TRY(tokenizer->count(bare.view()));
        // The prompt without guidance must fit by itself; if it does not, no preferences need
        // compiling.
        TRY_VOID(ds::check_context_budget(bare_tokens));

        // A block's share of the prompt: what it adds where it is inserted, with the prompt's end
        // around it for the merges across the boundary.
        const auto inserted = TRY(language_model::optional_counter(*tokenizer, bare.view()));
        const dl::prompt::BlockMeasure measure = [&](std::optional<std::string_view> block) -> Result<std::size_t> {
          // No block adds no tokens.
          if (!block) return std::size_t{0};
          return inserted.count(*block);
        };
        auto compiled = TRY(dl::prompt::compile(snapshot.format, snapshot.preferences.preferences,
                                                snapshot.preferences.terminology, measure));
        std::string guidance;
        // The header is added only when there is text to follow it, so a session without
        // preferences gets no empty section.
        if (!compiled.text.empty()) guidance = std::string(dl::prompt::kPreferencesHeader) + compiled.text;
        // A long transcript is counted once: the fit asks for the bare prompt again when no guidance fits.
        const dl::prompt::PromptMeasure prompt_measure = [&](std::string_view prompt) -> Result<std::size_t> {
          if (prompt == bare.view()) return bare_tokens;
          return tokenizer->count(prompt);
        };
        core::secret::SecretString fitted(
            TRY(dl::prompt::fit_prompt(bare.view(), guidance, "", ds::kPromptTokenLimit, prompt_measure)));
        // The count the run later compares with the engine's own. For the bare prompt it is the
        // number already known; otherwise the fitted prompt is counted as a whole.
        const std::size_t tokens = TRY(prompt_measure(fitted.view()));

        auto& receipt = snapshot.preferences.receipt;
        // Filled in as if all the guidance had been used, then reduced below if it was left out.
        receipt.preferences = compiled.preferences;
        receipt.terminology = compiled.terminology;
        receipt.preference_tokens = compiled.tokens;
        // A fitted prompt equal to the bare one, although there was guidance, shows that the
        // guidance was dropped. Without the second condition, a session with no guidance text
        // would be treated the same way.
        if (fitted.equals(bare.view()) && !compiled.text.empty()) {
          // The guidance did not fit: only what the rendering applies by itself stays applied.
          std::erase_if(receipt.preferences, [&](const dl::AppliedLearningEntry& entry) {
            // Scoped preferences stay because the run hands them to the editor when it renders the
            // draft. With preferences A, B and C of which only B is scoped, the receipt keeps B.
            return std::none_of(compiled.scoped.begin(), compiled.scoped.end(),
                                [&](const dl::ScopedPreference& p) { return p.id == entry.id; });
          });
          receipt.terminology.clear();
          receipt.preference_tokens = 0;
        }
        auto prepared = std::make_shared<PreparedSummary>();
        // Replacements made after generation are recorded apart from the terminology cleared
        // above, as they do not depend on the prompt. The receipt must be complete here, because
        // the snapshot that holds it goes to begin_summary next.
        add_terminology(snapshot.preferences.terminology, prepared->terminology, receipt.post_checked_terminology);
        TRY_VOID(ds::check_context_budget(tokens));
        // Placed after every check that can refuse, so an earlier refusal leaves no claim to undo;
        // only assignments follow.
        prepared->identity = TRY(vault::notes::summary::begin_summary(*vault, snapshot));
        prepared->prompt = std::move(fitted);
        prepared->prompt_tokens = tokens;
        prepared->scoped = std::move(compiled.scoped);
        prepared->session_text = core::secret::SecretString(session_own_text(snapshot));
        return prepared;
      });
}

// Takes over the claim made by prepare: every failure here releases it, and after the spawn
// end_run is responsible for it.
Result<JobRecord> SummaryService::launch(std::shared_ptr<PreparedSummary> prepared, workflow::jobs::JobHandle handle) {
  auto record = parts_.jobs->get(handle.id());
  if (!record) {
    release(prepared->identity);
    return std::unexpected(WorkspaceError::internal("The summary job was not recorded."));
  }
  auto context = std::make_shared<RunContext>(std::move(prepared), handle);
  // Wrapped in a lambda so that a failed registration, a refused access and missing consent all
  // reach the one clean-up below.
  auto registered = [&]() -> Status {
    context->registration.emplace(
        TRY(parts_.jobs->register_workspace_run(handle, context->token, context->prepared->identity.session_id)));
    // A recap run stops here: the transcription and analysis consent is required only for drafts
    // from a transcript.
    if (context->prepared->from_recap()) return {};
    auto access = TRY(parts_.vault->try_access());
    return core::tasks::workspace_blocking(
        std::move(access), [vault = parts_.vault, session = context->prepared->identity.session_id] {
          return vault::consent::require_session_consent(*vault, session,
                                                         domain::consent::ConsentScope::TranscriptionAndAnalysis);
        });
  }();
  // The job is already listed, so it has to be given a final status as well as its claim released;
  // the caller still gets the actual error.
  if (!registered) {
    release(context->prepared->identity);
    handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kCreationCancelled), std::nullopt);
    context->registration.reset();
    return std::unexpected(registered.error());
  }
  {
    // The entry must be in place before the thread starts. Otherwise early previews would find no
    // entry and be dropped, and a quick run could end first and leave an entry that nothing
    // removes. The entry's token is a copy of the run's stop source and shares its state, so
    // stopping one stops both.
    std::lock_guard lock(runs_mutex_);
    runs_.insert_or_assign(handle.id(),
                           RunEntry{context->prepared->identity.session_id, context->prepared->identity.generation,
                                    context->token, context->prepared->identity.format, std::nullopt});
  }
  (void)core::tasks::runtime().spawn_thread(
      [self = shared_from_this(), context](std::stop_token) { self->run(context); });
  // The record read at the top, so it shows the job as it was before the run began.
  return *record;
}

Result<JobRecord> SummaryService::cancel(std::string_view job_id) {
  std::optional<std::stop_source> token;
  {
    std::lock_guard lock(runs_mutex_);
    // Copies the stop source, which shares its state with the run's, so it stays usable if the run
    // ends and its entry is erased meanwhile.
    if (auto it = runs_.find(job_id); it != runs_.end()) token = it->second.token;
  }
  // Outside the lock: stopping runs the generation's stop callbacks, which reach the worker.
  if (token) token->request_stop();
  // A job without a live run is not an error; its record is returned unchanged. After a stop the
  // record may still show the job as active, since end_run sets the final status on the run's own
  // thread.
  auto record = parts_.jobs->get(job_id);
  if (!record) return std::unexpected(job_not_listed());
  return *record;
}

Result<JobRecord> SummaryService::restart_job(std::string job_id, workflow::jobs::JobStatus expected) {
  auto access = TRY(shared_access(*parts_.vault));
  return detached_start([self = shared_from_this(), access = std::move(access), job_id = std::move(job_id),
                         expected]() -> Result<JobRecord> {
    auto record = self->parts_.jobs->get(job_id);
    if (!record) return std::unexpected(job_not_listed());
    if (record->kind.type != workflow::jobs::JobType::Summary) {
      return std::unexpected(WorkspaceError::validation("This is not a summary job."));
    }
    // Keeps a retry from touching a job that has moved on, for example one that is already running
    // again.
    if (record->status != expected) {
      return std::unexpected(WorkspaceError::conflict("Only a draft that failed can be tried again."));
    }
    auto session =
        TRY(core::tasks::workspace_blocking(access, [vault = self->parts_.vault, id = record->kind.session_id] {
          return vault::sessions::get_session(*vault, id);
        }));
    // Starts without a speaker, which prepare reads as a recap; sessions with another capture mode
    // get the speaker kept in the job's record, and are refused if it has none.
    NoteInput input{record->kind.session_id, std::nullopt, record->kind.format_id};
    if (session.capture_mode != CaptureMode::NotesOnly) {
      if (!record->summary_client_speaker_id) {
        return std::unexpected(WorkspaceError::conflict("Open the session and create its summary again."));
      }
      input.client_speaker_id = record->summary_client_speaker_id;
    }
    // An edited draft is never replaced by a retry or a resume; the user has to start again from
    // the summary.
    auto prepared = TRY(self->prepare(input, false));
    auto handle = self->parts_.jobs->restart(job_id);
    // The session was claimed by prepare before the job table refused the restart, so the claim is
    // given back here, under the access already held.
    if (!handle) {
      auto ended = core::tasks::workspace_blocking(access, [vault = self->parts_.vault, run = prepared->identity] {
        return vault::notes::summary::finish_summary_run(*vault, run);
      });
      if (!ended) log_release_failure(ended.error());
      return std::unexpected(WorkspaceError::conflict("This summary is already being created."));
    }
    return self->launch(std::move(prepared), std::move(*handle));
  });
}

Result<JobRecord> SummaryService::resume_paused(std::string job_id) {
  return restart_job(std::move(job_id), workflow::jobs::JobStatus::Paused);
}

void SummaryService::resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles) {
  // Each resume waits until its run is launched or refused, so the paused drafts are prepared one
  // after another. Jobs that are gone or of another type are passed over.
  for (auto handle : handles) {
    auto record = parts_.jobs->get(handle.id());
    if (!record || record->kind.type != workflow::jobs::JobType::Summary) continue;
    if (auto resumed = resume_paused(handle.id()); !resumed) {
      // A draft that cannot run again says why instead of waiting paused for ever.
      handle.finish_with(workflow::jobs::JobStatus::Failed, resumed.error().message(), resumed.error().message());
    }
  }
}

// Gives back a session's claim. It returns nothing, because its callers are already ending with a
// result of their own.
void SummaryService::release(const vault::notes::summary::SummaryRunIdentity& run) {
  auto ended = core::tasks::blocking(
      [vault = parts_.vault, run] { return vault::notes::summary::finish_summary_run(*vault, run); });
  if (!ended) log_release_failure(ended.error());
}

void SummaryService::mark_queued(workflow::jobs::JobHandle& handle, std::int64_t generation, std::size_t position) {
  {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(handle.id());
    if (it == runs_.end() || it->second.generation != generation || it->second.token.stop_requested()) return;
    // Waiting in the queue again means the attempt that wrote the preview was preempted. The next
    // attempt writes from the beginning, so the old partial text must not stay on show.
    it->second.preview.reset();
  }
  std::optional<nlohmann::ordered_json> blocker;
  // Asked after the lock is released, as this calls into the coordinator.
  if (auto active = parts_.models->active_blocker()) blocker = active->to_json();
  handle.queued_behind(position, blocker);
}

Result<ds::SummaryState> SummaryService::view(std::string_view session_id) {
  const std::string id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  // The access comes before runs_mutex_, which is the lock order the service keeps.
  auto access = TRY(parts_.vault->try_access());
  std::optional<ds::SummaryState> live;
  {
    std::lock_guard lock(runs_mutex_);
    // Entries are keyed by job, so the session is searched for. A run that has been asked to stop
    // is passed over, and the page shows the stored state even before the run has ended.
    for (const auto& [job, entry] : runs_) {
      if (entry.session_id != id || entry.token.stop_requested()) continue;
      live.emplace();
      live->kind = ds::SummaryState::Kind::Streaming;
      // Stays empty until the first preview arrives; the state is still reported as streaming.
      live->document = entry.preview;
      live->format = entry.format;
      break;
    }
  }
  return core::tasks::workspace_blocking(
      std::move(access), [vault = parts_.vault, id, live = std::move(live)]() -> Result<ds::SummaryState> {
        if (!live) return vault::notes::summary::get_summary(*vault, id);
        // The live answer needs nothing from the vault, but the empty call makes a vault that
        // cannot give a connection return its error instead of the preview.
        TRY_VOID(vault->with_connection([](vault::Connection&) -> Status { return {}; }));
        return *live;
      });
}

std::size_t SummaryService::running() const {
  // A cancelled run is still counted until end_run removes its entry.
  std::lock_guard lock(runs_mutex_);
  return runs_.size();
}

}  // namespace talvorin::services::summary
