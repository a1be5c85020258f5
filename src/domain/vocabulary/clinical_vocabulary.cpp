/*
 * Turns a fixed seed table into a searchable vocabulary and ranks its entries against what the
 * clinician types. The table is checked and keyed on first use, and one bad seed fails the whole
 * build. A search text goes through ClinicalVocabularyQuery::parse first, which produces the same
 * identity and skeleton keys the entries carry, so suggest compares key with key and never raw
 * text.
 */
#include "domain/vocabulary/clinical_vocabulary.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"
#include "domain/vocabulary/vocabulary_keys.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"

namespace talvorin::domain::vocabulary::builtin {
namespace {

struct Seed {
  std::string_view term;
  ClinicalCategory category;
  std::initializer_list<std::string_view> aliases;
};

// A small English starting set; the clinician's own terms always come first.
const Seed kEnglish[] = {
    {"PHQ-9", ClinicalCategory::Assessment, {"PHQ nine"}},
    {"GAD-7", ClinicalCategory::Assessment, {"GAD seven"}},
    {"CORE-OM", ClinicalCategory::Assessment, {}},
    {"AUDIT-C", ClinicalCategory::Assessment, {}},
    {"attachment", ClinicalCategory::ClinicalConcept, {}},
    {"countertransference", ClinicalCategory::ClinicalConcept, {"counter-transference"}},
    {"dissociation", ClinicalCategory::ClinicalConcept, {}},
    {"rumination", ClinicalCategory::ClinicalConcept, {}},
    {"safeguarding", ClinicalCategory::ClinicalConcept, {}},
    {"suicidal ideation", ClinicalCategory::ClinicalConcept, {}},
    {"anhedonia", ClinicalCategory::Condition, {}},
    {"ADHD", ClinicalCategory::Condition, {"attention deficit hyperactivity disorder"}},
    {"bipolar disorder", ClinicalCategory::Condition, {}},
    {"generalised anxiety disorder", ClinicalCategory::Condition, {"generalized anxiety disorder"}},
    {"obsessive-compulsive disorder", ClinicalCategory::Condition, {"OCD"}},
    {"PTSD", ClinicalCategory::Condition, {"post-traumatic stress disorder"}},
    {"agoraphobia", ClinicalCategory::Condition, {}},
    {"hypothyroidism", ClinicalCategory::Medical, {}},
    {"fibromyalgia", ClinicalCategory::Medical, {}},
    {"sertraline", ClinicalCategory::Medication, {}},
    {"fluoxetine", ClinicalCategory::Medication, {}},
    {"citalopram", ClinicalCategory::Medication, {}},
    {"mirtazapine", ClinicalCategory::Medication, {}},
    {"quetiapine", ClinicalCategory::Medication, {}},
    {"lamotrigine", ClinicalCategory::Medication, {}},
    {"propranolol", ClinicalCategory::Medication, {}},
    {"Prozac", ClinicalCategory::MedicationBrand, {}},
    {"Zoloft", ClinicalCategory::MedicationBrand, {}},
    {"psychiatrist", ClinicalCategory::Role, {}},
    {"care coordinator", ClinicalCategory::Role, {}},
    {"crisis team", ClinicalCategory::Service, {}},
    {"IAPT", ClinicalCategory::Service, {}},
    {"cannabis", ClinicalCategory::Substance, {}},
    {"benzodiazepines", ClinicalCategory::Substance, {}},
    {"Winnicott", ClinicalCategory::Theorist, {}},
    {"Bowlby", ClinicalCategory::Theorist, {}},
    {"Rogers", ClinicalCategory::Theorist, {}},
    {"CBT", ClinicalCategory::Therapy, {"cognitive behavioural therapy"}},
    {"DBT", ClinicalCategory::Therapy, {"dialectical behaviour therapy"}},
    {"EMDR", ClinicalCategory::Therapy, {}},
    {"ACT", ClinicalCategory::Therapy, {"acceptance and commitment therapy"}},
    {"schema therapy", ClinicalCategory::Therapy, {}},
    {"mentalization", ClinicalCategory::Therapy, {"mentalisation"}},
};

// Computes both keys up front so that a search does not have to derive them for each entry.
Result<BuiltinVocabulary> build(const Seed* begin, const Seed* end) {
  const WorkspaceError invalid = WorkspaceError::vault("The built-in clinical vocabulary is invalid.");
  std::vector<BuiltinEntry> entries;
  std::set<std::string> identities;
  for (const Seed* seed = begin; seed != end; ++seed) {
    BuiltinEntry entry;
    auto term = validate_term(seed->term);
    // A seed must already be in the form validate_term returns. A term that cleaning would alter
    // is refused, not silently corrected.
    if (!term || *term != seed->term) return std::unexpected(invalid);
    entry.term = *term;
    entry.category = seed->category;
    // Aliases are copied without a check or a key. They travel with the suggestion, but suggest
    // does not match against them.
    for (std::string_view alias : seed->aliases) entry.aliases.emplace_back(alias);
    entry.identity = identity_key(entry.term);
    entry.skeleton = skeleton_key(entry.term);
    // An empty skeleton would be a prefix of nothing but itself and mark a term without letters or
    // digits. Identity keys must be unique, which also gives suggest a definite order for ties.
    if (entry.skeleton.empty() || !identities.insert(entry.identity).second) return std::unexpected(invalid);
    entries.push_back(std::move(entry));
  }
  return BuiltinVocabulary(std::move(entries));
}

// substr shortens the count to what is there, so a prefix longer than the text compares unequal
// instead of reading past the end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<std::optional<ClinicalVocabularyQuery>> ClinicalVocabularyQuery::parse(std::string_view input) {
  // The limit counts characters of the untrimmed input, so 127 letters followed by two spaces are
  // refused.
  bool bad = domain::char_count(input) > kMaxQueryChars;
  // The line and paragraph separators U+2028 and U+2029 are not control characters in Unicode, so
  // they are tested by name.
  domain::for_each_code_point(input,
                              [&](char32_t c) { bad = bad || domain::is_control(c) || c == 0x2028 || c == 0x2029; });
  if (bad) {
    return std::unexpected(
        WorkspaceError::validation("Enter a single-line vocabulary search of at most 128 characters."));
  }
  const std::string_view trimmed = domain::trim(input);
  ClinicalVocabularyQuery query{std::string(trimmed), identity_key(trimmed), skeleton_key(trimmed)};
  // Success without a query means there is nothing to search yet, which callers must tell apart
  // from an error. The identity is counted too because composing can shorten it: "e" plus a
  // combining acute is two characters but has a one-character key. "--" passes both counts and
  // stops at its empty skeleton.
  if (domain::char_count(trimmed) < 2 || domain::char_count(query.identity) < 2 || query.skeleton.empty()) {
    return std::optional<ClinicalVocabularyQuery>{};
  }
  return std::optional<ClinicalVocabularyQuery>{std::move(query)};
}

nlohmann::ordered_json ClinicalVocabularySuggestion::to_json() const {
  nlohmann::ordered_json out;
  out["term"] = term;
  out["category"] = as_str(category);
  return out;
}

std::vector<ClinicalVocabularySuggestion> BuiltinVocabulary::suggest(
    const ClinicalVocabularyQuery& query, const std::vector<std::string>& existing_forms) const {
  // Both keys of the clinician's forms are collected, since either one hides an entry. The form
  // "PHQ 9" has another identity than "PHQ-9", but both have the skeleton "phq9", so PHQ-9 is not
  // offered again.
  std::set<std::string> taken_identities;
  std::set<std::string> taken_skeletons;
  for (const auto& form : existing_forms) {
    taken_identities.insert(identity_key(form));
    taken_skeletons.insert(skeleton_key(form));
  }
  // A one-character skeleton is too loose: "a-" reduces to "a" and would match any entry
  // containing that letter. Such a query is compared by identity alone.
  const bool skeleton_usable = domain::char_count(query.skeleton) > 1;
  // The views and pointers refer into entries_, so the loop below must bind each entry by
  // reference; a copy would leave them dangling.
  std::vector<std::tuple<int, std::string_view, const BuiltinEntry*>> ranked;
  for (const auto& entry : entries_) {
    if (taken_identities.contains(entry.identity) || taken_skeletons.contains(entry.skeleton)) continue;
    int rank = -1;
    // The tests run from strictest to loosest and the first hit sets the rank. "phq" is an
    // identity prefix of "phq-9" and gets 0, "phq9" matches by skeleton only and gets 1, and
    // "therapy" is found inside "schema therapy" and gets 2.
    if (starts_with(entry.identity, query.identity)) {
      rank = 0;
    } else if (skeleton_usable && starts_with(entry.skeleton, query.skeleton)) {
      rank = 1;
    } else if (entry.identity.find(query.identity) != std::string::npos ||
               (skeleton_usable && entry.skeleton.find(query.skeleton) != std::string::npos)) {
      rank = 2;
    }
    if (rank >= 0) ranked.emplace_back(rank, entry.identity, &entry);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<ClinicalVocabularySuggestion> out;
  // The cut comes after sorting, so the best ranks survive it and not the first entries of the
  // table.
  for (std::size_t i = 0; i < ranked.size() && i < kMaxSuggestions; ++i) {
    const BuiltinEntry& entry = *std::get<2>(ranked[i]);
    out.push_back(ClinicalVocabularySuggestion{entry.term, entry.category, entry.aliases});
  }
  return out;
}

Result<const BuiltinVocabulary*> builtin_vocabulary(SpeechLanguage language) {
  if (language != SpeechLanguage::English) {
    return std::unexpected(WorkspaceError::vault("The speech language has no clinical vocabulary."));
  }
  // Built once on first use; C++ guarantees the initialisation runs exactly once.
  static const Result<BuiltinVocabulary> english = build(std::begin(kEnglish), std::end(kEnglish));
  // The static keeps a failed result as well, so later calls return the same error without
  // building again.
  if (!english) return std::unexpected(english.error());
  // The pointer refers to the static object; callers must not delete it.
  return &*english;
}

}  // namespace talvorin::domain::vocabulary::builtin
