// The clinician's vocabulary as stored and shown: entries, the speech and note-terminology
// lists, and the approved snapshot handed to speech recognition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/speech_language.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::vocabulary {

using builtin::SpeechLanguage;

enum class VocabularySource { Manual, Suggested };
// One table serves both directions: as_str writes the word and parse_stored_source looks it up.
// Changing a word makes values saved under the old one unreadable.
inline constexpr auto kVocabularySourceWords = make_word_table<VocabularySource>(
    std::pair{VocabularySource::Manual, "manual"}, std::pair{VocabularySource::Suggested, "suggested"});
constexpr std::string_view as_str(VocabularySource source) { return kVocabularySourceWords.word(source); }
Result<VocabularySource> parse_stored_source(std::string_view stored);

// A VocabularyEntry does not carry this state, only an approved flag.
enum class VocabularyState { Pending, Approved, Dismissed };
inline constexpr auto kVocabularyStateWords = make_word_table<VocabularyState>(
    std::pair{VocabularyState::Pending, "pending"}, std::pair{VocabularyState::Approved, "approved"},
    std::pair{VocabularyState::Dismissed, "dismissed"});
constexpr std::string_view as_str(VocabularyState state) { return kVocabularyStateWords.word(state); }
Result<VocabularyState> parse_stored_state(std::string_view stored);

// One term as the lists hold it. Equality covers every field, so two entries that differ only in
// revision or update time are not equal.
struct VocabularyEntry {
  SpeechLanguage language = SpeechLanguage::English;
  std::string id;
  std::string term;
  std::vector<std::string> aliases;
  VocabularySource source = VocabularySource::Manual;
  bool approved = false;
  // The default 0 marks no usable revision: into_approved_snapshot refuses an entry at 0 or below.
  std::int64_t revision = 0;
  std::string updated_at;
  friend bool operator==(const VocabularyEntry&, const VocabularyEntry&) = default;
};

nlohmann::ordered_json to_json(const VocabularyEntry& entry);

// What remains of an entry in the snapshot; id, source and revision are left behind.
struct ApprovedTerm {
  std::string term;
  std::vector<std::string> aliases;
  friend bool operator==(const ApprovedTerm&, const ApprovedTerm&) = default;
};

// Holds its own copies of the terms, so later changes to the list it came from do not reach it.
// The revision is that of the list, not of an entry.
struct ApprovedVocabulary {
  std::int64_t revision = 0;
  SpeechLanguage language = SpeechLanguage::English;
  std::vector<ApprovedTerm> terms;

  nlohmann::ordered_json to_json() const;
  // The compact payload of the engine's vocabulary request.
  std::string to_payload() const;
  // The replacement's own check first, then its term must be one of the approved terms.
  Status validate_replacement(const VocabularyReplacement& replacement) const;
};

// Counts terms only, not their aliases or the suggestions.
inline constexpr std::size_t kMaxApprovedTerms = 256;

// Both vectors hold the same entry type, and nothing in the type keeps unapproved entries out of
// terms; the check comes in into_approved_snapshot.
struct VocabularyList {
  SpeechLanguage language = SpeechLanguage::English;
  std::vector<VocabularyEntry> terms;
  std::vector<VocabularyEntry> suggestions;
  std::int64_t revision = 0;

  nlohmann::ordered_json to_json() const;
  Result<ApprovedVocabulary> into_approved_snapshot() const;
};

// Has no language of its own, though each entry still writes one, and offers no approved snapshot.
struct NoteTerminologyList {
  std::vector<VocabularyEntry> terms;
  std::vector<VocabularyEntry> suggestions;
  std::int64_t revision = 0;

  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::vocabulary
