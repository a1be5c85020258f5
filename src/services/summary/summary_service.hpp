// SummaryService: drafts a session's note with the on-device language model as a background
// job. A start prepares everything first (snapshot, prompt within the token budget, the
// session's claim in the vault), so a refusal leaves no job; only then is the job listed and
// its run launched. The run (summary_run.cpp) leases the engine, relays stages and a live
// preview, checks the model's answer against the session's sources and stores the draft.
// Cancel, retry, resume after unlock and the page's view of a running draft go through here.
//
// Thread contract: shared by reference counting; every member may be called from any thread
// but the blocking pool's and may block until its answer. Lock order: the workspace access,
// then `runs_mutex_`, which is held only for lookups, inserts, removals and preview swaps,
// never across a vault call, an engine exchange or a job-table update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notes/editor_node.hpp"
#include "domain/notes/learning/editor.hpp"
#include "domain/notes/learning/terminology.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/summary_records.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "core/ipc/workspace_error.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "core/secret/secret_bytes.hpp"
#include "services/language_model/language_model_tokenizer.hpp"
#include "vault/notes/summary_runs.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::summary {

using workflow::jobs::JobRecord;

inline constexpr std::string_view kTranscriptJobLabel = "Create summary";
inline constexpr std::string_view kRecapJobLabel = "Draft note from recap";

// A draft from a transcript names the client's speaker; one from a recap does not.
struct NoteInput {
  std::string session_id;
  std::optional<std::string> client_speaker_id;
  std::string format_id;
};

// What a run drafts from: everything the preparation decided, owned by the run. The prompt and
// the texts the style check compares are wiped when released.
struct PreparedSummary {
  vault::notes::summary::SummaryRunIdentity identity;
  core::secret::SecretString prompt;
  std::size_t prompt_tokens = 0;
  std::vector<domain::notes::learning::ScopedPreference> scoped;
  std::vector<domain::notes::learning::terminology::TermReplacement> terminology;
  core::secret::SecretString style_examples;
  core::secret::SecretString session_text;

  bool from_recap() const { return identity.from_recap; }
  std::size_t source_count() const { return identity.sources.size(); }
  // The draft repeats eight words of a style example that the session's own text lacks.
  bool copies_style_example(std::string_view draft_text) const;
};

class SummaryService : public std::enable_shared_from_this<SummaryService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<ondevice::engine::ModelCoordinator> models;
    std::shared_ptr<workflow::jobs::JobManager> jobs;
    std::shared_ptr<knowledge::KnowledgeChanges> knowledge;  // may be null: no index yet
    language_model::LanguageModelTokenizerLoader tokenizer = language_model::load_model_tokenizer;
    // The whole-road benchmark's seam, never set by the application: the draft writes this many
    // tokens at most and a fault in its streamed preview does not stop it, so random weights, whose
    // text the streaming checks stop within a few statements, still write a real draft's length.
    // The finished text is checked as always.
    std::optional<std::uint64_t> scripted_draft_tokens;
  };
  static std::shared_ptr<SummaryService> create(Parts parts);

  Result<JobRecord> start_owned(NoteInput input);
  Result<JobRecord> cancel(std::string_view job_id);
  // A failed job tried again (`expected` Failed) or a paused one resumed (`expected` Paused).
  Result<JobRecord> restart_job(std::string job_id, workflow::jobs::JobStatus expected);
  Result<JobRecord> resume_paused(std::string job_id);
  // After an unlock: each paused summary job among `handles` runs again.
  void resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles);
  // The session's draft as the page shows it: a running draft's preview, else the stored state.
  Result<domain::notes::summary::SummaryState> view(std::string_view session_id);

  // Runs launched and not yet ended.
  std::size_t running() const;
  // Lock, sign-out and the release of the workspace: the tokenizer is dropped, so the next
  // draft reads the model's files again.
  void release_workspace() { tokenizers_.clear(); }
  bool holds_tokenizer() const { return !tokenizers_.empty(); }

 private:
  struct RunEntry {
    std::string session_id;
    std::int64_t generation = 0;
    std::stop_source token;
    domain::notes::NoteFormat format;
    std::optional<domain::notes::summary::EditorNode> preview;
  };
  struct RunContext;

  explicit SummaryService(Parts parts) : parts_(std::move(parts)) {}

  Result<std::shared_ptr<PreparedSummary>> prepare(const NoteInput& input, bool replace);
  Result<JobRecord> launch(std::shared_ptr<PreparedSummary> prepared, workflow::jobs::JobHandle handle);
  void release(const vault::notes::summary::SummaryRunIdentity& run);
  void mark_queued(workflow::jobs::JobHandle& handle, std::int64_t generation, std::size_t position);

  // The run (summary_run.cpp).
  void run(std::shared_ptr<RunContext> context);
  Result<bool> generate_and_store(RunContext& context);
  void show_preview(RunContext& context, domain::notes::summary::EditorNode document);
  void end_run(RunContext& context, Result<bool> outcome);

  Parts parts_;
  language_model::LanguageModelTokenizerCache tokenizers_{parts_.tokenizer};
  mutable std::mutex runs_mutex_;
  std::map<std::string, RunEntry, std::less<>> runs_;  // job id -> live run
};

}  // namespace talvorin::services::summary
