// The vault side of drafting a note with the language model: a snapshot of what the draft is
// written from (a therapy session's transcript, or a notes-only session's recap), the claim a
// run takes on its session (`summary_active` with a new `summary_generation`), storing the
// checked draft only while the run is current and nothing it was written from has changed, and
// releasing the claim of a run that ends without a draft. Each operation takes the vault's
// locks itself; the model never runs under a lock. Storing a draft is audited (`note_drafted`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/notes/summary_value.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/transcript_line.hpp"
#include "vault/notes/learning.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::summary {

struct SummarySnapshot {
  std::optional<std::int64_t> summary_revision;
  notes::learning::GenerationPreferences preferences;
  domain::session::SessionRecord session;
  std::vector<domain::session::TranscriptLineRecord> lines;
  domain::notes::NoteFormat format;
  std::optional<std::string> client_speaker_id;
  std::int64_t source_revision = 0;
  bool from_recap = false;
  bool draft_edited = false;
};

struct SummaryRunIdentity {
  std::optional<std::int64_t> expected_revision;
  domain::notes::learning::AppliedLearningReceipt receipt;
  std::string session_id;
  domain::notes::NoteFormat format;
  std::optional<std::string> client_speaker_id;
  std::int64_t generation = 0;
  std::int64_t source_revision = 0;
  std::int64_t speaker_revision = 0;
  // The sources the draft may cite, by label: "L1".. for transcript lines, "R1".. for recap sentences.
  std::map<std::string, domain::notes::EvidenceSource, std::less<>> sources;
  bool from_recap = false;
};

Result<SummarySnapshot> summary_snapshot(Vault& vault, const domain::notes::summary::StartSummaryInput& input);
Result<SummarySnapshot> recap_snapshot(Vault& vault, const domain::notes::summary::DraftNoteFromRecapInput& input);
Result<SummaryRunIdentity> begin_summary(Vault& vault, const SummarySnapshot& snapshot);
// False when the run is no longer its session's current run: then nothing was written.
Result<bool> persist_summary(Vault& vault, const SummaryRunIdentity& run,
                             const domain::notes::summary::ValidatedSummary& output,
                             const domain::notes::summary::SummaryProvenance& provenance, std::stop_token cancel);
// False when another run's generation is current or the session is gone.
Result<bool> finish_summary_run(Vault& vault, const SummaryRunIdentity& run);

}  // namespace talvorin::vault::notes::summary
