/*
 * Binds the page's vocabulary, learning, note-source, note-format and notes-settings commands to
 * the vault. Most handlers wrap one vault function in a closure and pass it to vault_command, or
 * to vault_status_command when there is no value to return. Those that check their input first, or
 * reshape the result, spell out the same steps: enter the workspace, get the vault, run the
 * operation, reply. Saving the notes settings is the exception and goes through the dictation
 * service.
 */
#include "app/commands/notes/notes_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/notes_settings.hpp"
#include "domain/vocabulary/clinical_vocabulary.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "services/dictation/dictation_service.hpp"
#include "vault/notes/learning.hpp"
#include "vault/notes/learning_record.hpp"
#include "vault/notes/sources.hpp"
#include "vault/vocabulary/vocabulary.hpp"
#include "vault/workspace/note_formats.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::app::commands::notes {
namespace {

namespace dvocabulary = domain::vocabulary;
namespace dl = domain::notes::learning;
namespace nf = domain::notes;

// One vault operation on the blocking pool under the command's share of the workspace.
template <class Op>
Result<Json> vault_command(const CommandContext& context, Op op) {
  // The share is a local, so it is held until the reply has been built. Entering comes first: a
  // workspace that refuses entry ends the command before the vault is looked up.
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The closure owns the vault handle and the operation, so it borrows nothing from this frame. It
  // isn't mutable, so the operation is called as const and must not change its captures.
  return reply(on_vault(access, [vault, op = std::move(op)] { return op(*vault); }));
}

// For operations that return a bare status: success becomes a JSON null and a failure is passed on
// as the command's error.
Result<Json> vault_status_command(const CommandContext& context, auto op) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  TRY_VOID(on_vault(access, [vault, op = std::move(op)] { return op(*vault); }));
  return Json(nullptr);
}

// Vocabulary.

Result<Json> list_vocabulary(const CommandContext& context) {
  return vault_command(context, [](vault::Vault& v) { return vault::vocabulary::list_vocabulary(v); });
}

// The input is moved into the closure because the operation runs on another thread's pool; the
// vault function then reads it from there.
Result<Json> create_vocabulary_term(const CommandContext& context, dvocabulary::VocabularyTermInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::vocabulary::create_vocabulary_term(v, input);
  });
}

Result<Json> approve_vocabulary_term(const CommandContext& context, dvocabulary::VocabularyEntryInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::vocabulary::approve_vocabulary_term(v, input);
  });
}

// A deletion has no record to return, so the page gets null.
Result<Json> delete_vocabulary_term(const CommandContext& context, dvocabulary::VocabularyEntryInput input) {
  return vault_status_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::vocabulary::delete_vocabulary_term(v, input);
  });
}

// The search text is checked before the vault is touched; one too short to search gives none.
Result<Json> suggest_clinical_vocabulary(const CommandContext& context,
                                         dvocabulary::builtin::ClinicalVocabularySearchInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // There are three outcomes: an error ends the command, a parsed query is searched, and an empty
  // optional answers with an empty array as a success.
  auto query = TRY(dvocabulary::builtin::ClinicalVocabularyQuery::parse(input.query));
  if (!query) return Json::array();
  // The query is moved out of its optional, which the check above has shown to hold a value.
  return reply(on_vault(access, [vault, query = std::move(*query)] {
    return vault::vocabulary::suggest_clinical_vocabulary(*vault, query);
  }));
}

// Learning.

Result<Json> get_learning(const CommandContext& context) {
  return vault_command(context, [](vault::Vault& v) { return vault::notes::learning::learning_view(v); });
}

// The settings are copied into the closure, not moved as in the handlers that follow.
Result<Json> save_learning_settings(const CommandContext& context, dl::SaveLearningSettingsInput input) {
  return vault_command(context,
                       [input](vault::Vault& v) { return vault::notes::learning::save_learning_settings(v, input); });
}

Result<Json> add_learning_preference(const CommandContext& context, dl::AddLearningPreferenceInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::notes::learning::add_learning_preference(v, input);
  });
}

// The decision travels inside the input, so this one command covers each choice the page can make.
Result<Json> decide_learning_preference(const CommandContext& context, dl::DecideLearningPreferenceInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::notes::learning::decide_learning_preference(v, input);
  });
}

Result<Json> reconfirm_learning_preference(const CommandContext& context, dl::LearningPreferenceInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::notes::learning::reconfirm_learning_preference(v, input);
  });
}

Result<Json> remove_learning_preference(const CommandContext& context, dl::LearningPreferenceInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::notes::learning::remove_learning_preference(v, input);
  });
}

// Just the expected revision reaches the vault; it tells the vault which state the page had in
// view.
Result<Json> forget_learning(const CommandContext& context, dl::ForgetLearningInput input) {
  return vault_command(context, [input](vault::Vault& v) {
    return vault::notes::learning::forget_learning(v, input.expected_revision);
  });
}

// Takes a learning input but writes through the vocabulary functions, so a change to how terms are
// stored affects this command as well.
Result<Json> add_note_terminology(const CommandContext& context, dl::AddNoteTerminologyInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::vocabulary::add_note_terminology(v, input.preferred, input.unwanted);
  });
}

// Answers null, unlike the other learning commands here, which return what the vault gives back.
Result<Json> save_learning_coverage_review(const CommandContext& context, dl::SaveCoverageReviewInput input) {
  return vault_status_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::notes::learning::finalisation::save_learning_coverage_review(v, input);
  });
}

// Note sources.

Result<Json> get_note_sources_settings(const CommandContext& context) {
  return vault_command(context, [](vault::Vault& v) { return vault::notes::sources::settings(v); });
}

// The page sends the settings type itself, but just the switch is passed on to be saved.
Result<Json> save_note_sources_settings(const CommandContext& context, domain::notes::NoteSourcesSettings input) {
  return vault_command(
      context, [input](vault::Vault& v) { return vault::notes::sources::save_settings(v, input.show_sources); });
}

// The input is checked before the vault is touched.
Result<Json> get_note_sources_batch(const CommandContext& context, domain::notes::NoteSourcesBatchInput input) {
  // The order decides which error the page sees: when the workspace can't be entered, that is
  // reported even if the batch is invalid too.
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  TRY_VOID(input.validate());
  return reply(on_vault(access, [vault, input = std::move(input)] {
    return vault::notes::sources::resolve_note_sources(*vault, input);
  }));
}

// Same order as the batch: workspace, vault, input check, then the read. An invalid input never
// reaches the pool.
Result<Json> get_note_source_context(const CommandContext& context, domain::notes::NoteSourceContextInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  TRY_VOID(input.validate());
  return reply(on_vault(
      access, [vault, input = std::move(input)] { return vault::notes::sources::note_source_context(*vault, input); }));
}

// Note formats. The page lists the built-in formats itself; the reply holds the saved ones.

Result<Json> list_note_formats(const CommandContext& context) {
  // The return type is written out because the body returns both an error, from the early exit,
  // and a plain vector; the two can't be deduced to one type.
  return vault_command(context, [](vault::Vault& v) -> Result<std::vector<nf::NoteFormat>> {
    auto all = TRY(vault::workspace::note_formats::list(v));
    // Filters the local list alone, so nothing stored is removed. With two built-in formats and
    // one saved format listed, the reply holds one.
    std::erase_if(all, [](const nf::NoteFormat& format) { return nf::is_builtin_id(format.id); });
    return all;
  });
}

// Built-in ids aren't filtered here as they are in the list; the input goes to the vault as the
// page sent it.
Result<Json> save_note_format(const CommandContext& context, nf::SaveNoteFormatInput input) {
  return vault_command(
      context, [input = std::move(input)](vault::Vault& v) { return vault::workspace::note_formats::save(v, input); });
}

Result<Json> delete_note_format(const CommandContext& context, nf::DeleteNoteFormatInput input) {
  return vault_command(context, [input = std::move(input)](vault::Vault& v) {
    return vault::workspace::note_formats::remove(v, input);
  });
}

// Notes settings.

Json notes_settings_view(const vault::workspace::NotesSettings& settings) {
  // Narrows the stored settings to the two fields the page uses. The revision must stay in the
  // reply, as the page sends one back as expected_revision when it saves.
  return domain::notes::NotesSettings{settings.voice_dictation, settings.revision}.to_json();
}

// Doesn't use vault_command, because the stored settings have to pass through notes_settings_view;
// reading and saving therefore answer in the same shape.
Result<Json> get_notes_settings(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  auto settings = TRY(on_vault(access, [vault] { return vault::workspace::notes_settings(*vault); }));
  return notes_settings_view(settings);
}

// Switching dictation off also stops a running dictation, so the save goes through its service.
Result<Json> save_notes_settings(const CommandContext& context, domain::notes::SaveNotesSettingsInput input) {
  // The service is looked up before the workspace is entered, so a missing service is the first
  // error reported. The share taken next is dropped at the end of its block: it proves that the
  // workspace can be entered now, and the service call then runs without it.
  auto service = TRY(managed<services::dictation::DictationService>(context));
  { auto access = TRY(enter_workspace(context)); }
  // The reply is built from what the service saved, not from the input, so the page receives the
  // revision as it stands after the save.
  auto saved = TRY(service->save_notes_settings(input.voice_dictation, input.expected_revision));
  return notes_settings_view(saved);
}

}  // namespace

// Each name must match a known command, and the handler's page arguments must match its keys in
// number. The first failure is returned at once, and the commands added before it stay in the
// table, so a caller should treat a failure as a failed start.
Status register_notes_commands(CommandTable& table) {
  TRY_VOID(table.add("list_vocabulary", list_vocabulary));
  TRY_VOID(table.add("create_vocabulary_term", create_vocabulary_term));
  TRY_VOID(table.add("approve_vocabulary_term", approve_vocabulary_term));
  TRY_VOID(table.add("delete_vocabulary_term", delete_vocabulary_term));
  TRY_VOID(table.add("suggest_clinical_vocabulary", suggest_clinical_vocabulary));
  TRY_VOID(table.add("get_learning", get_learning));
  TRY_VOID(table.add("save_learning_settings", save_learning_settings));
  TRY_VOID(table.add("add_learning_preference", add_learning_preference));
  TRY_VOID(table.add("decide_learning_preference", decide_learning_preference));
  TRY_VOID(table.add("reconfirm_learning_preference", reconfirm_learning_preference));
  TRY_VOID(table.add("remove_learning_preference", remove_learning_preference));
  TRY_VOID(table.add("forget_learning", forget_learning));
  TRY_VOID(table.add("add_note_terminology", add_note_terminology));
  TRY_VOID(table.add("save_learning_coverage_review", save_learning_coverage_review));
  TRY_VOID(table.add("get_note_sources_settings", get_note_sources_settings));
  TRY_VOID(table.add("save_note_sources_settings", save_note_sources_settings));
  TRY_VOID(table.add("get_note_sources_batch", get_note_sources_batch));
  TRY_VOID(table.add("get_note_source_context", get_note_source_context));
  TRY_VOID(table.add("list_note_formats", list_note_formats));
  TRY_VOID(table.add("save_note_format", save_note_format));
  TRY_VOID(table.add("delete_note_format", delete_note_format));
  TRY_VOID(table.add("get_notes_settings", get_notes_settings));
  TRY_VOID(table.add("save_notes_settings", save_notes_settings));
  return {};
}

}  // namespace talvorin::app::commands::notes
