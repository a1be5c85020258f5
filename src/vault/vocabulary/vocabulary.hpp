// The clinician vocabulary in both its kinds: speech terms (the words transcription prefers,
// each with up to 8 aliases) and note-terminology rules (a preferred wording and the one it
// replaces). Connection-level functions run inside their caller's lock and transaction and
// take no lock; the operations on `Vault` take the vault's locks themselves (write lock, then
// connection lock). Approvals and removals of rules, and rules added by hand, are audited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/clinical_vocabulary.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::vocabulary {

enum class Kind { Speech, NoteTerminology };
std::string_view as_str(Kind kind);

// A stored row that passed every check of how it must have been written.
struct ScopedEntry {
  domain::vocabulary::VocabularyEntry entry;
  Kind kind = Kind::Speech;
  domain::vocabulary::VocabularyState state = domain::vocabulary::VocabularyState::Pending;

  // Speech entries always; a rule while three current finalised notes show its pair.
  Result<bool> has_required_support(Connection& connection) const;
};

// SHA-256 of the two identity keys as a compact JSON array, preferred first.
std::string note_pair_key(std::string_view preferred, std::string_view replaced);

Status workspace_language(Connection& connection);
Result<std::int64_t> vocabulary_revision(Connection& connection, Kind kind);
Status bump_revision(Connection& connection, Kind kind);
Result<bool> has_capacity(Connection& connection, Kind kind, bool approved);
// Approved entries are terms, pending ones with support are suggestions.
Result<domain::vocabulary::VocabularyList> read_list(Connection& connection, Kind kind);
Result<ScopedEntry> current_entry(Connection& connection, std::string_view id, std::int64_t expected_revision);
Result<bool> contains_forms(Connection& connection, Kind kind, const domain::vocabulary::ValidatedVocabularyTerm& term);
Result<domain::vocabulary::VocabularyEntry> insert_term(Connection& connection,
                                                        const domain::vocabulary::ValidatedVocabularyTerm& term,
                                                        Kind kind, bool suggested, bool approved);
// A pending suggestion, unless the input is refused, its forms are saved or a list is full.
Result<std::optional<domain::vocabulary::VocabularyEntry>> propose(Connection& connection,
                                                                   const domain::vocabulary::VocabularyTermInput& input,
                                                                   Kind kind);
Result<domain::vocabulary::VocabularyList> read_note_terminology(Connection& connection);

Result<domain::vocabulary::VocabularyList> list_vocabulary(Vault& vault);
Result<domain::vocabulary::VocabularyEntry> create_vocabulary_term(
    Vault& vault, const domain::vocabulary::VocabularyTermInput& input);
Result<domain::vocabulary::VocabularyEntry> approve_vocabulary_term(
    Vault& vault, const domain::vocabulary::VocabularyEntryInput& input);
Status delete_vocabulary_term(Vault& vault, const domain::vocabulary::VocabularyEntryInput& input);
Result<std::vector<domain::vocabulary::builtin::ClinicalVocabularySuggestion>> suggest_clinical_vocabulary(
    Vault& vault, const domain::vocabulary::builtin::ClinicalVocabularyQuery& query);
Result<domain::vocabulary::VocabularyEntry> add_note_terminology(Vault& vault, std::string_view preferred,
                                                                 std::string_view replaced);

}  // namespace talvorin::vault::vocabulary
