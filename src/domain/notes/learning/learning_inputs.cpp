/*
 * Turns each command's JSON into its input record. Every reader first opens the value with its
 * full list of keys and then takes the fields one at a time, where a failed `TRY` returns its
 * error at once, so no partly filled record reaches the caller.
 */
#include "domain/notes/learning/learning_inputs.hpp"

#include "core/base/try.hpp"
#include "domain/notes/note_evidence.hpp"

namespace talvorin::domain::notes::learning {

using domain::Decoded;
using domain::FieldReader;
using nlohmann::json;

Decoded<SaveLearningSettingsInput> SaveLearningSettingsInput::from_json(const json& value) {
  // The key list must name the same fields as the reads below.
  const auto r = TRY(FieldReader::open(value, {{"learnFromEdits"}, {"useLearned"}, {"expectedRevision"}}));
  // The braces fill the members by position and are evaluated from left to right, so the reads
  // must follow the member order, and the first bad field is the one reported.
  return SaveLearningSettingsInput{TRY(r.boolean("learnFromEdits")), TRY(r.boolean("useLearned")),
                                   TRY(r.int64("expectedRevision"))};
}

Decoded<LearningPreferenceInput> LearningPreferenceInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"id"}, {"expectedRevision"}}));
  return LearningPreferenceInput{TRY(r.string("id")), TRY(r.int64("expectedRevision"))};
}

Decoded<DecideLearningPreferenceInput> DecideLearningPreferenceInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"id"}, {"expectedRevision"}, {"decision"}}));
  // The inner `TRY` deals with the absence of the field, the outer one with a word that is no
  // decision.
  return DecideLearningPreferenceInput{TRY(r.string("id")), TRY(r.int64("expectedRevision")),
                                       TRY(decision_from_json(*TRY(r.required("decision"))))};
}

Decoded<AddLearningPreferenceInput> AddLearningPreferenceInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"formatId"}, {"sectionKey"}, {"rule"}}));
  return AddLearningPreferenceInput{TRY(r.string("formatId")), TRY(r.string("sectionKey")),
                                    TRY(rule_from_json(*TRY(r.required("rule"))))};
}

Decoded<AddNoteTerminologyInput> AddNoteTerminologyInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"preferred"}, {"unwanted"}}));
  return AddNoteTerminologyInput{TRY(r.string("preferred")), TRY(r.string("unwanted"))};
}

Decoded<SaveCoverageReviewInput> SaveCoverageReviewInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"expectedDraftRevision"}, {"sectionKey"}, {"sources"}}));
  // The list is handed to the shared evidence reader, so its entries follow the same rules as
  // elsewhere.
  return SaveCoverageReviewInput{TRY(r.string("sessionId")), TRY(r.int64("expectedDraftRevision")),
                                 TRY(r.string("sectionKey")),
                                 TRY(notes::sources_from_json(*TRY(r.required("sources"))))};
}

Decoded<ForgetLearningInput> ForgetLearningInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"expectedRevision"}}));
  return ForgetLearningInput{TRY(r.int64("expectedRevision"))};
}

}  // namespace talvorin::domain::notes::learning
