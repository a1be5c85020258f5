// Everything an assistant turn reads of the workspace before it asks the model, in one read so
// the turn sees one consistent snapshot: the assistant's scope, whether any session is active,
// and the attached context (one session with its client and the note that stands for it, else
// its transcript; or a client with its newest sessions that have a finalised note), with the
// current source version of each session the records rest on, and the workspace's clients. The
// sessions the turn already holds are checked current in the same read. Takes the connection-state lock once. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/message_view.hpp"
#include "domain/assistant/provenance.hpp"
#include "domain/client/client.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/transcript_line.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

// A client's history holds at most this many sessions.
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

// The attached records: one session (with its note, else its transcript lines), or a client's
// newest sessions with a finalised note, oldest first. `versions` holds, in the order they were
// read, the source version of every session they rest on, one entry for each use (a session
// first as read, then with its transcript when the records use it).
struct AttachedRecords {
  domain::client::ClientRecord client;
  std::optional<domain::session::SessionRecord> session;
  std::optional<AttachedNote> note;
  std::vector<domain::session::TranscriptLineRecord> lines;
  std::vector<AttachedSession> history;
  std::vector<domain::assistant::AssistantSourceVersion> versions;
};

// The workspace's clients, each with its id and name, in the list's order, and the client of
// every session held or attached: what the answer checks hold a client's name to.
struct TurnClients {
  std::vector<std::pair<std::string, std::string>> clients;
  std::map<std::string, std::string> session_clients;
};

struct TurnRecords {
  domain::assistant::AssistantScope scope = domain::assistant::AssistantScope::WorkspaceOnly;
  bool has_sessions = false;
  std::optional<AttachedRecords> attached;
  std::optional<TurnClients> clients;  // read only when a session is held or attached
};

// `held`: the sessions the turn has bound already; a change to any of them refuses the read.
Result<TurnRecords> read_turn_records(Vault& vault,
                                      const std::optional<domain::assistant::AttachedContextDescriptor>& context,
                                      const std::vector<domain::assistant::AssistantSourceVersion>& held);

}  // namespace talvorin::vault::assistant
