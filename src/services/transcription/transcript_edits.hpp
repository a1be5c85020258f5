// TranscriptEdits: the hand edits of finished transcripts. A page that opens a passage takes
// an edit lease (at most 64 open across all sessions); corrections and speaker changes are
// saved under the same lock, so that they never interleave with each other or with a
// transcript commit, which takes the lock through `with_edit_lock` and waits on
// `edits_changed` while a lease names its session.
//
// Lock order: the workspace access (taken first, released last), then `mutex_`. Vault work
// runs on the blocking pool while `mutex_` is held. Every member may be called from any
// thread but the blocking pool's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_edit_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_transcript.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::transcription {

inline constexpr std::size_t kMaxEditLeases = 64;

class TranscriptEdits {
 public:
  // `knowledge` may be null: there is no index to tell yet.
  TranscriptEdits(std::shared_ptr<vault::Vault> vault, std::shared_ptr<knowledge::KnowledgeChanges> knowledge)
      : vault_(std::move(vault)), knowledge_(std::move(knowledge)) {}

  Result<domain::session::TranscriptEditLease> begin_edit(std::string_view session_id);
  // A lease that is not open is no error; waiters are woken either way.
  Status end_edit(std::string_view lease_id);
  Result<domain::session::SessionTranscript> save_correction(
      const domain::session::SaveTranscriptCorrectionInput& input);
  Result<domain::session::SessionRecord> save_speakers(const domain::session::UpdateSessionSpeakersInput& input);
  // The workspace closes: every lease goes.
  void reset_edits();

  std::size_t open_leases() const;
  bool session_has_leases(std::string_view session_id) const;

  // For a transcript commit: waits until no lease names the session or `stop` is requested,
  // then runs `commit` with the lock held. False when stopped before the commit.
  template <class Commit>
  bool with_edit_lock(std::string_view session_id, std::stop_token stop, Commit&& commit) {
    std::unique_lock lock(mutex_);
    edits_changed_.wait(lock, stop, [&] { return !has_lease_locked(session_id); });
    if (stop.stop_requested()) return false;
    commit();
    return true;
  }

 private:
  bool has_lease_locked(std::string_view session_id) const;

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<knowledge::KnowledgeChanges> knowledge_;
  mutable std::mutex mutex_;
  std::condition_variable_any edits_changed_;
  std::map<std::string, std::string, std::less<>> leases_;  // lease id -> session id
};

}  // namespace talvorin::services::transcription
