#include "vault/voice_setup.hpp"

#include "vault/vault.hpp"

namespace talvorin::vault::voice {

std::string_view as_str(VoiceSetupState state) {
  switch (state) {
    case VoiceSetupState::Required:
      return "required";
    case VoiceSetupState::Skipped:
      return "skipped";
    case VoiceSetupState::Enrolled:
      return "enrolled";
  }
  return "required";
}

Result<VoiceSetupState> voice_setup_state(Vault& vault, std::string_view fingerprint) {
  return vault.with_connection([&](Connection& db) -> Result<VoiceSetupState> {
    auto profile = TRY(db.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM voice_profiles p WHERE p.subject='therapist' AND p.status='active' AND "
        "p.fingerprint=?1 AND EXISTS(SELECT 1 FROM voice_samples s WHERE s.profile_id=p.id))"));
    profile.bind(1, fingerprint);
    if (!TRY(profile.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    if (profile.integer(0) != 0) return VoiceSetupState::Enrolled;
    auto skipped = TRY(db.prepare_or_error("SELECT voice_setup_skipped FROM workspace_settings WHERE id=1"));
    if (!TRY(skipped.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    return skipped.integer(0) != 0 ? VoiceSetupState::Skipped : VoiceSetupState::Required;
  });
}

}  // namespace talvorin::vault::voice
