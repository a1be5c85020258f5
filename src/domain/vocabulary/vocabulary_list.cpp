/*
 * Moves the vocabulary between its stored, shown and approved forms. Stored words are turned back
 * into enums, lists are written as JSON through one shared entry writer, and
 * into_approved_snapshot reduces a list to the terms and aliases that speech recognition may use.
 * A replacement reported by the speech worker is later checked against such a snapshot.
 */
#include "domain/vocabulary/vocabulary_list.hpp"

namespace talvorin::domain::vocabulary {

Result<VocabularySource> parse_stored_source(std::string_view stored) {
  // A word outside the table is an error and gets no default, so damaged data does not pass as a
  // valid source.
  if (auto found = kVocabularySourceWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Saved vocabulary could not be read."));
}

Result<VocabularyState> parse_stored_state(std::string_view stored) {
  if (auto found = kVocabularyStateWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Saved vocabulary could not be read."));
}

nlohmann::ordered_json to_json(const VocabularyEntry& entry) {
  nlohmann::ordered_json out;
  out["language"] = builtin::as_str(entry.language);
  out["id"] = entry.id;
  out["term"] = entry.term;
  out["aliases"] = entry.aliases;
  out["source"] = as_str(entry.source);
  out["approved"] = entry.approved;
  out["revision"] = entry.revision;
  out["updatedAt"] = entry.updated_at;
  return out;
}

namespace {
nlohmann::ordered_json entries_json(const std::vector<VocabularyEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}
}  // namespace

nlohmann::ordered_json ApprovedVocabulary::to_json() const {
  nlohmann::ordered_json out;
  out["revision"] = revision;
  out["language"] = builtin::as_str(language);
  auto list = nlohmann::ordered_json::array();
  for (const auto& t : terms) {
    nlohmann::ordered_json item;
    item["term"] = t.term;
    item["aliases"] = t.aliases;
    list.push_back(std::move(item));
  }
  out["terms"] = std::move(list);
  return out;
}

// dump without an indent writes a single line, and ordered_json keeps the keys in the order
// to_json sets them: revision, language, terms.
std::string ApprovedVocabulary::to_payload() const { return to_json().dump(); }

Status ApprovedVocabulary::validate_replacement(const VocabularyReplacement& replacement) const {
  TRY_VOID(validate(replacement));
  for (const auto& t : terms) {
    // The match is exact, not by identity key, and aliases do not count. With "CBT" approved, a
    // replacement term "cbt" is refused.
    if (t.term == replacement.term) return {};
  }
  return std::unexpected(WorkspaceError::model_unavailable(
      "The speech worker used a vocabulary term that was not approved for this request."));
}

nlohmann::ordered_json VocabularyList::to_json() const {
  nlohmann::ordered_json out;
  out["language"] = builtin::as_str(language);
  out["terms"] = entries_json(terms);
  out["suggestions"] = entries_json(suggestions);
  out["revision"] = revision;
  return out;
}

Result<ApprovedVocabulary> VocabularyList::into_approved_snapshot() const {
  // A list at revision 0 is accepted here, while its entries must be at 1 or above. 256 terms pass
  // and 257 are refused.
  if (revision < 0 || terms.size() > kMaxApprovedTerms) {
    return std::unexpected(WorkspaceError::validation("The approved vocabulary is invalid."));
  }
  ApprovedVocabulary out{revision, language, {}};
  for (const auto& entry : terms) {
    // One unapproved entry refuses the whole snapshot; it is not filtered out. The suggestions are
    // not looked at.
    if (!entry.approved || entry.revision <= 0) {
      return std::unexpected(WorkspaceError::validation("Only approved vocabulary can be used."));
    }
    out.terms.push_back(ApprovedTerm{entry.term, entry.aliases});
  }
  return out;
}

nlohmann::ordered_json NoteTerminologyList::to_json() const {
  nlohmann::ordered_json out;
  out["terms"] = entries_json(terms);
  out["suggestions"] = entries_json(suggestions);
  out["revision"] = revision;
  return out;
}

}  // namespace talvorin::domain::vocabulary
