/*
 * Hands out transcripts for editing and writes corrections and speaker changes to the vault,
 * telling the knowledge index what changed. The methods that reach the vault take the workspace
 * access, then the mutex, and wait for the pool with both in hand. Leases exist in memory only,
 * and a lease blocks commits for its session rather than other edits. Ending or clearing leases
 * wakes the commits waiting in `with_edit_lock`, which then look again for leases of their own
 * session.
 */
#include "services/transcription/transcript_edits.hpp"

#include <algorithm>

#include "core/tasks/blocking.hpp"
#include "domain/identifier.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_edits.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::transcription {
namespace {

namespace ds = domain::session;

// Whether the roster the page sees changed beyond the speaker revision.
bool roster_differs(const ds::SessionRecord& before, const ds::SessionRecord& after) {
  // Comparing the sizes first keeps the index in the loop within both lists. Speakers are compared
  // by position, so the same speakers in another order count as a change.
  if (before.self_speaker_id != after.self_speaker_id || before.speakers.size() != after.speakers.size()) return true;
  for (std::size_t i = 0; i < before.speakers.size(); ++i) {
    const auto& a = before.speakers[i];
    const auto& b = after.speakers[i];
    if (a.id != b.id || a.name != b.name || a.color != b.color || a.role != b.role) return true;
  }
  return false;
}

}  // namespace

// The transcript is read and its lease recorded under one hold of the mutex, so no commit can
// replace the text in between. A refusal or failed read leaves no lease behind.
Result<ds::TranscriptEditLease> TranscriptEdits::begin_edit(std::string_view session_id) {
  auto access = TRY(vault_->try_access());
  std::lock_guard lock(mutex_);
  // The 64th lease is still granted; with 64 open the next request is turned away before the vault
  // is read.
  if (leases_.size() >= kMaxEditLeases) {
    return std::unexpected(WorkspaceError::conflict("Finish editing another passage before opening this one."));
  }
  const std::string id(session_id);
  auto transcript = TRY(core::tasks::workspace_blocking(std::move(access), [&]() -> Result<ds::SessionTranscript> {
    const auto session = TRY(vault::sessions::get_session(*vault_, id));
    if (session.archived_at) {
      return std::unexpected(WorkspaceError::conflict("Restore this session before editing its transcript."));
    }
    if (session.capture_mode == ds::CaptureMode::NotesOnly) {
      return std::unexpected(WorkspaceError::conflict("This notes-only session has no audio."));
    }
    return vault::sessions::get_transcript(*vault_, session.id);
  }));
  std::string lease = vault::random_uuid_v4();
  // One session may hold several leases, each under its own random id, and a commit waits until
  // the last of them is gone.
  leases_.emplace(lease, transcript.session_id);
  return ds::TranscriptEditLease{std::move(lease), std::move(transcript)};
}

Status TranscriptEdits::end_edit(std::string_view lease_id) {
  // A malformed token returns here, without waking anyone.
  const auto id = TRY(domain::validate_uuid_id(lease_id, "Edit token"));
  {
    std::lock_guard lock(mutex_);
    if (auto found = leases_.find(id); found != leases_.end()) leases_.erase(found);
  }
  // Notified after the mutex is released, so a woken commit can take it at once. All waiters are
  // woken because commits for different sessions share this one condition variable.
  edits_changed_.notify_all();
  return {};
}

Result<ds::SessionTranscript> TranscriptEdits::save_correction(const ds::SaveTranscriptCorrectionInput& input) {
  auto access = TRY(vault_->try_access());
  std::lock_guard lock(mutex_);
  return core::tasks::workspace_blocking(std::move(access), [&]() -> Result<ds::SessionTranscript> {
    auto transcript = TRY(vault::sessions::save_transcript_correction(*vault_, input));
    if (knowledge_) TRY_VOID(knowledge_->source_changed(transcript.session_id));
    return transcript;
  });
}

Result<ds::SessionRecord> TranscriptEdits::save_speakers(const ds::UpdateSessionSpeakersInput& input) {
  auto access = TRY(vault_->try_access());
  std::lock_guard lock(mutex_);
  return core::tasks::workspace_blocking(std::move(access), [&]() -> Result<ds::SessionRecord> {
    // The old record is read under the same lock as the update, so no other edit made here can
    // show up in the comparison.
    const auto before = TRY(vault::sessions::get_session(*vault_, input.session_id));
    auto after = TRY(vault::sessions::update_session_speakers(*vault_, input));
    if (!knowledge_) return after;
    // At most one notice goes out. A new speaker revision counts as changed source, a mere rename
    // or recolouring as changed metadata, and an update that alters neither sends nothing.
    if (before.speaker_revision != after.speaker_revision) {
      TRY_VOID(knowledge_->source_changed(after.id));
    } else if (roster_differs(before, after)) {
      TRY_VOID(knowledge_->roster_metadata_changed(after.id));
    }
    return after;
  });
}

void TranscriptEdits::reset_edits() {
  {
    std::lock_guard lock(mutex_);
    leases_.clear();
  }
  edits_changed_.notify_all();
}

std::size_t TranscriptEdits::open_leases() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

bool TranscriptEdits::session_has_leases(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return has_lease_locked(session_id);
}

// The caller must hold `mutex_`, as the wait in `with_edit_lock` does; locking again here would
// deadlock, since the mutex is not recursive. Leases are keyed by their own id, so finding a
// session means a scan, over 64 entries at most.
bool TranscriptEdits::has_lease_locked(std::string_view session_id) const {
  return std::any_of(leases_.begin(), leases_.end(), [&](const auto& lease) { return lease.second == session_id; });
}

}  // namespace talvorin::services::transcription
