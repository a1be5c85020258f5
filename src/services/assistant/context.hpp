// The records the clinician attached to a chat (one session, or one client's history) as one
// text of untrusted-record-data blocks, every excerpt registered in the turn under its source
// tag so the answer may cite it. Reading binds the records' sessions in the turn and needs no
// tokenizer, so a question is kept with its sources before anything slow; rendering then only
// measures and registers. Reads the vault on the caller's thread (a blocking step).
#pragma once

#include <string>

#include <optional>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/message_view.hpp"
#include "domain/client/client.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/transcript_line.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

inline constexpr std::size_t kClinicianNotesBudget = 2'000;
inline constexpr std::size_t kSessionNoteBudget = 3'000;
inline constexpr std::size_t kTranscriptBudget = 3'000;
inline constexpr std::size_t kDigestBudget = 4'000;
inline constexpr std::size_t kNewestSessionBudget = 12'000;
inline constexpr std::size_t kHistorySessions = 10;

// The note that stands for an attached session: its finalised note, else its summary draft.
struct AttachedNote {
  domain::notes::NoteFormat format;
  domain::notes::summary::EditorNode document;
  std::optional<std::int64_t> version;  // a finalised note's
  std::string kind;                     // "finalised note v3", "summary draft"
};

// One of a client's sessions with its newest finalised note.
struct AttachedSession {
  domain::session::SessionRecord session;
  domain::notes::NoteVersion note;
};

// The attached records as read: one session (with its note, else its transcript lines), or a
// client's newest sessions with a finalised note, oldest first.
struct AttachedRecords {
  domain::client::ClientRecord client;
  std::optional<domain::session::SessionRecord> session;
  std::optional<AttachedNote> note;
  std::vector<domain::session::TranscriptLineRecord> lines;
  std::vector<AttachedSession> history;
};

class ContextAssembler {
 public:
  explicit ContextAssembler(std::shared_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}
  // `read`, then `render`.
  Result<std::string> assemble(const da::AttachedContextDescriptor& context, Turn& turn,
                               const PromptCounter& count) const;
  Result<AttachedRecords> read(const da::AttachedContextDescriptor& context, Turn& turn) const;
  static Result<std::string> render(const AttachedRecords& records, Turn& turn, const PromptCounter& count);

 private:
  Result<AttachedRecords> read_session(const std::string& session_id, Turn& turn) const;
  Result<AttachedRecords> read_client_history(const std::string& client_id, Turn& turn) const;
  static Result<std::string> this_session(const AttachedRecords& records, Turn& turn, const PromptCounter& count);
  static Result<std::string> client_history(const AttachedRecords& records, Turn& turn, const PromptCounter& count);

  std::shared_ptr<vault::Vault> vault_;
};

}  // namespace talvorin::services::assistant
