#include "app/commands/all_commands.hpp"

#include "core/base/try.hpp"
#include "app/commands/account_commands.hpp"
#include "app/commands/activity_log.hpp"
#include "app/commands/app_lock_commands.hpp"
#include "app/commands/assistant_commands.hpp"
#include "app/commands/assistant_draft_commands.hpp"
#include "app/commands/audio_import_commands.hpp"
#include "app/commands/backup_commands.hpp"
#include "app/commands/client_export_commands.hpp"
#include "app/commands/restore_commands.hpp"
#include "app/commands/search_commands.hpp"
#include "app/commands/clients.hpp"
#include "app/commands/consent.hpp"
#include "app/commands/dictation_commands.hpp"
#include "app/commands/update_commands.hpp"
#include "app/commands/jobs.hpp"
#include "app/commands/microphones.hpp"
#include "app/commands/models.hpp"
#include "app/commands/mood_commands.hpp"
#include "app/commands/note_export_commands.hpp"
#include "app/commands/notes_commands.hpp"
#include "app/commands/online_commands.hpp"
#include "app/commands/recording.hpp"
#include "app/commands/recovery_notice_commands.hpp"
#include "app/commands/sessions.hpp"
#include "app/commands/summary_commands.hpp"
#include "app/commands/system_commands.hpp"
#include "app/commands/voice.hpp"
#include "app/commands/voice_review.hpp"
#include "app/commands/workspace_settings.hpp"

namespace talvorin::app::commands {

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
  TRY_VOID(register_recovery_notice_commands(table));
  TRY_VOID(register_update_commands(table));
  TRY_VOID(register_notes_commands(table));
  TRY_VOID(register_client_export_commands(table));
  TRY_VOID(register_search_commands(table));
  TRY_VOID(register_mood_commands(table));
  TRY_VOID(register_summary_commands(table));
  TRY_VOID(register_note_export_commands(table));
  TRY_VOID(register_feedback_commands(table));
  TRY_VOID(register_partner_commands(table));
  TRY_VOID(register_assistant_commands(table));
  TRY_VOID(register_assistant_draft_commands(table));
  return {};
}

}  // namespace talvorin::app::commands
