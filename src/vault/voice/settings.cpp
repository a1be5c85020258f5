/*
 * Reads voice settings and a client's voice status from several tables and folds them into one
 * value for the page. Both readers fetch a row, check its column types, then its values, and stop
 * at the first failure. A missing row or wrong type in the settings and profile queries is a
 * database failure, while a well-typed value out of range is a stored error. Nothing is written,
 * so results agree with each other only as far as the caller's transaction holds the data still.
 */
#include "vault/voice/settings.hpp"

#include "core/base/try.hpp"
#include "vault/consent/consent.hpp"
#include "vault/voice/profiles.hpp"
#include "vault/voice/rules.hpp"

namespace talvorin::vault::voice {

namespace dv = domain::voice;

namespace settings {

Result<dv::VoiceSettings> read(Connection& connection, std::string_view fingerprint) {
  dv::VoiceSettings out;
  {
    // The inner block ends this statement before the profile and setup reads below start their
    // own.
    auto row =
        TRY(connection.prepare_or_error("SELECT revision,client_voice_recognition FROM workspace_settings WHERE id=1"));
    if (!TRY(row.next_row()) || row.type(0) != SQLITE_INTEGER || row.type(1) != SQLITE_INTEGER) {
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    if (row.integer(0) <= 0) return std::unexpected(stored_error());
    out.revision = row.integer(0);
    // Just the stored value 1 turns the switch on; another integer reads as off.
    out.client_voice_recognition = row.integer(1) == 1;
  }
  const auto profile = TRY(read_profile(connection, VoiceSubject::therapist(), fingerprint));
  // A therapist without a stored profile is normal and reports 0 samples rather than an error.
  out.therapist_samples = profile ? static_cast<std::uint8_t>(profile->samples.size()) : 0;
  out.therapist = TRY(setup_state(connection, fingerprint));
  out.therapist_revision = TRY(therapist_revision(connection));
  return out;
}

}  // namespace settings

namespace client_status {

Result<dv::ClientVoiceStatus> read(Connection& connection, const domain::Uuid& client_id,
                                   std::string_view fingerprint) {
  if (!dv::valid_fingerprint(fingerprint) || client_id.is_nil()) return std::unexpected(profile_conflict());
  const std::string client = client_id.to_string();
  bool allowed = false;
  {
    auto preference =
        TRY(connection.prepare_or_error("SELECT recording_preference FROM clients WHERE id=?1 AND deleted_at IS NULL"));
    preference.bind(1, client);
    if (!TRY(preference.next_row())) return std::unexpected(profile_conflict());
    // A preference that is not text becomes an empty word, which the next check refuses.
    const std::string word = preference.type(0) == SQLITE_TEXT ? preference.text(0) : std::string();
    if (word != "allowed" && word != "notes_only") return std::unexpected(profile_conflict());
    // A client on notes_only is still read to the end: the profile revision and sample count are
    // filled in, but `recognised` comes out false.
    allowed = word == "allowed";
  }
  dv::ClientVoiceStatus out;
  bool active = false;
  bool same_model = false;
  std::optional<std::int64_t> consent_sequence;
  {
    auto profile = TRY(connection.prepare_or_error(
        "SELECT p.revision,p.status,p.fingerprint,p.consent_sequence,"
        "(SELECT COUNT(*) FROM voice_samples s WHERE s.profile_id=p.id) FROM voice_profiles p "
        "WHERE p.subject='client' AND p.client_id=?1"));
    profile.bind(1, client);
    // A client without a profile gets the default status, and neither consent nor the workspace
    // switch is read.
    if (!TRY(profile.next_row())) return out;
    if (profile.type(0) != SQLITE_INTEGER || profile.type(1) != SQLITE_TEXT || profile.type(2) != SQLITE_TEXT ||
        profile.type(4) != SQLITE_INTEGER) {
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    const std::string status = profile.text(1);
    const std::string stored_fingerprint = profile.text(2);
    // The limit of 6 matches the capacity trigger in voice_schema.cpp, so change both together. It
    // also keeps the count within the 8 bits it is narrowed to below.
    if (profile.integer(0) <= 0 || profile.integer(4) > 6 ||
        (status != "provisional" && status != "active" && status != "revoked") ||
        !dv::valid_fingerprint(stored_fingerprint)) {
      return std::unexpected(stored_error());
    }
    out.profile_revision = profile.integer(0);
    out.samples = static_cast<std::uint8_t>(profile.integer(4));
    active = status == "active";
    same_model = stored_fingerprint == fingerprint;
    // Without a stored sequence the optional stays empty, which alone makes `recognised` false.
    if (profile.type(3) == SQLITE_INTEGER) consent_sequence = profile.integer(3);
  }
  auto permission = consent::client_voice_permission(connection, client);
  if (!permission) return std::unexpected(stored_error());
  bool switch_on = false;
  {
    auto row = TRY(connection.prepare_or_error("SELECT client_voice_recognition FROM workspace_settings WHERE id=1"));
    if (!TRY(row.next_row()) || row.type(0) != SQLITE_INTEGER) {
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    switch_on = row.integer(0) == 1;
  }
  // The sequences must be equal, so a newer grant does not revive an older profile. With a profile
  // saved under sequence 3 and a newest granting record at 5, `granted` is true but 3 differs from
  // 5, and the voice is not recognised.
  out.recognised = allowed && out.samples >= 1 && switch_on && active && same_model && permission->granted &&
                   consent_sequence && *consent_sequence == permission->sequence;
  return out;
}

}  // namespace client_status

}  // namespace talvorin::vault::voice
