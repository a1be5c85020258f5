#include "domain/notes/learning/learning_records.hpp"

#include <utility>

#include "core/base/try.hpp"
#include "domain/json_word.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/uuid.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::notes::learning {

using domain::Decoded;
using domain::DecodeError;
using domain::FieldReader;
using nlohmann::json;

namespace {

constexpr auto kTraits = make_word_table<LearningTrait>(std::pair{LearningTrait::Presentation, "presentation"},
                                                        std::pair{LearningTrait::SentenceLength, "sentenceLength"},
                                                        std::pair{LearningTrait::ActionOwner, "actionOwner"});
constexpr auto kRules = make_word_table<LearningRule>(
    std::pair{LearningRule::Prose, "prose"}, std::pair{LearningRule::Bullets, "bullets"},
    std::pair{LearningRule::Numbered, "numbered"}, std::pair{LearningRule::ShortSentences, "shortSentences"},
    std::pair{LearningRule::BalancedSentences, "balancedSentences"},
    std::pair{LearningRule::LongSentences, "longSentences"},
    std::pair{LearningRule::NameActionOwner, "nameActionOwner"});
constexpr auto kLabels = make_word_table<LearningRule>(
    std::pair{LearningRule::Prose, "Use prose"}, std::pair{LearningRule::Bullets, "Use bullet points"},
    std::pair{LearningRule::Numbered, "Number the items"},
    std::pair{LearningRule::ShortSentences, "Use shorter sentences"},
    std::pair{LearningRule::BalancedSentences, "Use medium-length sentences"},
    std::pair{LearningRule::LongSentences, "Use longer sentences"},
    std::pair{LearningRule::NameActionOwner, "Include who agreed to an action when stated"});
constexpr auto kStates = make_word_table<PreferenceState>(std::pair{PreferenceState::Pending, "pending"},
                                                          std::pair{PreferenceState::Accepted, "accepted"},
                                                          std::pair{PreferenceState::Dismissed, "dismissed"});
constexpr auto kDecisions = make_word_table<LearningDecision>(std::pair{LearningDecision::Accept, "accept"},
                                                              std::pair{LearningDecision::Dismiss, "dismiss"});

template <class T>
Decoded<std::vector<T>> read_list(const json* value) {
  if (!value->is_array()) return std::unexpected(DecodeError("invalid type: expected a list"));
  std::vector<T> out;
  out.reserve(value->size());
  for (const json& item : *value) out.push_back(TRY(T::from_json(item)));
  return out;
}

Decoded<std::uint32_t> read_u32(const json& value) {
  const std::uint64_t n = TRY(domain::as_uint64(value));
  if (n > 0xFFFFFFFFu) return std::unexpected(DecodeError("invalid value: integer out of range for u32"));
  return static_cast<std::uint32_t>(n);
}

template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

std::string_view as_str(LearningTrait value) { return kTraits.word(value); }
std::string_view as_str(LearningRule value) { return kRules.word(value); }
std::string_view as_str(PreferenceState value) { return kStates.word(value); }
std::string_view as_str(LearningDecision value) { return kDecisions.word(value); }
std::string_view label(LearningRule rule) { return kLabels.word(rule); }

LearningTrait trait_of(LearningRule rule) {
  switch (rule) {
    case LearningRule::Prose:
    case LearningRule::Bullets:
    case LearningRule::Numbered:
      return LearningTrait::Presentation;
    case LearningRule::ShortSentences:
    case LearningRule::BalancedSentences:
    case LearningRule::LongSentences:
      return LearningTrait::SentenceLength;
    case LearningRule::NameActionOwner:
      return LearningTrait::ActionOwner;
  }
  return LearningTrait::Presentation;
}

bool is_presentation(LearningRule rule) { return trait_of(rule) == LearningTrait::Presentation; }

std::optional<LearningTrait> parse_trait(std::string_view word) { return kTraits.find(word); }
std::optional<LearningRule> parse_rule(std::string_view word) { return kRules.find(word); }
std::optional<PreferenceState> parse_state(std::string_view word) { return kStates.find(word); }
Decoded<LearningRule> rule_from_json(const json& value) {
  return read_word<KnownWords::OneOf>(kRules, value, "a word");
}
Decoded<LearningDecision> decision_from_json(const json& value) {
  return read_word<KnownWords::OneOf>(kDecisions, value, "a word");
}
Decoded<PreferenceState> state_from_json(const json& value) {
  return read_word<KnownWords::OneOf>(kStates, value, "a word");
}

nlohmann::ordered_json LearningSettings::to_json() const {
  nlohmann::ordered_json out;
  out["learnFromEdits"] = learn_from_edits;
  out["useLearned"] = use_learned;
  out["revision"] = revision;
  return out;
}

nlohmann::ordered_json LearningPreferenceView::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["formatName"] = format_name;
  out["scopeDescription"] = scope_description;
  out["requiresReconfirmation"] = requires_reconfirmation;
  out["sectionTitle"] = section_title;
  out["label"] = label(rule);
  out["rule"] = as_str(rule);
  out["state"] = as_str(state);
  out["supportingSessions"] = supporting_sessions;
  out["revision"] = revision;
  return out;
}

nlohmann::ordered_json LearningView::to_json() const {
  nlohmann::ordered_json out;
  out["settings"] = settings.to_json();
  out["preferences"] = list_json(preferences);
  out["suggestions"] = list_json(suggestions);
  out["terminology"] = terminology.to_json();
  out["styleExamplesCount"] = style_examples_count;
  out["styleExamplesAvailable"] = style_examples_available;
  return out;
}

nlohmann::ordered_json AppliedLearningEntry::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["revision"] = revision;
  return out;
}

Decoded<AppliedLearningEntry> AppliedLearningEntry::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"id"}, {"revision"}}));
  return AppliedLearningEntry{TRY(r.string("id")), TRY(r.int64("revision"))};
}

nlohmann::ordered_json AppliedStyleExample::to_json() const {
  nlohmann::ordered_json out;
  out["chunkId"] = chunk_id;
  out["noteVersion"] = note_version;
  out["sectionKey"] = section_key;
  out["textHash"] = text_hash;
  return out;
}

Decoded<AppliedStyleExample> AppliedStyleExample::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"chunkId"}, {"noteVersion"}, {"sectionKey"}, {"textHash"}}));
  AppliedStyleExample example{TRY(r.string("chunkId")), TRY(r.int64("noteVersion")), TRY(r.string("sectionKey")),
                              TRY(r.string("textHash"))};
  if (!Uuid::parse(example.chunk_id)) return std::unexpected(DecodeError("invalid value: `chunkId` is not a UUID"));
  return example;
}

nlohmann::ordered_json AppliedLearningReceipt::to_json() const {
  nlohmann::ordered_json out;
  out["policyVersion"] = policy_version;
  out["revocationRevision"] = revocation_revision;
  out["formatFingerprint"] = format_fingerprint;
  out["preferences"] = list_json(preferences);
  out["terminology"] = list_json(terminology);
  out["postCheckedTerminology"] = list_json(post_checked_terminology);
  out["examples"] = list_json(examples);
  out["preferenceTokens"] = preference_tokens;
  out["exampleTokens"] = example_tokens;
  return out;
}

Decoded<AppliedLearningReceipt> AppliedLearningReceipt::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"policyVersion"},
                                               {"revocationRevision"},
                                               {"formatFingerprint"},
                                               {"preferences"},
                                               {"terminology"},
                                               {"postCheckedTerminology"},
                                               {"examples"},
                                               {"preferenceTokens"},
                                               {"exampleTokens"}}));
  AppliedLearningReceipt receipt;
  receipt.policy_version = TRY(read_u32(*TRY(r.required("policyVersion"))));
  receipt.revocation_revision = TRY(r.int64("revocationRevision"));
  receipt.format_fingerprint = TRY(r.string("formatFingerprint"));
  receipt.preferences = TRY(read_list<AppliedLearningEntry>(TRY(r.required("preferences"))));
  receipt.terminology = TRY(read_list<AppliedLearningEntry>(TRY(r.required("terminology"))));
  receipt.post_checked_terminology = TRY(read_list<AppliedLearningEntry>(TRY(r.required("postCheckedTerminology"))));
  receipt.examples = TRY(read_list<AppliedStyleExample>(TRY(r.required("examples"))));
  receipt.preference_tokens = TRY(r.uint64("preferenceTokens"));
  receipt.example_tokens = TRY(r.uint64("exampleTokens"));
  return receipt;
}

nlohmann::ordered_json CoverageReviewReceipt::to_json() const {
  nlohmann::ordered_json out;
  out["sectionKey"] = section_key;
  out["passageSha256"] = passage_sha256;
  out["sources"] = notes::to_json(sources);
  return out;
}

}  // namespace talvorin::domain::notes::learning
