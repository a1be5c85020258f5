/*
 * Turns recording records into the JSON the page reads, and decodes and checks what the page
 * sends. Decoding and checking are separate steps: the decoders settle shape and types and stop at
 * the first failure through TRY, while StartRecordingInput::validate applies the consent, date and
 * device rules to an input that has been decoded. The snapshot only travels outwards, so it has no
 * decoder here.
 */
#include "domain/consent/consent_rules.hpp"
#include "domain/json_fields.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/recording/recording_snapshot.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::recording {
namespace {
// Both branches name ordered_json because the conditional needs one common type. An empty optional
// becomes an explicit null, so the key still appears in the output.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the key order on the
// wire. A field added to the struct reaches the page only once it gets a line here.
nlohmann::ordered_json RecordingSnapshot::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = optional_text(session_id);
  out["phase"] = as_str(phase);
  out["durationSeconds"] = duration_seconds;
  out["savedAt"] = optional_text(saved_at);
  out["deviceName"] = device_name;
  out["level"] = level;
  out["voiceIsolation"] = voice_isolation;
  out["noSound"] = no_sound;
  out["deviceLost"] = device_lost;
  out["nearingLimit"] = nearing_limit;
  out["liveReady"] = live_ready;
  out["liveStopped"] = live_stopped;
  out["liveStage"] = live_stage ? nlohmann::ordered_json(speech::as_str(*live_stage)) : nlohmann::ordered_json(nullptr);
  out["liveBlocker"] = live_blocker ? live_blocker->to_json() : nlohmann::ordered_json(nullptr);
  out["livePreparation"] = as_str(live_preparation);
  out["captureStopped"] = capture_stopped;
  out["error"] = optional_text(error);
  return out;
}

nlohmann::ordered_json Microphone::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["isDefault"] = is_default;
  if (monitor) out["monitor"] = true;
  return out;
}

Result<Microphone> Microphone::from_json(const nlohmann::json& value) {
  // Refusing unknown keys means an entry that carries `monitor` does not decode, so a decoded
  // Microphone keeps `monitor` at its default of false.
  TRY_VOID(require_object(value, {"id", "name", "isDefault"}, UnknownKeys::Refuse));
  std::string id = TRY(required_string(value, "id"));
  std::string name = TRY(required_string(value, "name"));
  const bool is_default = TRY(required_bool(value, "isDefault"));
  return Microphone{std::move(id), std::move(name), is_default};
}

Result<MicrophoneAccessStatus> microphone_access_from_json(const nlohmann::json& value) {
  const std::string word = TRY(domain::as_string(value, "status"));
  if (auto found = kMicrophoneAccessWords.find(word)) return *found;
  return std::unexpected(domain::decode_error("unknown microphone access status `" + word + "`"));
}

Result<std::string> validate_device_id(std::string_view device_id) {
  // size() counts bytes, not characters: an ID of 200 three-byte characters is 600 bytes and is
  // refused.
  if (device_id.empty() || device_id.size() > kMaxDeviceIdBytes || domain::has_control(device_id)) {
    return std::unexpected(WorkspaceError::validation("Choose an available microphone."));
  }
  return std::string(device_id);
}

Result<StartRecordingInput> StartRecordingInput::from_json(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"clientId", "type", "date", "deviceId", "consents"};
  nlohmann::json object = value;
  // The array form is rewritten as an object, so both forms share the decoding below. Position
  // alone gives each value its key, so reordering kKeys changes what an array means; a new field
  // needs an entry in kKeys and in the require_object list.
  if (value.is_array()) {
    if (value.size() != std::size(kKeys)) return std::unexpected(decode_error("expected 5 values"));
    object = nlohmann::json::object();
    for (std::size_t i = 0; i < std::size(kKeys); ++i) object[std::string(kKeys[i])] = value[i];
  }
  TRY_VOID(require_object(object, {"clientId", "type", "date", "deviceId", "consents"}, UnknownKeys::Refuse));
  StartRecordingInput input;
  input.client_id = TRY(required_string(object, "clientId"));
  input.type = TRY(session::session_type_from_json(object, "type"));
  input.date = TRY(required_string(object, "date"));
  input.device_id = TRY(required_string(object, "deviceId"));
  input.consents = TRY(consent::changes_from_json(object, "consents"));
  return input;
}

// The client ID is checked first because the consent check compares against the validated form.
// Consent comes before date and device, so a request with no consents and a bad date reports the
// consent conflict.
Result<ValidatedStartRecording> StartRecordingInput::validate() const {
  ValidatedStartRecording out;
  out.client_id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  if (consents.empty()) return std::unexpected(WorkspaceError::conflict("Record consent before recording."));
  if (consents.size() > consent::kMaxInitialConsents) {
    return std::unexpected(WorkspaceError::validation("These consent records are invalid."));
  }
  if (!consent::initial_consents_granted(consents, out.client_id, consent::ConsentScope::Recording)) {
    return std::unexpected(WorkspaceError::conflict("Record consent before recording."));
  }
  out.date = TRY(session::validate_iso_date(date));
  out.device_id = TRY(validate_device_id(device_id));
  out.type = type;
  out.consents = consents;
  return out;
}

Result<MicrophonePreviewInput> MicrophonePreviewInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"deviceId"}, UnknownKeys::Refuse));
  return MicrophonePreviewInput{TRY(optional_string(value, "deviceId"))};
}

Result<LiveTranscriptReadInput> LiveTranscriptReadInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"id", "afterRevision"}, UnknownKeys::Refuse));
  LiveTranscriptReadInput input;
  input.id = TRY(required_string(value, "id"));
  // The upper bound keeps the narrowing below exact; without it 4294967296 would wrap to revision
  // 0. Revision 0 is a present value and stays distinct from no revision.
  if (auto after = TRY(optional_u64(value, "afterRevision", UINT32_MAX)))
    input.after_revision = static_cast<std::uint32_t>(*after);
  return input;
}

}  // namespace talvorin::domain::recording
