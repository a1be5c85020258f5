#include "domain/client/client_inputs.hpp"

#include "core/base/try.hpp"
#include "domain/identifier.hpp"

namespace talvorin::domain::client {

using domain::Decoded;
using nlohmann::json;

namespace {

Decoded<ClientFields> read_fields(const domain::FieldReader& reader) {
  ClientFields fields;
  fields.name = TRY(reader.string("name"));
  fields.reference = TRY(reader.string("reference"));
  fields.pronouns = TRY(reader.string("pronouns"));
  fields.email = TRY(reader.string("email"));
  fields.phone = TRY(reader.string("phone"));
  fields.focus = TRY(reader.string("focus"));
  fields.notes = TRY(reader.string("notes"));
  return fields;
}

}  // namespace

Decoded<CreateClientInput> CreateClientInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(
      value,
      {{"name"}, {"reference"}, {"pronouns"}, {"email"}, {"phone"}, {"focus"}, {"notes"}, {"recordingPreference"}}));
  CreateClientInput input;
  input.fields = TRY(read_fields(reader));
  input.recording_preference = TRY(recording_preference_from_json(*TRY(reader.required("recordingPreference"))));
  return input;
}

Decoded<UpdateClientInput> UpdateClientInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"id"},
                                                            {"name"},
                                                            {"reference"},
                                                            {"pronouns"},
                                                            {"email"},
                                                            {"phone"},
                                                            {"focus"},
                                                            {"notes"},
                                                            {"recordingPreference"},
                                                            {"confirmRecordingAllowed"},
                                                            {"expectedRevision"}}));
  UpdateClientInput input;
  input.id = TRY(reader.string("id"));
  input.fields = TRY(read_fields(reader));
  input.recording_preference = TRY(recording_preference_from_json(*TRY(reader.required("recordingPreference"))));
  input.confirm_recording_allowed = TRY(reader.boolean("confirmRecordingAllowed"));
  input.expected_revision = TRY(reader.int64("expectedRevision"));
  return input;
}

Result<ValidatedClientUpdate> UpdateClientInput::validate() const {
  ValidatedClientUpdate out;
  out.id = TRY(validate_uuid_id(id, "Client ID"));
  if (expected_revision < 1) return std::unexpected(WorkspaceError::validation("Client revision must be a positive integer."));
  out.fields = TRY(validate_fields(fields));
  out.recording_preference = recording_preference;
  out.confirm_recording_allowed = confirm_recording_allowed;
  out.expected_revision = expected_revision;
  return out;
}

Decoded<ClientIdInput> ClientIdInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"id"}}, domain::UnknownKeys::Ignore));
  return ClientIdInput{TRY(reader.string("id"))};
}

}  // namespace talvorin::domain::client
