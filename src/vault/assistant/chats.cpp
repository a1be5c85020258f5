/*
 * Stores assistant chats and their messages and reads them back as views. Reads run under the
 * vault's connection and rebuild messages through decode_assistant_message; changes run in an
 * audited transaction, where creating or deleting a chat also appends an audit event.
 * write_assistant_message is the path for new messages: it prepares the JSON columns, checks that
 * the commit is allowed, places a brief if there is one, inserts the message and checks again.
 * Questions can later be withdrawn, which also puts back the chat's earlier title and time.
 */
#include "vault/assistant/chats.hpp"

#include "core/base/try.hpp"
#include "domain/assistant/message_checks.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "vault/assistant/fingerprint.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/audited_write.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"

namespace talvorin::vault::assistant {
namespace {

namespace da = domain::assistant;
using domain::AssistantError;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;

// The single error for stored content that cannot be decoded, whichever column is at fault.
WorkspaceError undecodable_row() { return WorkspaceError::from_database_failure(); }

// A decoded JSON column, its failure dropped for the one row error.
template <class T>
Result<T> column(std::string_view text, domain::Decoded<T> (*read)(const da::Json&)) {
  const auto value = domain::parse_text(text);
  if (!value) return std::unexpected(undecodable_row());
  auto decoded = read(*value);
  if (!decoded) return std::unexpected(undecodable_row());
  return std::move(*decoded);
}

// A JSON column read straight from its text by its record's strict reader.
template <class T>
Result<T> text_column(std::string_view text, domain::Decoded<T> (*read)(std::string_view)) {
  auto decoded = read(text);
  if (!decoded) return std::unexpected(undecodable_row());
  return std::move(*decoded);
}

template <class T>
Result<std::vector<T>> list_column(const std::optional<std::string>& text,
                                   domain::Decoded<std::vector<T>> (*read)(std::string_view)) {
  // A null column reads as an empty list, so callers cannot tell it from a stored empty array.
  if (!text) return std::vector<T>{};
  return text_column(*text, read);
}

// The new head is assigned back through the reference, so a second event in the same transaction
// follows the first, as when place_brief records a creation and then a deletion.
Status append_chat_event(Connection& tx, AuditHead& head, AuditEventKind kind) {
  head = TRY(append_audit_event(tx, head, kind, std::nullopt));
  return {};
}

// The JSON columns of a message, made before any lock is taken.
struct MessageColumns {
  std::string tool_calls;
  std::string tool_results;
  std::string citations;
  // The one column here that may be absent; it is then stored as SQL NULL and not as JSON text.
  std::optional<std::string> attached_context;
  std::string provenance;
  std::string source_versions;
};

// Needs only the message and no connection, so the encoding work does not lengthen the
// transaction.
MessageColumns message_columns(const AssistantMessageView& m) {
  MessageColumns c;
  c.tool_calls = da::tool_calls_json(m.tool_calls);
  c.tool_results = da::tool_results_json(m.tool_results);
  c.citations = da::citations_json(m.citations);
  if (m.attached_context) c.attached_context = da::to_json(*m.attached_context);
  c.provenance = da::optional_provenance_json(m.provenance);
  c.source_versions = da::source_versions_json(m.sources);
  return c;
}

// Places a brief: refuses records changed since the workflow's fingerprint, creates the brief's
// chat and drops the client's previous brief chat while the clinician never added to it.
Status place_brief(Connection& tx, AuditHead& head, const AssistantMessageView& m, const BriefPlacement& brief) {
  // Computed inside the transaction, so the comparison is made against the records as they stand
  // when the brief is saved.
  const std::string current = TRY(prepare_fingerprint(tx, brief.client_id));
  if (current != brief.snapshot) return domain::fail(AssistantError::BriefOutdated);
  std::optional<std::string> previous;
  {
    // Picks the newest brief chat that still holds exactly one message, the brief itself. With one
    // follow-up question the count is 2 and the chat is kept, so an older untouched one may be
    // picked in its place.
    auto find = TRY(tx.prepare_or_error(
        "SELECT c.id FROM assistant_chats c WHERE c.prepare_client_id=?1 AND (SELECT COUNT(*) FROM assistant_messages "
        "m WHERE m.chat_id=c.id)=1 AND EXISTS(SELECT 1 FROM assistant_messages m WHERE m.chat_id=c.id AND "
        "m.workflow='prepare' AND m.role='assistant') ORDER BY c.created_at DESC LIMIT 1"));
    find.bind(1, brief.client_id);
    if (TRY(find.next_row())) previous = TRY(row::text(find, 0));
  }
  auto insert = TRY(tx.prepare_or_error(
      "INSERT INTO assistant_chats(id,title,prepare_client_id,prepare_snapshot,created_at,updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?5)"));
  // The chat takes the message's creation time for both dates; insert_message then moves
  // updated_at to the time of writing.
  insert.bind(1, m.chat_id).bind(2, brief.title).bind(3, brief.client_id).bind(4, brief.snapshot).bind(5, m.created_at);
  TRY_VOID(insert.run());
  TRY_VOID(append_chat_event(tx, head, AuditEventKind::AssistantChatCreated));
  // The message rows go with the chat through the table's cascade, so only the chat is deleted
  // here.
  if (previous) {
    auto drop = TRY(tx.prepare_or_error("DELETE FROM assistant_chats WHERE id=?1"));
    drop.bind(1, *previous);
    TRY_VOID(drop.run());
    TRY_VOID(append_chat_event(tx, head, AuditEventKind::AssistantChatDeleted));
  }
  return {};
}

// Needs the chat row in place, so a brief's chat must be created before this is called.
Status insert_message(Connection& tx, const AssistantMessageView& m, const MessageColumns& c, std::string_view now) {
  {
    auto exists = TRY(tx.prepare_or_error("SELECT EXISTS(SELECT 1 FROM assistant_chats WHERE id = ?1)"));
    exists.bind(1, m.chat_id);
    // Tested first so that a chat deleted in the meantime is reported as ChatDeleted and not as a
    // failed foreign key.
    if (!TRY(exists.next_row()) || TRY(row::integer(exists, 0)) == 0) return domain::fail(AssistantError::ChatDeleted);
  }
  if (m.seq == 0 && m.role == da::AssistantRole::User && !m.text.empty()) {
    // The first question names the chat, but only while the placeholder title is still there; a
    // title already changed matches no row and stays.
    auto title =
        TRY(tx.prepare_or_error("UPDATE assistant_chats SET title = ?1 WHERE id = ?2 AND title = 'New conversation'"));
    title.bind(1, da::first_question_title(m.text)).bind(2, m.chat_id);
    TRY_VOID(title.run());
  }
  // Uses the time of writing, while the message row below keeps its own created_at. The chat list
  // is sorted by this value.
  auto touch = TRY(tx.prepare_or_error("UPDATE assistant_chats SET updated_at = ?1 WHERE id = ?2"));
  touch.bind(1, now).bind(2, m.chat_id);
  TRY_VOID(touch.run());
  auto insert = TRY(tx.prepare_or_error(
      "INSERT INTO assistant_messages\n"
      "                 (id, chat_id, seq, role, text, tool_calls, tool_results, citations, attached_context, "
      "workflow, source_versions, created_at, provenance)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  // A second message with the same seq in this chat breaks the table's unique rule and the insert
  // fails.
  insert.bind(1, m.id).bind(2, m.chat_id).bind(3, static_cast<std::int64_t>(m.seq)).bind(4, da::as_str(m.role));
  insert.bind(5, m.text).bind(6, c.tool_calls).bind(7, c.tool_results).bind(8, c.citations);
  if (c.attached_context) {
    insert.bind(9, *c.attached_context);
  } else {
    // NULL here is what decoding later reads as no attached context.
    insert.bind_null(9);
  }
  if (m.workflow) {
    insert.bind(10, *m.workflow);
  } else {
    insert.bind_null(10);
  }
  insert.bind(11, c.source_versions).bind(12, m.created_at).bind(13, c.provenance);
  return insert.run();
}

AssistantChatSummary chat_summary(std::string id, std::string title, std::uint32_t count, std::string created,
                                  std::string updated) {
  return AssistantChatSummary{std::move(id), std::move(title), false, count, std::move(created), std::move(updated)};
}

}  // namespace

// Reads by position, from id at 0 to provenance at 12, so each query that feeds it must select the
// columns in that order. The caller must have stepped the statement onto a row first.
Result<AssistantMessageView> decode_assistant_message(const Statement& row) {
  AssistantMessageView m;
  m.id = TRY(row::text(row, 0));
  m.chat_id = TRY(row::text(row, 1));
  m.seq = TRY(row::unsigned32(row, 2));
  const std::string role = TRY(row::text(row, 3));
  m.text = TRY(row::text(row, 4));
  const auto tool_calls = TRY(row::optional_text(row, 5));
  const auto tool_results = TRY(row::optional_text(row, 6));
  const auto citations = TRY(row::optional_text(row, 7));
  const auto attached = TRY(row::optional_text(row, 8));
  m.workflow = TRY(row::optional_text(row, 9));
  // Sources and provenance must be present as text, while the tool and citation columns read above
  // may be null. A message without provenance is still stored as JSON text, which the optional
  // reader accepts.
  m.sources = TRY(text_column<std::vector<AssistantSourceVersion>>(TRY(row::text(row, 10)), da::read_source_versions));
  m.created_at = TRY(row::text(row, 11));
  m.provenance =
      TRY(text_column<std::optional<da::AssistantProvenance>>(TRY(row::text(row, 12)), da::read_optional_provenance));
  const auto parsed_role = da::parse_role(role);
  // An unknown role fails the row instead of falling back to a default speaker.
  if (!parsed_role) return std::unexpected(undecodable_row());
  m.role = *parsed_role;
  m.tool_calls = TRY(list_column<da::ToolCallRecord>(tool_calls, da::read_tool_calls));
  m.tool_results = TRY(list_column<da::ToolResultRecord>(tool_results, da::read_tool_results));
  m.citations = TRY(list_column<da::AssistantCitation>(citations, da::read_citations));
  if (attached) m.attached_context = TRY(column(*attached, da::attached_context_from_json));
  return m;
}

// An unknown chat gives an empty optional and not an error, while a chat without messages gives a
// view with an empty list. One message that cannot be decoded fails the whole chat.
Result<std::optional<AssistantChatView>> get_assistant_chat(Vault& vault, std::string_view chat_id) {
  return vault.with_connection([&](Connection& db) -> Result<std::optional<AssistantChatView>> {
    AssistantChatView view;
    {
      auto chat =
          TRY(db.prepare_or_error("SELECT id, title, created_at, updated_at FROM assistant_chats WHERE id = ?1"));
      chat.bind(1, chat_id);
      if (!TRY(chat.next_row())) return std::optional<AssistantChatView>{};
      view.id = TRY(row::text(chat, 0));
      view.title = TRY(row::text(chat, 1));
      view.created_at = TRY(row::text(chat, 2));
      view.updated_at = TRY(row::text(chat, 3));
    }
    auto messages = TRY(db.prepare_or_error(
        "SELECT id, chat_id, seq, role, text, tool_calls, tool_results, citations, attached_context, workflow, "
        "source_versions, created_at, provenance\n"
        "                 FROM assistant_messages\n"
        "                 WHERE chat_id = ?1\n"
        "                 ORDER BY seq ASC"));
    messages.bind(1, chat_id);
    while (TRY(messages.next_row())) view.messages.push_back(TRY(decode_assistant_message(messages)));
    return std::optional<AssistantChatView>(std::move(view));
  });
}

Result<std::vector<AssistantChatSummary>> list_assistant_chats(Vault& vault) {
  return vault.with_connection([&](Connection& db) -> Result<std::vector<AssistantChatSummary>> {
    // COUNT(m.id) skips nulls. A chat without messages still yields one joined row, so it counts 0
    // here where COUNT(*) would give 1.
    auto rows =
        TRY(db.prepare_or_error("SELECT c.id, c.title, c.created_at, c.updated_at, COUNT(m.id) as message_count\n"
                                "                 FROM assistant_chats c\n"
                                "                 LEFT JOIN assistant_messages m ON m.chat_id = c.id\n"
                                "                 GROUP BY c.id\n"
                                "                 ORDER BY c.updated_at DESC"));
    std::vector<AssistantChatSummary> chats;
    while (TRY(rows.next_row())) {
      // The count is the last selected column, index 4, but comes third among the arguments.
      chats.push_back(chat_summary(TRY(row::text(rows, 0)), TRY(row::text(rows, 1)), TRY(row::unsigned32(rows, 4)),
                                   TRY(row::text(rows, 2)), TRY(row::text(rows, 3))));
    }
    return chats;
  });
}

Result<bool> assistant_chat_exists(Vault& vault, std::string_view chat_id) {
  return vault.with_connection([&](Connection& db) -> Result<bool> {
    auto stmt = TRY(db.prepare_or_error("SELECT EXISTS(SELECT 1 FROM assistant_chats WHERE id=?1)"));
    stmt.bind(1, chat_id);
    // SELECT EXISTS yields a row whether or not the chat is there, so getting none is a database
    // failure and not a negative answer.
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return TRY(row::integer(stmt, 0)) != 0;
  });
}

// The id and title are stored as given, without the checks that renaming makes. An id already in
// use fails on the primary key, and the event is appended only after the insert succeeds.
Result<AssistantChatSummary> create_assistant_chat(Vault& vault, std::string_view chat_id, std::string_view title) {
  const std::string now = now_rfc3339();
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Result<AssistantChatSummary> {
    auto insert = TRY(
        tx.prepare_or_error("INSERT INTO assistant_chats (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
    insert.bind(1, chat_id).bind(2, title).bind(3, now);
    TRY_VOID(insert.run());
    TRY_VOID(append_chat_event(tx, head, AuditEventKind::AssistantChatCreated));
    return chat_summary(std::string(chat_id), std::string(title), 0, now, now);
  });
}

Result<bool> rename_assistant_chat(Vault& vault, std::string_view chat_id, std::string_view title) {
  // Both arguments are checked before the transaction starts, so a bad id or title costs no
  // database work.
  const std::string id = TRY(domain::validate_uuid_id(chat_id, "Chat ID"));
  const std::string cleaned = TRY(da::validated_chat_title(title));
  const std::string now = now_rfc3339();
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead&) -> Result<bool> {
    auto update = TRY(tx.prepare_or_error("UPDATE assistant_chats SET title=?1, updated_at=?2 WHERE id=?3"));
    update.bind(1, cleaned).bind(2, now).bind(3, id);
    TRY_VOID(update.run());
    // SQLite counts matched rows even when the new title equals the old one, so false means that
    // no such chat exists. No audit event is appended for a rename, but the new updated_at moves
    // the chat up the list.
    return tx.changes() > 0;
  });
}

Result<bool> delete_assistant_chat(Vault& vault, std::string_view chat_id) {
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Result<bool> {
    auto drop = TRY(tx.prepare_or_error("DELETE FROM assistant_chats WHERE id = ?1"));
    drop.bind(1, chat_id);
    TRY_VOID(drop.run());
    // Leaving here keeps the audit trail to deletions that took place. Messages removed by the
    // cascade are not part of this count, so it is 1 or 0.
    if (tx.changes() == 0) return false;
    TRY_VOID(append_chat_event(tx, head, AuditEventKind::AssistantChatDeleted));
    return true;
  });
}

Status write_assistant_message(Vault& vault, const AssistantMessageView& message,
                               const std::optional<BriefPlacement>& brief, std::uint64_t close_generation,
                               const std::stop_token& cancel) {
  // The columns and the time are fixed before the transaction, and the lambda only borrows them.
  const MessageColumns columns = message_columns(message);
  const std::string now = now_rfc3339();
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Status {
    // Refuses early, before anything is written, when the sources, the close generation or the
    // stop token no longer allow the commit.
    TRY_VOID(validate_assistant_commit(vault, tx, message.sources, close_generation, cancel));
    // Has to come before the insert, which looks for the chat that this creates.
    if (brief) TRY_VOID(place_brief(tx, head, message, *brief));
    TRY_VOID(insert_message(tx, message, columns, now));
    // The same check runs again as the last step, because a stop or close may arrive during the
    // writes; its failure then becomes the result of the transaction.
    return validate_assistant_commit(vault, tx, message.sources, close_generation, cancel);
  });
}

Result<std::optional<AssistantMessageView>> assistant_message(Vault& vault, std::string_view chat_id,
                                                              std::string_view message_id) {
  return vault.with_connection([&](Connection& db) -> Result<std::optional<AssistantMessageView>> {
    // Both ids must match, so a message that belongs to another chat is reported as absent.
    auto stmt = TRY(db.prepare_or_error("SELECT " + std::string(kMessageColumns) +
                                        " FROM assistant_messages WHERE chat_id=?1 AND id=?2"));
    stmt.bind(1, chat_id).bind(2, message_id);
    if (!TRY(stmt.next_row())) return std::optional<AssistantMessageView>{};
    return std::optional<AssistantMessageView>(TRY(decode_assistant_message(stmt)));
  });
}

// Undoes a question's write. The caller passes the chat's title and updated_at as they were before
// it, since neither can be recovered from the rows afterwards.
Result<bool> withdraw_assistant_question(Vault& vault, const AssistantMessageView& question, const ChatBefore& before) {
  // The title the question's write gave a new chat; any other title is the clinician's.
  const std::string given = question.seq == 0 && before.title == da::kNewChatTitle
                                ? da::first_question_title(question.text)
                                : std::string(before.title);
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead&) -> Result<bool> {
    // The role test keeps an answer from being removed by its id.
    auto drop = TRY(tx.prepare_or_error("DELETE FROM assistant_messages WHERE chat_id=?1 AND id=?2 AND role='user'"));
    drop.bind(1, question.chat_id).bind(2, question.id);
    TRY_VOID(drop.run());
    // With no question removed, the chat's title and time are left as they are.
    if (tx.changes() == 0) return false;
    // If the title is still the one the question gave, the earlier title returns; if it was
    // renamed since, the new name stays. For a later question both values are the earlier title,
    // so the CASE changes nothing. The time goes back in each case, which returns the chat to its
    // former place in the list.
    auto restore = TRY(tx.prepare_or_error(
        "UPDATE assistant_chats SET title=CASE WHEN title=?2 THEN ?3 ELSE title END, updated_at=?4 WHERE id=?1"));
    restore.bind(1, question.chat_id).bind(2, given).bind(3, before.title).bind(4, before.updated_at);
    TRY_VOID(restore.run());
    return true;
  });
}

// True only for a user message with nothing after it in its chat. False also covers an unknown id
// and an assistant message, so it does not prove that an answer exists.
Result<bool> assistant_question_unanswered(Vault& vault, std::string_view chat_id, std::string_view message_id) {
  return vault.with_connection([&](Connection& db) -> Result<bool> {
    // A later message of either role counts: for a question at seq 4, one row at 5 or above makes
    // the result false.
    auto stmt = TRY(db.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM assistant_messages q WHERE q.chat_id=?1 AND q.id=?2 AND q.role='user' AND NOT "
        "EXISTS(SELECT 1 FROM assistant_messages a WHERE a.chat_id=q.chat_id AND a.seq>q.seq))"));
    stmt.bind(1, chat_id).bind(2, message_id);
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return TRY(row::integer(stmt, 0)) != 0;
  });
}

}  // namespace talvorin::vault::assistant
