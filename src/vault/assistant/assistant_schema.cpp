// The assistant tables: chats, their messages and the drafts they produce.
#include "vault/assistant/assistant_schema.hpp"

namespace talvorin::vault::assistant {
namespace {

// A brief's chat carries a client and a 64-character snapshot; an ordinary chat leaves both null.
// Deleting a client removes its brief chats, deleting a chat removes its messages, and deleting a
// session removes its drafts, but SQLite does this only while foreign keys are enabled on the
// connection. UNIQUE (chat_id, seq) allows one message at each position. The json_valid checks
// prove syntax only, so the shape of a column is still tested when it is decoded.
constexpr std::string_view kAssistantTables = R"sql(
CREATE TABLE assistant_chats (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  prepare_client_id TEXT REFERENCES clients(id) ON DELETE CASCADE,
  prepare_snapshot TEXT CHECK (prepare_snapshot IS NULL OR length(prepare_snapshot)=64),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE assistant_messages (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES assistant_chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  text TEXT NOT NULL,
  tool_calls TEXT CHECK (tool_calls IS NULL OR json_valid(tool_calls)),
  tool_results TEXT CHECK (tool_results IS NULL OR json_valid(tool_results)),
  citations TEXT CHECK (citations IS NULL OR json_valid(citations)),
  attached_context TEXT CHECK (attached_context IS NULL OR json_valid(attached_context)),
  workflow TEXT,
  source_versions TEXT NOT NULL CHECK (json_valid(source_versions)),
  provenance TEXT NOT NULL CHECK (json_valid(provenance)),
  created_at TEXT NOT NULL,
  UNIQUE (chat_id, seq)
);
CREATE TABLE assistant_drafts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('gp_update', 'referral', 'session_summary', 'between_session_sheet')),
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source_note_version INTEGER NOT NULL CHECK (source_note_version >= 1),
  recipient_name TEXT NOT NULL,
  recipient_organization TEXT NOT NULL,
  recipient_address TEXT NOT NULL,
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  provenance TEXT NOT NULL CHECK (json_valid(provenance)),
  citations TEXT NOT NULL CHECK (json_valid(citations)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX assistant_chats_prepare_client_idx ON assistant_chats(prepare_client_id, created_at DESC);
CREATE INDEX assistant_messages_chat_idx ON assistant_messages(chat_id, seq);
CREATE INDEX assistant_drafts_session_idx ON assistant_drafts(session_id);
)sql";

}  // namespace

// Meant for a database without these tables: the statements have no IF NOT EXISTS, so a second run
// fails at the first table. The clients and sessions tables are referred to here but created
// elsewhere.
Status initialize(Connection& connection) { return connection.exec_or_error(kAssistantTables); }

}  // namespace talvorin::vault::assistant
