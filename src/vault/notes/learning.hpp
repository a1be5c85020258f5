// What the vault learns about the clinician's writing: the two learning switches, the writing
// preferences offered, accepted and dismissed per format section, the learning view of the
// page, and forgetting everything learned. Connection-level functions run inside their
// caller's lock and transaction; the operations on `Vault` take the vault's locks themselves,
// and every write among them is one audited transaction that records `learning_settings_changed`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/learning/editor.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/learning/recurring.hpp"
#include "domain/notes/note_format.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::learning {

inline constexpr std::int64_t kMaxPreferences = 128;

WorkspaceError stored_error();

Result<domain::notes::learning::LearningSettings> read_settings(Connection& connection);
// (revocation revision, collection epoch)
Result<std::pair<std::int64_t, std::int64_t>> epochs(Connection& connection);
// SHA-256 of "Prose:" or "List:" and the trimmed guidance; key, title and flags do not count.
std::string section_hash(const domain::notes::SectionSpec& section);
Result<std::string> format_fingerprint(const domain::notes::NoteFormat& format);
// The five most recent current finalised notes of the current collection epoch that compared
// this trait in this section.
Result<std::vector<domain::notes::learning::ComparableVisit>> visits(Connection& connection, std::string_view format_id,
                                                                     std::string_view section_key,
                                                                     domain::notes::learning::LearningTrait trait);
// The action sections that can take a coverage review; none while learning from edits is off.
Result<std::vector<std::string>> coverage_review_sections(Connection& connection,
                                                          const domain::notes::NoteFormat& format);
// New pending offers for the format's sections, in section and trait order.
Result<std::vector<std::string>> refresh_offers(Connection& connection, const domain::notes::NoteFormat& format);
Result<domain::notes::learning::LearningView> read_view(Connection& connection);

// What a new draft in this format may apply, and the skeleton of the receipt of what it applied.
struct GenerationPreferences {
  std::vector<domain::notes::learning::ScopedPreference> preferences;
  std::vector<domain::vocabulary::VocabularyEntry> terminology;
  domain::notes::learning::AppliedLearningReceipt receipt;
};
inline constexpr std::uint32_t kReceiptPolicyVersion = 2;
Result<GenerationPreferences> generation_preferences(Connection& connection, const domain::notes::NoteFormat& format);
// Refuses a receipt whose preferences, terms or settings no longer hold as they did.
Status validate_receipt(Connection& connection, const domain::notes::learning::AppliedLearningReceipt& receipt,
                        const domain::notes::NoteFormat& format);

Result<domain::notes::learning::LearningView> learning_view(Vault& vault);
Result<domain::notes::learning::LearningView> save_learning_settings(
    Vault& vault, const domain::notes::learning::SaveLearningSettingsInput& input);
// Removes every preference, review, observation, coverage review and note-terminology entry.
Result<domain::notes::learning::LearningView> forget_learning(Vault& vault, std::int64_t expected_revision);
Result<domain::notes::learning::LearningView> add_learning_preference(
    Vault& vault, const domain::notes::learning::AddLearningPreferenceInput& input);
Result<domain::notes::learning::LearningView> decide_learning_preference(
    Vault& vault, const domain::notes::learning::DecideLearningPreferenceInput& input);
Result<domain::notes::learning::LearningView> remove_learning_preference(
    Vault& vault, const domain::notes::learning::LearningPreferenceInput& input);
Result<domain::notes::learning::LearningView> reconfirm_learning_preference(
    Vault& vault, const domain::notes::learning::LearningPreferenceInput& input);

}  // namespace talvorin::vault::notes::learning
