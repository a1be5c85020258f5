// The learning commands' input records. Readers are strict (exact keys, no defaults) and also
// take the array form in key order; enumerations are their words. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/learning/learning_records.hpp"

namespace talvorin::domain::notes::learning {

// Plain aggregates, each with a static `from_json` that gives either a complete record or an
// error. The readers fill them by position, so the order of the members is part of the contract:
// exchanging the two booleans here would still compile and would swap the settings.
struct SaveLearningSettingsInput {
  bool learn_from_edits = false;
  bool use_learned = false;
  std::int64_t expected_revision = 0;
  static domain::Decoded<SaveLearningSettingsInput> from_json(const nlohmann::json& value);
};

struct LearningPreferenceInput {
  std::string id;
  std::int64_t expected_revision = 0;
  static domain::Decoded<LearningPreferenceInput> from_json(const nlohmann::json& value);
};

struct DecideLearningPreferenceInput {
  std::string id;
  std::int64_t expected_revision = 0;
  // The initial value serves only records built directly in code; `from_json` requires the word.
  LearningDecision decision = LearningDecision::Accept;
  static domain::Decoded<DecideLearningPreferenceInput> from_json(const nlohmann::json& value);
};

struct AddLearningPreferenceInput {
  std::string format_id;
  std::string section_key;
  LearningRule rule = LearningRule::Prose;
  static domain::Decoded<AddLearningPreferenceInput> from_json(const nlohmann::json& value);
};

// Both members are strings, so the compiler cannot notice if their order and the reader's drift
// apart.
struct AddNoteTerminologyInput {
  std::string preferred;
  std::string unwanted;
  static domain::Decoded<AddNoteTerminologyInput> from_json(const nlohmann::json& value);
};

struct SaveCoverageReviewInput {
  std::string session_id;
  std::int64_t expected_draft_revision = 0;
  std::string section_key;
  // An empty `sources` array differs from an absent key, which the reader refuses.
  std::vector<notes::EvidenceSource> sources;
  static domain::Decoded<SaveCoverageReviewInput> from_json(const nlohmann::json& value);
};

struct ForgetLearningInput {
  std::int64_t expected_revision = 0;
  static domain::Decoded<ForgetLearningInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::notes::learning
