#include "app/commands/all_commands.hpp"

#include "core/base/try.hpp"
#include "app/commands/account/account_commands.hpp"
#include "app/commands/account/activity_log.hpp"
#include "app/commands/account/app_lock_commands.hpp"
#include "app/commands/assistant/assistant_commands.hpp"
#include "app/commands/assistant/assistant_draft_commands.hpp"
#include "app/commands/sessions/audio_import_commands.hpp"
#include "app/commands/backups/backup_commands.hpp"
#include "app/commands/clients/client_export_commands.hpp"
#include "app/commands/backups/restore_commands.hpp"
#include "app/commands/notes/search_commands.hpp"
#include "app/commands/clients/clients.hpp"
#include "app/commands/sessions/consent.hpp"
#include "app/commands/sessions/dictation_commands.hpp"
#include "app/commands/account/update_commands.hpp"
#include "app/commands/sessions/jobs.hpp"
#include "app/commands/sessions/microphones.hpp"
#include "app/commands/settings/models.hpp"
#include "app/commands/clients/mood_commands.hpp"
#include "app/commands/notes/note_export_commands.hpp"
#include "app/commands/notes/notes_commands.hpp"
#include "app/commands/account/online_commands.hpp"
#include "app/commands/sessions/recording.hpp"
#include "app/commands/backups/recovery_notice_commands.hpp"
#include "app/commands/sessions/sessions.hpp"
#include "app/commands/notes/summary_commands.hpp"
#include "app/commands/account/system_commands.hpp"
#include "app/commands/clients/voice.hpp"
#include "app/commands/clients/voice_review.hpp"
#include "app/commands/settings/workspace_settings.hpp"

namespace talvorin::app::commands {

Status register_service_commands(CommandTable& table) {
  TRY_VOID(account::register_system_commands(table));
  TRY_VOID(account::register_account_commands(table));
  TRY_VOID(account::register_app_lock_commands(table));
  TRY_VOID(clients::register_client_commands(table));
  TRY_VOID(sessions::register_session_commands(table));
  TRY_VOID(sessions::register_consent_commands(table));
  TRY_VOID(sessions::register_job_commands(table));
  TRY_VOID(settings::register_model_commands(table));
  TRY_VOID(sessions::register_recording_commands(table));
  TRY_VOID(sessions::register_microphone_commands(table));
  TRY_VOID(settings::register_workspace_settings_commands(table));
  TRY_VOID(account::register_activity_log_commands(table));
  TRY_VOID(backups::register_backup_commands(table));
  TRY_VOID(sessions::register_dictation_commands(table));
  TRY_VOID(clients::register_voice_commands(table));
  TRY_VOID(clients::register_voice_review_commands(table));
  TRY_VOID(sessions::register_audio_import_commands(table));
  TRY_VOID(backups::register_restore_commands(table));
  TRY_VOID(backups::register_recovery_notice_commands(table));
  TRY_VOID(account::register_update_commands(table));
  TRY_VOID(notes::register_notes_commands(table));
  TRY_VOID(clients::register_client_export_commands(table));
  TRY_VOID(notes::register_search_commands(table));
  TRY_VOID(clients::register_mood_commands(table));
  TRY_VOID(notes::register_summary_commands(table));
  TRY_VOID(notes::register_note_export_commands(table));
  TRY_VOID(account::register_feedback_commands(table));
  TRY_VOID(account::register_partner_commands(table));
  TRY_VOID(assistant::register_assistant_commands(table));
  TRY_VOID(assistant::register_assistant_draft_commands(table));
  return {};
}

}  // namespace talvorin::app::commands
