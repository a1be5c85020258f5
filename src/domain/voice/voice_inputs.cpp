/*
 * Turns the JSON of each voice command into a typed record, or into the first decoding error met.
 * The readers share one path: open the object against its list of keys, then pull the fields one
 * at a time, with TRY returning early on a failure, so no half-filled record gets out. In a key
 * list, `true` marks a key that may be absent. They check shape, type and range only; comparing
 * revisions or consent sequences with stored state is left to whoever receives the record.
 */
#include "domain/voice/voice_inputs.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::voice {

namespace {

// Shared by the session review readers. The caller must also list "version" when it opens its
// object, because the lookup here goes through that same reader.
domain::Decoded<VoiceSessionVersion> version_of(const domain::FieldReader& fields) {
  return VoiceSessionVersion::from_json(*TRY(fields.required("version")));
}

}  // namespace

domain::Decoded<ConfirmClientVoiceInput> ConfirmClientVoiceInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(
      domain::FieldReader::open(value, {{"version"}, {"speakerId"}, {"consentGranted"}, {"expectedConsentSequence"}}));
  ConfirmClientVoiceInput input;
  input.version = TRY(version_of(fields));
  input.speaker_id = TRY(fields.string("speakerId"));
  input.consent_granted = TRY(fields.boolean("consentGranted"));
  input.expected_consent_sequence = TRY(fields.uint64("expectedConsentSequence"));
  return input;
}

domain::Decoded<DismissClientVoiceInput> DismissClientVoiceInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"version"}, {"neverForClient"}}));
  DismissClientVoiceInput input;
  input.version = TRY(version_of(fields));
  input.never_for_client = TRY(fields.boolean("neverForClient"));
  return input;
}

domain::Decoded<ReviewVoiceSpeakersInput> ReviewVoiceSpeakersInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"version"}, {"rows"}}));
  ReviewVoiceSpeakersInput input;
  input.version = TRY(version_of(fields));
  const auto* rows = TRY(fields.required("rows"));
  // Must come before the loop: nlohmann::json lets a range-for run over other kinds too, so a null
  // would pass as an empty list and an object would yield its member values. An empty array is
  // accepted and gives no rows.
  if (!rows->is_array())
    return std::unexpected(domain::DecodeError("invalid type: expected a sequence of speaker rows"));
  for (const auto& item : *rows) {
    // Each row is opened against its own key list, and one bad row refuses the whole command
    // rather than being skipped. Rows are not compared with each other, so a repeated speakerId
    // stays as two rows, in the order received.
    auto row = TRY(domain::FieldReader::open(item, {{"speakerId"}, {"person"}, {"mergeInto", true}}));
    ReviewVoiceSpeakerRow out;
    out.speaker_id = TRY(row.string("speakerId"));
    const auto word = TRY(row.string("person"));
    const auto person = parse_person_choice(word);
    // The word is kept in its own variable so that the error can name it; an unknown choice never
    // falls back to the struct's default of SomeoneElse.
    if (!person) return std::unexpected(domain::unknown_variant(word));
    out.person = *person;
    out.merge_into = TRY(row.optional_string("mergeInto"));
    input.rows.push_back(std::move(out));
  }
  return input;
}

domain::Decoded<EnrollmentInput> EnrollmentInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}}));
  return EnrollmentInput{TRY(fields.string("enrollmentId"))};
}

domain::Decoded<EnrollmentClipInput> EnrollmentClipInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}, {"clipIndex"}}));
  EnrollmentClipInput input;
  input.enrollment_id = TRY(fields.string("enrollmentId"));
  const auto index = TRY(fields.uint64("clipIndex"));
  // Tested on the 64-bit value, before narrowing: 255 passes, while 256 would be cast to 0 and
  // silently select another clip.
  if (index > 255) return std::unexpected(domain::DecodeError("invalid value: integer, expected u8"));
  input.clip_index = static_cast<std::uint8_t>(index);
  return input;
}

domain::Decoded<EnrollmentCaptureInput> EnrollmentCaptureInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}, {"generation"}}));
  EnrollmentCaptureInput input;
  input.enrollment_id = TRY(fields.string("enrollmentId"));
  input.generation = TRY(fields.string("generation"));
  return input;
}

domain::Decoded<SaveVoiceSettingsInput> SaveVoiceSettingsInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"expectedRevision"}, {"clientVoiceRecognition"}}));
  SaveVoiceSettingsInput input;
  input.expected_revision = TRY(fields.uint64("expectedRevision"));
  // The key is required, so the struct's default of true never stands in for a setting the caller
  // left out.
  input.client_voice_recognition = TRY(fields.boolean("clientVoiceRecognition"));
  return input;
}

domain::Decoded<ForgetVoiceInput> ForgetVoiceInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"clientId", true}, {"expectedProfileRevision"}}));
  ForgetVoiceInput input;
  // An absent clientId leaves client_id empty, which selects the clinician's own voice. Text that
  // is not a UUID must therefore be an error: treating it as absent would aim the command at a
  // different voice.
  if (auto text = TRY(fields.optional_string("clientId"))) {
    auto id = Uuid::parse(*text);
    if (!id) return std::unexpected(domain::DecodeError("invalid value: string \"" + *text + "\", expected a UUID"));
    input.client_id = *id;
  }
  input.expected_profile_revision = TRY(fields.uint64("expectedProfileRevision"));
  return input;
}

}  // namespace talvorin::domain::voice
