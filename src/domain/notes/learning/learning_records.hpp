// The records of writing learning: the traits and rules learned from clinician edits with their
// labels, the settings and views of the learning page, the receipts of what learning shaped a
// draft and of a coverage review. Readers are strict (exact
// keys, no defaults) and also take the array form in key order; enumerations are their words.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"

namespace talvorin::domain::notes::learning {

enum class LearningTrait { Presentation, SentenceLength, ActionOwner };
enum class LearningRule { Prose, Bullets, Numbered, ShortSentences, BalancedSentences, LongSentences, NameActionOwner };
enum class PreferenceState { Pending, Accepted, Dismissed };
enum class LearningDecision { Accept, Dismiss };

std::string_view as_str(LearningTrait value);
std::string_view as_str(LearningRule value);
std::string_view as_str(PreferenceState value);
std::string_view as_str(LearningDecision value);
LearningTrait trait_of(LearningRule rule);
// The text shown for the rule; for the non-presentation rules also the prompt instruction.
std::string_view label(LearningRule rule);
bool is_presentation(LearningRule rule);

std::optional<LearningTrait> parse_trait(std::string_view word);
std::optional<LearningRule> parse_rule(std::string_view word);
std::optional<PreferenceState> parse_state(std::string_view word);
// A JSON string of the word, or an object whose one key is the word with the value null.
domain::Decoded<LearningRule> rule_from_json(const nlohmann::json& value);
domain::Decoded<LearningDecision> decision_from_json(const nlohmann::json& value);
domain::Decoded<PreferenceState> state_from_json(const nlohmann::json& value);

struct LearningSettings {
  bool learn_from_edits = true;
  bool use_learned = true;
  std::int64_t revision = 1;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const LearningSettings&, const LearningSettings&) = default;
};

struct LearningPreferenceView {
  std::string id;
  std::string format_name;
  std::string scope_description;
  bool requires_reconfirmation = false;
  std::string section_title;
  LearningRule rule = LearningRule::Prose;
  PreferenceState state = PreferenceState::Pending;
  std::uint32_t supporting_sessions = 0;
  std::int64_t revision = 0;

  // `label` is written from the rule.
  nlohmann::ordered_json to_json() const;
};

struct LearningView {
  LearningSettings settings;
  std::vector<LearningPreferenceView> preferences;
  std::vector<LearningPreferenceView> suggestions;
  vocabulary::NoteTerminologyList terminology;
  std::uint32_t style_examples_count = 0;
  bool style_examples_available = false;

  nlohmann::ordered_json to_json() const;
};

struct AppliedLearningEntry {
  std::string id;
  std::int64_t revision = 0;

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<AppliedLearningEntry> from_json(const nlohmann::json& value);
  friend bool operator==(const AppliedLearningEntry&, const AppliedLearningEntry&) = default;
};

struct AppliedStyleExample {
  std::string chunk_id;  // a UUID text
  std::int64_t note_version = 0;
  std::string section_key;
  std::string text_hash;

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<AppliedStyleExample> from_json(const nlohmann::json& value);
  friend bool operator==(const AppliedStyleExample&, const AppliedStyleExample&) = default;
};

struct AppliedLearningReceipt {
  std::uint32_t policy_version = 0;
  std::int64_t revocation_revision = 0;
  std::string format_fingerprint;
  std::vector<AppliedLearningEntry> preferences;
  std::vector<AppliedLearningEntry> terminology;
  std::vector<AppliedLearningEntry> post_checked_terminology;
  std::vector<AppliedStyleExample> examples;
  std::uint64_t preference_tokens = 0;
  std::uint64_t example_tokens = 0;

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<AppliedLearningReceipt> from_json(const nlohmann::json& value);
  friend bool operator==(const AppliedLearningReceipt&, const AppliedLearningReceipt&) = default;
};

struct CoverageReviewReceipt {
  std::string section_key;
  std::string passage_sha256;
  std::vector<notes::EvidenceSource> sources;

  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::notes::learning
