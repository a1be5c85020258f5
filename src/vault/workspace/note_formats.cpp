#include "vault/workspace/note_formats.hpp"

#include <limits>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "vault/audited_write.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::workspace::note_formats {
namespace {

namespace nf = domain::notes;
using nlohmann::json;

constexpr std::string_view kSelect =
    "SELECT id,name,sections,length,person_term,revision FROM note_formats WHERE clinician_id=1";
constexpr std::string_view kIdLabel = "Note format ID";

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError unreadable() { return WorkspaceError::vault("The stored note format could not be read."); }
WorkspaceError reload_before_saving() { return WorkspaceError::validation("Reload this note format before saving."); }

// A stored JSON column: exactly one value, only white space after it.
std::optional<json> parse_column(std::string_view text) {
  auto parsed = domain::parse_text(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string word_json(std::string_view word) { return json(std::string(word)).dump(); }

std::string sections_json(const std::vector<nf::SectionSpec>& sections) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& section : sections) out.push_back(nf::to_json(section));
  return out.dump();
}

}  // namespace

WorkspaceError format_gone() {
  return WorkspaceError::not_found("This note format is no longer available. Choose another.");
}

Result<StoredFormat> StoredFormat::read(Statement& row) {
  for (int col = 0; col < 5; ++col) {
    if (row.type(col) != SQLITE_TEXT) return std::unexpected(generic());
  }
  if (row.type(5) != SQLITE_INTEGER) return std::unexpected(generic());
  return StoredFormat{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.integer(5)};
}

Result<nf::NoteFormat> StoredFormat::decode(const StoredFormat& stored) {
  const auto sections = parse_column(stored.sections);
  const auto length = parse_column(stored.length);
  const auto person = parse_column(stored.person_term);
  if (!sections || !sections->is_array() || !length || !person) return std::unexpected(unreadable());
  nf::NoteFormat format;
  format.id = stored.id;
  format.name = stored.name;
  for (const json& item : *sections) {
    auto section = nf::section_from_json(item);
    if (!section) return std::unexpected(unreadable());
    format.sections.push_back(std::move(*section));
  }
  auto parsed_length = nf::note_length_from_json(*length);
  auto parsed_person = nf::person_term_from_json(*person);
  if (!parsed_length || !parsed_person) return std::unexpected(unreadable());
  format.length = *parsed_length;
  format.person_term = *parsed_person;
  format.revision = stored.revision;
  if (!format.validate()) return std::unexpected(unreadable());
  return format;
}

Result<nf::NoteFormat> read(Connection& connection, std::string_view id) {
  if (auto builtin = nf::builtin_format(id)) return std::move(*builtin);
  const std::string canonical = TRY(domain::validate_uuid_id(id, kIdLabel));
  auto stmt = TRY(connection.prepare_or_error(std::string(kSelect) + " AND id=?1"));
  stmt.bind(1, canonical);
  if (!TRY(stmt.next_row())) return std::unexpected(format_gone());
  return StoredFormat::decode(TRY(StoredFormat::read(stmt)));
}

Result<std::vector<nf::NoteFormat>> list(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<std::vector<nf::NoteFormat>> {
    std::vector<nf::NoteFormat> out = nf::builtin_formats();
    auto stmt = TRY(db.prepare_or_error(std::string(kSelect) + " ORDER BY name COLLATE NOCASE,id"));
    std::int64_t taken = 0;
    while (TRY(stmt.next_row())) {
      if (taken == kMaxCustomFormats)
        return std::unexpected(WorkspaceError::vault("Saved note formats exceed their limit."));
      out.push_back(TRY(StoredFormat::decode(TRY(StoredFormat::read(stmt)))));
      ++taken;
    }
    return out;
  });
}

Result<nf::NoteFormat> save(Vault& vault, const nf::SaveNoteFormatInput& input) {
  std::string id;
  std::int64_t revision = 1;
  if (!input.id) {
    if (input.expected_revision) return std::unexpected(reload_before_saving());
    id = random_uuid_v4();
  } else {
    if (!input.expected_revision || *input.expected_revision < 1) return std::unexpected(reload_before_saving());
    id = TRY(domain::validate_uuid_id(*input.id, kIdLabel));
    if (*input.expected_revision == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(reload_before_saving());
    }
    revision = *input.expected_revision + 1;
  }
  const nf::NoteFormat format = TRY(input.definition(id, revision));
  const std::string sections = sections_json(format.sections);
  const std::string length = word_json(nf::as_str(format.length));
  const std::string person = word_json(nf::as_str(format.person_term));
  const bool update = input.id.has_value();
  TRY_VOID(with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead&) -> Status {
    const std::string now = now_rfc3339();
    if (update) {
      auto stmt = TRY(tx.prepare_or_error(
          "UPDATE note_formats SET name=?2, sections=?3, length=?4, person_term=?5, revision=revision+1, "
          "updated_at=?6 WHERE id=?1 AND clinician_id=1 AND revision=?7"));
      stmt.bind(1, id).bind(2, format.name).bind(3, sections).bind(4, length).bind(5, person).bind(6, now);
      stmt.bind(7, *input.expected_revision);
      TRY_VOID(stmt.run());
      if (tx.changes() != 1) {
        return std::unexpected(WorkspaceError::conflict("This note format changed. Reload it before saving."));
      }
      return {};
    }
    auto count = TRY(tx.prepare_or_error("SELECT COUNT(*) FROM note_formats WHERE clinician_id=1"));
    if (!TRY(count.next_row())) return std::unexpected(generic());
    if (count.integer(0) > kMaxCustomFormats - 1) {
      return std::unexpected(WorkspaceError::validation("Remove an unused note format before adding another."));
    }
    auto stmt = TRY(tx.prepare_or_error(
        "INSERT INTO note_formats (id, clinician_id, name, sections, length, person_term, revision, created_at, "
        "updated_at) VALUES (?1,1,?2,?3,?4,?5,1,?6,?6)"));
    stmt.bind(1, id).bind(2, format.name).bind(3, sections).bind(4, length).bind(5, person).bind(6, now);
    return stmt.run();
  }));
  return format;
}

Result<domain::workspace::WorkspaceSettings> remove(Vault& vault, const nf::DeleteNoteFormatInput& input) {
  const std::string id = TRY(domain::validate_uuid_id(input.id, kIdLabel));
  if (input.expected_revision < 1) {
    return std::unexpected(WorkspaceError::validation("Reload this note format before deleting it."));
  }
  return with_audited_transaction(
      vault, [&](Connection& tx, domain::audit::AuditHead&) -> Result<domain::workspace::WorkspaceSettings> {
        {
          auto stmt =
              TRY(tx.prepare_or_error("DELETE FROM note_formats WHERE clinician_id=1 AND id=?1 AND revision=?2"));
          TRY_VOID(stmt.bind(1, id).bind(2, input.expected_revision).run());
          if (tx.changes() != 1) {
            return std::unexpected(WorkspaceError::conflict("This note format changed. Reload it before deleting."));
          }
        }
        {
          auto stmt = TRY(tx.prepare_or_error(
              "UPDATE workspace_settings SET default_note_format='summary', revision=revision+1, updated_at=?2 "
              "WHERE id=1 AND default_note_format=?1"));
          TRY_VOID(stmt.bind(1, id).bind(2, now_rfc3339()).run());
        }
        return workspace::query_settings(tx);
      });
}

}  // namespace talvorin::vault::workspace::note_formats
