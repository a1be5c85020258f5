/*
 * Fills one command table by calling the registration function of each command group in turn. The
 * first failure ends the sequence and goes to the caller, so the groups after it are not
 * attempted.
 */
#include "commands/all_commands.hpp"

#include "base/try.hpp"
#include "commands/account_commands.hpp"
#include "commands/activity_log.hpp"
#include "commands/app_lock_commands.hpp"
#include "commands/audio_import_commands.hpp"
#include "commands/backup_commands.hpp"
#include "commands/client_export_commands.hpp"
#include "commands/restore_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/clients.hpp"
#include "commands/consent.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/jobs.hpp"
#include "commands/microphones.hpp"
#include "commands/models.hpp"
#include "commands/mood_commands.hpp"
#include "commands/note_export_commands.hpp"
#include "commands/notes_commands.hpp"
#include "commands/recording.hpp"
#include "commands/sessions.hpp"
#include "commands/summary_commands.hpp"
#include "commands/system_commands.hpp"
#include "commands/voice.hpp"
#include "commands/voice_review.hpp"
#include "commands/workspace_settings.hpp"

namespace talvorin::commands {

// Nothing is rolled back here on failure: if the client group fails, the system, account and app
// lock groups have already run, so a caller should not treat the table as complete unless this
// returns success.
Status register_service_commands(CommandTable& table) {
  TRY_VOID(register_system_commands(table));
  TRY_VOID(register_account_commands(table));
  TRY_VOID(register_app_lock_commands(table));
  TRY_VOID(register_client_commands(table));
  TRY_VOID(register_session_commands(table));
  TRY_VOID(register_consent_commands(table));
  TRY_VOID(register_job_commands(table));
  TRY_VOID(register_model_commands(table));
  TRY_VOID(register_recording_commands(table));
  TRY_VOID(register_microphone_commands(table));
  TRY_VOID(register_workspace_settings_commands(table));
  TRY_VOID(register_activity_log_commands(table));
  TRY_VOID(register_backup_commands(table));
  TRY_VOID(register_dictation_commands(table));
  TRY_VOID(register_voice_commands(table));
  TRY_VOID(register_voice_review_commands(table));
  TRY_VOID(register_audio_import_commands(table));
  TRY_VOID(register_restore_commands(table));
  TRY_VOID(register_notes_commands(table));
  TRY_VOID(register_client_export_commands(table));
  TRY_VOID(register_search_commands(table));
  TRY_VOID(register_mood_commands(table));
  TRY_VOID(register_summary_commands(table));
  TRY_VOID(register_note_export_commands(table));
  // Reached only when every group above has succeeded; a new group needs its own line before this
  // one, or this function will not register its commands.
  return {};
}

}  // namespace talvorin::commands
