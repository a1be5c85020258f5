/*
 * Builds the application's services at start-up and connects them to one another, to the app's
 * managed state and to the shutdown sequence. setup_app runs a short-lived Setup object whose
 * steps read the members that earlier steps filled, so the sequence in run is a dependency order.
 * The services then live on in managed state, where commands look them up, and in closures, many
 * of which hold weak pointers so that one service does not keep another alive. WorkspaceServices
 * is the adapter through which the account workspace drains, releases and resumes these services
 * as a unit. A step that fails ends setup with its error, and log_setup_failure writes that error
 * only in wording taken from constant tables.
 */
#include "app/setup/setup_hook.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <system_error>

#include "security/account/account_manager.hpp"
#include "security/account/build_settings.hpp"
#include "security/account_seal/sign_out_seal.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/drafting/drafting_service.hpp"
#include "services/audio_import/audio_tokens.hpp"
#include "services/audio_import/import_service.hpp"
#include "security/app_lock/app_lock_services.hpp"
#include "security/app_lock/native_authentication.hpp"
#include "services/backup/backup_service.hpp"
#include "services/backup/context_binding.hpp"
#include "services/backup/recovery_service.hpp"
#include "services/client_export/staging_record.hpp"
#include "services/recovery_notice/recovery_notice.hpp"
#include "services/backup/restore_selection.hpp"
#include "services/backup/restore_workspace.hpp"
#include "app/commands/backups/backup_commands.hpp"
#include "app/commands/clients/client_export_commands.hpp"
#include "app/commands/notes/note_export_commands.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "app/commands/account/account_commands.hpp"
#include "app/commands/service_entries.hpp"
#include "workflow/jobs/job_cancellers.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_service.hpp"
#include "services/knowledge/search_service.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "services/mood/mood_analysis_service.hpp"
#include "services/recording/coordinator_engine.hpp"
#include "services/recording/recording_service.hpp"
#include "services/recording/vault_audio_writer.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "app/setup/app_data_dir.hpp"
#include "app/setup/paused_jobs.hpp"
#include "app/shortcuts/shortcuts.hpp"
#include "app/setup/shutdown_steps.hpp"
#include "core/tasks/runtime.hpp"
#include "services/enrollment/enrollment_service.hpp"
#include "services/feedback/feedback_service.hpp"
#include "services/feedback/online_settings.hpp"
#include "services/partners/partner_service.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"
#include "ondevice/engine/sidecar.hpp"
#include "ondevice/engine/requests/summary_request.hpp"
#include "ondevice/provisioning/cache_repair.hpp"
#include "ondevice/provisioning/hub_download.hpp"
#include "ondevice/provisioning/provisioning.hpp"
#include "ondevice/provisioning/workspace_release.hpp"
#include "ondevice/worker_codec/worker_executable.hpp"
#include "app/startup/recording_probe.hpp"
#include "services/summary/summary_service.hpp"
#include "app/system_info/app_storage.hpp"
#include "services/transcription/transcript_edits.hpp"
#include "services/transcription/transcription_service.hpp"
#include "services/dictation/dictation_service.hpp"
#include "services/update/update_service.hpp"
#include "services/update/update_settings.hpp"
#include "app/commands/service_entries.hpp"
#include "vault/open.hpp"
#include "vault/vault.hpp"
#include "vault/vault_key.hpp"
#include "services/voice_identity/voice_identity_service.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "security/workspace_instance/instance_lease.hpp"
#include "platform/log/log.hpp"
#include "domain/errors/app_setup_error.hpp"
#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::app::setup {
namespace {

using WorkerLookup = std::function<Result<std::filesystem::path>()>;

// The text in a constant table of (value, text) pairs that is exactly `message`, or an empty
// token: a message is written only when it is one of the program's own constants.
template <const auto& Table>
platform::log::Token constant_text(std::string_view message) {
  // The tokens are built at compile time, one list for each table the template is used with. The
  // token returned is therefore made from the constant and never from the runtime message, which
  // serves only for the comparison.
  static constexpr auto kTexts = platform::log::detail::tokens_of<Table>();
  for (const auto& named : kTexts) {
    if (named.name.view() == message) return named.name;
  }
  return {};
}

// Only a busy lease is told apart, because it means that another instance holds the folder. Every
// other lease error becomes NotReserved, so a new LeaseError value gets that general answer until
// it is mapped here.
WorkspaceError lease_failure(security::workspace_instance::LeaseError error) {
  if (error == security::workspace_instance::LeaseError::Busy)
    return domain::to_workspace_error(domain::AppSetupError::AlreadyRunning);
  return domain::to_workspace_error(domain::AppSetupError::NotReserved);
}

// The kernel library the worker's language models are given, among the application's files.
Result<std::filesystem::path> kernel_library() {
  // /proc/self/exe is a link to the running program, so the result does not depend on the working
  // directory. The error_code overload reports a failed read without throwing, and a failed read
  // and an empty path both give ApplicationNotFound.
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || own.empty()) return domain::fail(domain::AppSetupError::ApplicationNotFound);
  // An executable at /opt/app/main gives /opt/app/binaries/kernels. The folder is not looked up
  // here, so a missing one shows only when the path is used.
  return own.parent_path() / "binaries" / "kernels";
}

// The coordinator starts no worker: the lookup runs when the first engine request starts one.
std::shared_ptr<ondevice::engine::ModelCoordinator> model_coordinator(
    const std::filesystem::path& models, std::shared_ptr<workflow::jobs::JobManager> jobs,
    const std::shared_ptr<workflow::events::WorkspaceEvents>& publisher, std::filesystem::path kernels,
    WorkerLookup worker) {
  ondevice::engine::SidecarOptions options;
  // The work folder of the worker is the same folder the coordinator state gets below, so both
  // sides agree on where the models lie.
  options.work_folder = models;
  options.kernel_library = std::move(kernels);
  options.events = publisher;
  options.locate_worker = std::move(worker);
  // The publisher is passed on by copy to both the sidecar options and this state, so they report
  // through one publisher. The jobs pointer is no longer needed here and is moved.
  auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(models, std::move(jobs), publisher,
                                                                         ondevice::engine::check_host_platform());
  // The factory must be set before the next statement, which moves the state pointer into the
  // coordinator and leaves this local one null.
  state->downloader_factory = ondevice::provisioning::hub_downloader_factory();
  return ondevice::engine::ModelCoordinator::create_with(ondevice::engine::SidecarClient::create(std::move(options)),
                                                         std::move(state));
}

// Translates the recording service's phase into the startup layer's own enumeration. It is
// registered in managed state under the RecordingProbe interface, so a reader can ask for the
// activity without depending on the recording service.
class ServiceRecordingProbe final : public startup::RecordingProbe {
 public:
  explicit ServiceRecordingProbe(std::shared_ptr<services::recording::RecordingService> service)
      : service_(std::move(service)) {}
  startup::RecordingActivity activity() const override {
    using domain::recording::RecordingPhase;
    // The switch has no default label, so a compiler that checks enumerations can point out a
    // phase added later. Until it gets a case, such a phase takes the return below the switch.
    switch (service_->snapshot().phase) {
      case RecordingPhase::Idle:
        return startup::RecordingActivity::Idle;
      case RecordingPhase::Recording:
        return startup::RecordingActivity::Recording;
      case RecordingPhase::Paused:
        return startup::RecordingActivity::Paused;
      case RecordingPhase::Finishing:
        return startup::RecordingActivity::Finishing;
    }
    return startup::RecordingActivity::Recording;  // an unknown phase is held like an open recording
  }

 private:
  std::shared_ptr<services::recording::RecordingService> service_;
};

// The services the account workspace stops at lock and sign-out and resumes at unlock.
class WorkspaceServices final : public security::account_workspace::PrivateServices {
 public:
  // The nine services passed here must not be null, because the methods use them without a test.
  // The ones joined later through the attach methods start out null and are tested before each
  // use, so a step for a service that has not joined succeeds without doing anything.
  WorkspaceServices(std::shared_ptr<services::recording::RecordingService> recording,
                    std::shared_ptr<workflow::jobs::JobManager> jobs,
                    std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator,
                    std::shared_ptr<services::transcription::TranscriptionService> transcription,
                    std::shared_ptr<services::transcription::TranscriptEdits> edits,
                    std::shared_ptr<services::dictation::DictationService> dictation,
                    std::shared_ptr<services::voice_identity::VoiceIdentityService> voice,
                    std::shared_ptr<services::enrollment::EnrollmentService> enrollment,
                    std::shared_ptr<services::audio_import::AudioTokenManager> tokens)
      : recording_(std::move(recording)),
        jobs_(std::move(jobs)),
        coordinator_(std::move(coordinator)),
        transcription_(std::move(transcription)),
        edits_(std::move(edits)),
        dictation_(std::move(dictation)),
        voice_(std::move(voice)),
        enrollment_(std::move(enrollment)),
        tokens_(std::move(tokens)) {}

  // Paused and Finishing count as active too, because everything except Idle does.
  bool recording_active() override { return recording_->snapshot().phase != domain::recording::RecordingPhase::Idle; }
  // Asks the model coordinator first and then looks for one job with an active status. An open
  // recording is not considered here; recording_active answers for that.
  bool busy() override {
    if (coordinator_->state().workspace_busy()) return true;
    for (const auto& job : jobs_->list()) {
      if (domain::speech::is_active(job.status)) return true;
    }
    return false;
  }
  Status prepare_recording_lock() override { return recording_->prepare_workspace_lock(); }
  void restore_running(bool running) override { recording_->set_restore_running(running); }
  // Maps one step to the services it concerns; the caller decides which steps run and in what
  // order. A failure can come only from dictation, voice setup, recording and the engine, whose
  // release reports a status. The other steps return success once their calls have been made.
  Status drain_step(security::account_workspace::DrainStep step) override {
    using security::account_workspace::DrainStep;
    switch (step) {
      case DrainStep::StopBackground:
        coordinator_->state().cancel_preparation_for_workspace_release();
        if (knowledge_) knowledge_->workspace_locked();
        if (summary_) summary_->release_workspace();
        // The search is only invalidated at this point. Its workspace and the loaded index are let
        // go later, in ReleaseSearch.
        if (search_) search_->invalidate();
        return {};
      case DrainStep::PauseJobs:
        // The jobs are paused and not cleared, because resume gets them back through
        // resume_workspace after the unlock. ReleaseStep::Jobs is the variant that gives them up.
        jobs_->pause_workspace();
        return {};
      case DrainStep::ReleaseAssistant:
        release_assistant();
        return {};
      case DrainStep::ReleaseRestore:
        if (restores_) restores_->release_workspace();
        return {};
      case DrainStep::DiscardRecoveryKey:
        if (recovery_keys_) recovery_keys_->release_workspace();
        return {};
      case DrainStep::ReleaseDictation:
        return dictation_->release_workspace();
      case DrainStep::ReleaseVoiceSetup:
        return enrollment_->release_workspace();
      case DrainStep::ReleaseVoiceIdentity:
        voice_->release_workspace();
        return {};
      case DrainStep::ReleaseSearch:
        release_search();
        return {};
      case DrainStep::ReleaseRecording:
        return recording_->release_workspace();
      case DrainStep::ResetEdits:
        // Edits and audio tokens share one step here, while release_step has a separate step for
        // each. Clearing the tokens means that a file chosen before the lock has to be chosen
        // again.
        edits_->reset_edits();
        tokens_->clear();
        return {};
      case DrainStep::ReleaseEngine:
        // No model download, preparation, cache check, warm-up or engine worker of this
        // workspace outlives the lock.
        ondevice::engine::unload_language_model(coordinator_->sidecar());
        // The status of this release is the result of the whole step; nothing from the unload
        // above it is passed on.
        return ondevice::provisioning::release_workspace(*coordinator_);
    }
    return {};
  }
  Status abort_recording() override { return recording_->abort_for_vault_failure(); }
  // A narrower stop than DrainStep::StopBackground: indexing and summaries end, while model
  // preparation and the search are left as they are.
  void pause_indexing() override {
    if (knowledge_) knowledge_->workspace_locked();
    if (summary_) summary_->release_workspace();
  }
  // Resembles drain_step but gives the workspace up for good: the job table is cleared where the
  // drain pauses it, so no job is left for a later resume. Search and knowledge are two separate
  // steps here, where the drain handles them in one.
  Status release_step(security::account_workspace::ReleaseStep step) override {
    using security::account_workspace::ReleaseStep;
    switch (step) {
      case ReleaseStep::Assistant:
        release_assistant();
        return {};
      case ReleaseStep::Restore:
        if (restores_) restores_->release_workspace();
        return {};
      case ReleaseStep::Dictation:
        return dictation_->release_workspace();
      case ReleaseStep::VoiceSetup:
        return enrollment_->release_workspace();
      case ReleaseStep::Search:
        if (search_) search_->release_workspace();
        return {};
      case ReleaseStep::Knowledge:
        if (knowledge_) knowledge_->release_workspace();
        return {};
      case ReleaseStep::Recording:
        return recording_->release_workspace();
      case ReleaseStep::Engine:
        ondevice::engine::unload_language_model(coordinator_->sidecar());
        return ondevice::provisioning::release_workspace(*coordinator_);
      case ReleaseStep::Edits:
        edits_->reset_edits();
        return {};
      case ReleaseStep::AudioTokens:
        tokens_->clear();
        return {};
      case ReleaseStep::Jobs: {
        // The model side is opened again only if the table was really cleared. If clearing fails,
        // its error is returned and the coordinator stays in the state that the Engine step's
        // release_workspace put it in.
        auto cleared = jobs_->clear_workspace();
        // The next account's opening may download and check at once.
        if (cleared) ondevice::provisioning::workspace_unlocked(*coordinator_);
        return cleared;
      }
    }
    return {};
  }
  // The sessions' jobs that the restore paused belong to the replaced workspace.
  void cancel_paused_sessions() override {
    for (const auto& session : jobs_->paused_sessions()) jobs_->cancel_restored_session(session);
  }
  // The jobs the lock paused run again; a transcription's resume takes the workspace access,
  // so the jobs resume on a thread of their own after the unlock has finished.
  void resume() override {
    // The model side, the index and the voice service are opened again before any job resumes,
    // because the resumed jobs work through them.
    ondevice::provisioning::workspace_unlocked(*coordinator_);
    if (knowledge_) knowledge_->workspace_unlocked();
    voice_->workspace_unlocked();
    // With an error, or with no paused jobs, there is nothing to hand on and no thread is started.
    // Otherwise the result holds the handles that the thread below works through.
    auto resumed = jobs_->resume_workspace();
    if (!resumed || resumed->empty()) return;
    // Some services answer with a value and others with a plain status, while an action must give
    // a Status. This helper drops the value and keeps the error.
    const auto done = [](const auto& result) -> Status {
      if (!result) return std::unexpected(result.error());
      return {};
    };
    // The closures below copy shared pointers and do not capture this object. The thread that runs
    // them therefore keeps alive what it needs, even if this object is destroyed while jobs are
    // still resuming.
    PausedJobActions actions;
    // Copied and not moved, because resume runs again at a later unlock and needs the function
    // then too.
    actions.backup = resume_backup_;
    actions.voice_recognition = [voice = voice_](const std::string& id) { return voice->resume_paused(id); };
    actions.transcription = [transcription = transcription_, done](const std::string& id) {
      return done(transcription->resume_paused(id));
    };
    // Mood analysis and summaries are optional members. If one was not attached, its action is
    // left unset instead of holding a closure over a null pointer.
    if (mood_) {
      actions.mood_analysis = [mood = mood_, done](const std::string& id) {
        // Mood jobs have no separate resume call here. They go through restart_job, which is told
        // that the job was Paused, just as the retry command does for a paused mood job.
        return done(mood->restart_job(id, workflow::jobs::JobStatus::Paused));
      };
    }
    if (summary_) {
      actions.summary = [summary = summary_, done](const std::string& id) { return done(summary->resume_paused(id)); };
    }
    (void)core::tasks::runtime().spawn_thread(
        [jobs = jobs_, actions = std::move(actions), handles = std::move(*resumed)](std::stop_token) {
          resume_paused_jobs(*jobs, handles, actions);
        });
  }

  void attach_mood(std::shared_ptr<services::mood::MoodAnalysisService> mood) { mood_ = std::move(mood); }

  void attach_search(std::shared_ptr<services::knowledge::KnowledgeService> knowledge,
                     std::shared_ptr<services::knowledge::SearchService> search) {
    // The two are joined together because release_search tears them down as a pair.
    knowledge_ = std::move(knowledge);
    search_ = std::move(search);
  }

  void attach_summary(std::shared_ptr<services::summary::SummaryService> summary) { summary_ = std::move(summary); }
  void attach_assistant(std::shared_ptr<services::assistant::AssistantService> assistant) {
    assistant_ = std::move(assistant);
  }

  // Joined once the services that need the workspace's binding exist.
  void attach_backups(std::shared_ptr<services::backup::RecoveryKeyService> keys,
                      std::shared_ptr<services::backup::RestoreService> restores,
                      std::function<Status(const std::string&)> resume_backup) {
    // Until this call the restore and recovery-key steps of drain_step and release_step find null
    // pointers and report success. It comes late because resuming a backup needs a binding to the
    // account workspace, and that workspace is itself created with this object.
    recovery_keys_ = std::move(keys);
    restores_ = std::move(restores);
    resume_backup_ = std::move(resume_backup);
  }

 private:
  std::shared_ptr<services::recording::RecordingService> recording_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<services::backup::RecoveryKeyService> recovery_keys_;
  std::shared_ptr<services::backup::RestoreService> restores_;
  std::function<Status(const std::string&)> resume_backup_;
  std::shared_ptr<services::transcription::TranscriptionService> transcription_;
  std::shared_ptr<services::transcription::TranscriptEdits> edits_;
  std::shared_ptr<services::dictation::DictationService> dictation_;
  std::shared_ptr<services::voice_identity::VoiceIdentityService> voice_;
  std::shared_ptr<services::enrollment::EnrollmentService> enrollment_;
  std::shared_ptr<services::audio_import::AudioTokenManager> tokens_;
  std::shared_ptr<services::knowledge::KnowledgeService> knowledge_;
  std::shared_ptr<services::knowledge::SearchService> search_;
  std::shared_ptr<services::mood::MoodAnalysisService> mood_;
  std::shared_ptr<services::summary::SummaryService> summary_;
  std::shared_ptr<services::assistant::AssistantService> assistant_;

  // The running assistant request ends and private chats are forgotten before the workspace goes.
  void release_assistant() {
    if (assistant_) assistant_->release_workspace();
  }

  // Running searches stop and the index is unloaded before the workspace goes.
  void release_search() {
    // The search goes first because it was built on top of the knowledge service and should not be
    // left running over a released index.
    if (search_) search_->release_workspace();
    if (knowledge_) knowledge_->release_workspace();
  }
};

// The session of a chosen file: the token is spent, then the import admitted.
commands::AudioImportAdmission import_admission(std::shared_ptr<services::audio_import::AudioTokenManager> tokens,
                                                std::shared_ptr<services::audio_import::ImportService> imports) {
  return {
      [tokens, imports](const domain::session::ValidatedCreateSession& v) -> Result<domain::session::SessionRecord> {
        // A token that cannot be redeemed ends the call here with its error, before an encoder
        // factory or a session has been made.
        auto probed = TRY(tokens->redeem(v.audio_token));
        // The factory is made in a statement of its own because the next call moves probed.
        // Function arguments have no fixed order of evaluation, so making the factory inside that
        // call could read a value that had already been moved from.
        auto factory = imports->encoder_factory(probed);
        domain::session::CreateSessionInput input{v.client_id, v.audio_token, v.type, v.date, v.consents};
        return imports->start(std::move(input), std::move(probed), std::move(factory));
      }};
}

// This process's arguments after its name, for the restart into a new version.
std::vector<std::string> own_arguments() {
  // The kernel separates the arguments with NUL bytes and ends the last one with a NUL as well.
  // The bytes "app\0--tray\0" are read as "app" and "--tray", and only "--tray" is returned. An
  // empty argument in the middle is kept as an empty string, and a file that cannot be opened
  // gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // The test is needed because erasing the first element of an empty vector is undefined
  // behaviour.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

workflow::events::EventSources event_sources(const std::shared_ptr<services::recording::RecordingService>& recording,
                                             const std::shared_ptr<workflow::jobs::JobManager>& jobs,
                                             const std::shared_ptr<ondevice::engine::ModelCoordinator>& coordinator) {
  // The order of the closures must match the members of EventSources: recording, jobs, then model
  // status. Each one reads its service when it is called, so the JSON describes that moment and
  // not the time of setup. They own the services through shared pointers.
  return {
      [recording] { return recording->snapshot().to_json(); },
      [jobs] { return workflow::jobs::to_json(jobs->list()); },
      [coordinator] { return coordinator->state().status().to_json(); },
  };
}

// A test build takes a PAM configuration folder of its own and a shift of the lock's clocks
// from the environment; no other build reads either.
std::string test_setting(const char* name) {
  // The condition is a compile-time constant, so where it is false the environment is not read and
  // the result is empty. In a test build an unset variable and one set to nothing give the same
  // result, so callers cannot tell the two apart.
  if constexpr (security::account::build::kEnvironmentOverrides) {
    if (const char* value = std::getenv(name); value != nullptr) return value;
  }
  return {};
}

// A test's pauses in milliseconds, "0,0,0"; none when the setting is absent or malformed.
std::optional<std::vector<std::chrono::milliseconds>> test_pauses(const char* name) {
  const std::string value = test_setting(name);
  if (value.empty()) return std::nullopt;
  std::vector<std::chrono::milliseconds> pauses;
  std::size_t at = 0;
  // The comparison includes the end position so that a trailing comma is noticed. For "250," the
  // second round starts at 4, which is the size, finds an empty entry that does not parse, and
  // refuses the whole setting.
  while (at <= value.size()) {
    // If no further comma is found, find returns npos and min turns that into the end of the text.
    // For "250,1000" the first entry ends at 3 and the second starts at 4 and ends at 8, giving
    // pauses of 250 and 1000 milliseconds. Then at becomes 9 and the loop ends.
    const std::size_t end = std::min(value.find(',', at), value.size());
    std::int64_t ms = 0;
    const auto [ptr, ec] = std::from_chars(value.data() + at, value.data() + end, ms);
    // An entry must be a whole non-negative number and nothing else. "10ms" stops before the end
    // of the entry, and "0, 0" fails because from_chars does not skip spaces. One bad entry
    // discards the whole list, so a caller never gets part of it.
    if (ec != std::errc() || ptr != value.data() + end || ms < 0) return std::nullopt;
    pauses.emplace_back(ms);
    at = end + 1;
  }
  return pauses;
}

// Without the test setting the lock runs on the plain system clock. With it, the same clock class
// is given the path of the named file.
std::shared_ptr<security::app_lock::LockClock> lock_clock() {
  const std::string shift = test_setting("TALVORIN_TEST_LOCK_CLOCK_FILE");
  if (shift.empty()) return std::make_shared<security::app_lock::SystemLockClock>();
  return std::make_shared<security::app_lock::SystemLockClock>(std::filesystem::path(shift));
}

// The hook's object graph, built step by step in the start order. Each step reads what the steps
// before it built; the object lives only while setup runs, and the services outlive it in
// managed state and in the closures that hold them.
class Setup {
 public:
  // The app parameter has already been moved from when state is initialised, hence the this-> in
  // front of app. Members are initialised in the order of their declaration, so app must stay
  // declared above state.
  Setup(std::shared_ptr<desktop::api::AppHandle> app, SetupOptions options)
      : app(std::move(app)), options(std::move(options)), state(this->app->state()) {}

  // Meant to be called once: the steps move values out of the options and out of some members, so
  // a second run would find them emptied.
  Result<SetupOutcome> run();

 private:
  Status open_data_folder();
  void create_vault();
  void build_jobs();
  Status build_model_coordination();
  void build_knowledge();
  void build_voice_identity();
  void build_transcription();
  void build_mood();
  void build_microphone_admission();
  void build_dictation();
  void build_enrollment();
  void build_search();
  void build_recording();
  void build_audio_selection();
  void build_consent();
  void build_backups();
  void build_recovery_notice();
  Status build_account();
  void build_summary();
  void build_assistant();
  void build_account_workspace();
  void build_feedback();
  void build_partners();
  void bind_backups();
  void build_updates();
  void start_event_pump();
  void manage_services();
  void manage_command_entries();
  void prepare_shutdown();

  std::shared_ptr<desktop::api::AppHandle> app;
  SetupOptions options;
  // A reference into the app handle's own state. It stays valid because the app member above holds
  // the handle for as long as this object exists.
  desktop::api::ManagedState& state;
  std::filesystem::path data_dir;
  std::shared_ptr<vault::Vault> workspace_vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> publisher;
  std::shared_ptr<workflow::jobs::JobManager> job_manager;
  // Finds the ordinary worker program. Recording, dictation, voice setup, imports, key printing
  // and exports use this one.
  WorkerLookup worker;
  // Finds the program for the model engine and is given only to the coordinator. It equals worker
  // unless a test build names a scripted engine.
  WorkerLookup engine_worker;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator;
  std::shared_ptr<services::knowledge::KnowledgeService> knowledge_service;
  // The fingerprint that ties voice identity and voice setup to one model. build_voice_identity
  // fills it, so build_enrollment has to come later.
  std::string voice_model;
  std::shared_ptr<services::voice_identity::VoiceIdentityService> voice_service;
  // Holds an error until build_voice_identity looks up the policy, and keeps one if the voice
  // model has no policy. build_enrollment moves the value out, so nothing after that step may read
  // it.
  std::expected<domain::voice::EnrollmentPolicy, domain::voice::VoiceError> enrollment_policy{std::unexpect};
  std::shared_ptr<services::transcription::TranscriptEdits> edits;
  std::shared_ptr<services::transcription::TranscriptionService> transcription_service;
  std::shared_ptr<services::mood::MoodAnalysisService> mood_service;
  std::shared_ptr<services::microphone::MicrophoneAdmission> admission;
  std::shared_ptr<services::dictation::DictationService> dictation_service;
  std::shared_ptr<services::enrollment::EnrollmentService> enrollment_service;
  std::shared_ptr<services::knowledge::SearchService> search_service;
  // Kept next to the recording service that uses it, because imports report memory pressure to
  // this same object.
  std::shared_ptr<services::recording::CoordinatorEngine> engine;
  std::shared_ptr<services::recording::RecordingService> recording_service;
  std::shared_ptr<services::audio_import::ImportService> imports;
  std::shared_ptr<services::audio_import::AudioTokenManager> tokens;
  std::shared_ptr<services::session_consent::SessionConsentService> consent;
  std::shared_ptr<services::backup::RecoveryKeyService> recovery_keys;
  std::shared_ptr<services::backup::BackupService> backups;
  std::shared_ptr<services::backup::RestoreService> restores;
  // A shared box around a weak pointer. The recovery notice captures the box before an update
  // service exists, and build_updates puts the pointer in later, which both sides then see. A
  // plain weak pointer would have been copied while still empty.
  std::shared_ptr<std::weak_ptr<services::update::UpdateService>> update_slot;
  // Shared by the client exports, which get it as their staging folder, and by the recovery
  // notice, which clears unfinished exports out of it. Both must use the same path.
  std::filesystem::path staging_records;
  std::filesystem::path assistant_record;
  std::shared_ptr<services::recovery_notice::RecoveryNotice> recovery_notice;
  // Stays null in a build without a usable identity provider; the account workspace is then
  // created with a null account.
  std::shared_ptr<security::account::AccountManager> account_manager;
  std::shared_ptr<services::summary::SummaryService> summary_service;
  std::shared_ptr<services::assistant::AssistantService> assistant_service;
  std::shared_ptr<services::assistant::drafting::DraftingService> drafting_service;
  std::shared_ptr<WorkspaceServices> workspace_services;
  std::shared_ptr<security::app_lock::AppLockServices> locks;
  std::shared_ptr<security::account_workspace::AccountWorkspace> account_workspace;
  services::feedback::OnlineSettings online;
  std::shared_ptr<services::feedback::WorkspaceFeedbackAccount> feedback_account;
  std::shared_ptr<services::feedback::FeedbackService> feedback_service;
  std::shared_ptr<services::partners::PartnerService> partner_service;
  // Empty until bind_backups has run. The automatic backup loop and the update service take copies
  // of it, so both must be started or built after that step.
  std::function<Result<services::backup::RecoveryContext>()> bind_backup;
  std::shared_ptr<services::update::UpdateService> updates;
};

// The steps wrapped in TRY_VOID can fail and end the run at that point; the others have no error
// to report. When a step is moved, check the members it reads, because a member that has not been
// filled yet is a null pointer or an empty function.
Result<SetupOutcome> Setup::run() {
  // Goes first so that the vault, the models and the records below are touched only once this
  // process holds the folder's lease.
  TRY_VOID(open_data_folder());
  create_vault();
  build_jobs();
  TRY_VOID(build_model_coordination());
  build_knowledge();
  build_voice_identity();
  build_transcription();
  build_mood();
  build_microphone_admission();
  build_dictation();
  build_enrollment();
  build_search();
  build_recording();
  build_audio_selection();
  build_consent();
  build_backups();
  build_recovery_notice();
  TRY_VOID(build_account());
  build_summary();
  build_assistant();
  build_account_workspace();
  bind_backups();
  // Must follow bind_backups, or the loop would be handed an empty function in place of the
  // binding.
  services::backup::BackupService::start_automatic_loop(backups, bind_backup);
  build_feedback();
  build_partners();
  // The pump reads the recording, job and model snapshots and wakes the account workspace, so all
  // of these have to exist by now. The publisher itself has existed since build_jobs.
  start_event_pump();
  build_updates();
  services::update::UpdateService::start_background_tasks(updates);
  security::app_lock::monitor::start(locks);
  // The services are registered only now, so what a command finds in managed state is already
  // connected to the rest.
  manage_services();
  manage_command_entries();
  // Wraps the shell's own exit steps around finished services, so it needs the assistant, imports,
  // dictation, feedback and partner services to be built.
  prepare_shutdown();
  // The tray is optional, but if it is asked for and fails, the whole setup fails. By then the
  // shutdown steps are in managed state.
  if (options.setup_tray) {
    TRY_VOID(options.setup_tray());
  }
  if (options.reveal_after) options.reveal_after(kFallbackReveal);
  return SetupOutcome{publisher};
}

// The private data folder, and the lease that keeps a second instance out of it.
Status Setup::open_data_folder() {
  data_dir = TRY(app_data_dir(options.bundle_identifier));
  // The folder must exist before the lease can be taken on it in the next step.
  TRY_VOID(vault::ensure_private_dir(data_dir));

  auto lease = security::workspace_instance::InstanceLease::acquire(data_dir);
  if (!lease) return std::unexpected(lease_failure(lease.error()));
  // The lease goes to managed state and not into a member, because this object ends with setup
  // while the folder has to stay reserved for as long as the app runs.
  state.manage(std::make_shared<security::workspace_instance::InstanceLease>(std::move(*lease)));
  return {};
}

// The workspace vault, closed until the account unlocks it.
void Setup::create_vault() {
  auto key_provider = vault::KeychainKeyProvider::for_application(options.keychain, options.bundle_identifier);
  // The vault gets its own subfolder. Models, exports and the account state lie beside it under
  // the same data folder.
  workspace_vault = std::make_shared<vault::Vault>(data_dir / "vault", key_provider);
  // The playback cache is used only if something registered one before setup ran; without it the
  // vault is left without a cache.
  if (auto playback = state.try_get<vault::PlaybackCache>()) workspace_vault->attach_playback_cache(playback);
}

// The event publisher and the background job table.
void Setup::build_jobs() {
  publisher = std::make_shared<workflow::events::WorkspaceEvents>();
  job_manager = workflow::jobs::JobManager::create(publisher);
}

// The model coordinator and the worker programs it starts.
Status Setup::build_model_coordination() {
  auto kernels = TRY(kernel_library());
  // A lookup supplied by the caller takes precedence over the program's own resolver. The option
  // is tested first and then moved, so options.locate_worker must not be read after this point.
  worker = options.locate_worker ? std::move(options.locate_worker)
                                 : WorkerLookup([] { return ondevice::worker_codec::resolve_worker_executable(); });
  // A test build may put a scripted engine in the real worker's place; the capture worker
  // stays the real one.
  engine_worker = worker;
  // The path is captured by value, so the environment is read once here and not at each start of a
  // worker.
  if (const std::string scripted = test_setting("TALVORIN_TEST_ENGINE_WORKER"); !scripted.empty()) {
    engine_worker = [scripted]() -> Result<std::filesystem::path> { return std::filesystem::path(scripted); };
  }
  coordinator = model_coordinator(data_dir / "models", job_manager, publisher, std::move(kernels), engine_worker);
  // A test build may shorten the pauses between download attempts and set those between runs.
  if (auto pauses = test_pauses("TALVORIN_TEST_MODEL_RETRY_PAUSES_MS")) {
    // An absent or malformed setting leaves the delays the coordinator was created with. The same
    // holds for the pauses between runs below.
    coordinator->state().download_retry_delays = std::move(*pauses);
  }
  if (auto pauses = test_pauses("TALVORIN_TEST_MODEL_RUN_PAUSES_MS")) {
    coordinator->state().run_retry_delays = std::move(*pauses);
  }
  return {};
}

void Setup::build_knowledge() {
  // The knowledge index hears of every change of the records it holds.
  knowledge_service = services::knowledge::KnowledgeService::create(
      workspace_vault, services::knowledge::coordinator_engine(coordinator));
  // The service is not set going here. build_account_workspace calls ensure_running once
  // WorkspaceServices holds the service.
  knowledge_service->attach_jobs(job_manager);
}

void Setup::build_voice_identity() {
  // Recognition and the voice check are calibrated on one voice model. Another model (a new
  // table, a test table) leaves them refusing rather than judging voices on unfounded
  // thresholds; everything else of the workspace works.
  voice_model = ondevice::models::voice_fingerprint();
  // Named speakers are searchable: a voice decision that renames them re-reads the session.
  const services::voice_identity::VoiceIdentityService::Parts voice_parts{
      workspace_vault, job_manager,
      std::make_shared<services::voice_identity::NativeVoiceEmbedder>(coordinator, voice_model), voice_model,
      [weak = std::weak_ptr(knowledge_service)](std::string_view session) -> Status {
        // If the index is already gone there is nothing to read again, so the voice decision still
        // counts as successful.
        if (auto held = weak.lock()) return held->source_changed(session);
        return {};
      }};
  // The parts are constant because they may be needed twice: the calibrated service is tried
  // first, and if it is refused the uncalibrated one is built from the same parts. Either way
  // voice_service is not left empty.
  auto calibrated_identity = services::voice_identity::VoiceIdentityService::calibrated(voice_parts);
  voice_service = calibrated_identity ? std::move(*calibrated_identity)
                                      : services::voice_identity::VoiceIdentityService::uncalibrated(voice_parts);
  // This lookup is separate from the calibration above, so recognition and voice setup are decided
  // independently. A missing policy is not a setup error; build_enrollment reads the result and
  // chooses its processor by it.
  enrollment_policy = domain::voice::enrollment_policy(voice_model);
  // A test build whose scripted engine answers with chosen vectors may check a voice setup by the
  // measured thresholds whatever speaker row its test model table names.
  if (!enrollment_policy && !test_setting("TALVORIN_TEST_VOICE_CHECK_ANY_MODEL").empty()) {
    // Only the fingerprint is given, so the other fields keep the defaults declared in
    // EnrollmentPolicy.
    enrollment_policy = domain::voice::EnrollmentPolicy{.fingerprint = voice_model};
  }
  if (!enrollment_policy) platform::log::warning("voice: calibration_missing");
}

void Setup::build_transcription() {
  // One object holds the edits for the transcription service, for the commands and for the reset
  // at lock, so a reset reaches all of them.
  edits = std::make_shared<services::transcription::TranscriptEdits>(workspace_vault, knowledge_service);
  // The voice service hears of each final transcript through a weak pointer. If it is gone the
  // notice is dropped, and the transcript itself is not affected.
  transcription_service = services::transcription::TranscriptionService::create(
      {workspace_vault, coordinator, job_manager, knowledge_service, edits,
       [voice = std::weak_ptr(voice_service)](std::string_view session, std::int64_t generation,
                                              std::int64_t transcript_revision, std::int64_t speaker_revision) {
         if (auto held = voice.lock()) {
           held->final_transcript_committed(session, generation, transcript_revision, speaker_revision);
         }
       }});
}

void Setup::build_mood() {
  mood_service = services::mood::MoodAnalysisService::create(workspace_vault, coordinator, job_manager);
}

// Dictation, voice setup and recording all receive this one object, so their claims to the
// microphone meet in a single place. Separate objects would not know of each other.
void Setup::build_microphone_admission() { admission = services::microphone::MicrophoneAdmission::create(); }

void Setup::build_dictation() {
  services::dictation::DictationService::Parts dictation_parts;
  dictation_parts.vault = workspace_vault;
  dictation_parts.models = coordinator;
  dictation_parts.admission = admission;
  // The ordinary worker lookup and not the engine's, so a scripted test engine does not take the
  // place of the capture program.
  dictation_parts.worker = worker;
  // Dictated words reach the page only while the workspace is open, as enrollment updates do.
  dictation_parts.text_sink =
      [weak = std::weak_ptr<desktop::api::AppHandle>(app),
       vault = std::weak_ptr<vault::Vault>(workspace_vault)](const domain::dictation::DictationTextEvent& event) {
        auto handle = weak.lock();
        auto open = vault.lock();
        // The vault is asked at the moment of delivery and not when the sink is made. Text still
        // under way when the workspace locks is dropped, as is text that arrives after the app
        // handle or the vault has gone.
        if (handle && open && open->ready())
          handle->emit_to(workflow::events::kMainWindow, "dictation-text", event.to_json());
      };
  dictation_parts.status_sink =
      [weak = std::weak_ptr<desktop::api::AppHandle>(app),
       vault = std::weak_ptr<vault::Vault>(workspace_vault)](const domain::dictation::DictationStatus& status) {
        auto handle = weak.lock();
        auto open = vault.lock();
        if (handle && open && open->ready())
          handle->emit_to(workflow::events::kMainWindow, "dictation-status", status.to_json());
      };
  dictation_service = services::dictation::DictationService::create(std::move(dictation_parts));
}

void Setup::build_enrollment() {
  services::enrollment::EnrollmentService::Parts enrollment_parts;
  enrollment_parts.vault = workspace_vault;
  enrollment_parts.models = coordinator;
  if (enrollment_policy) {
    // The processor is built before the policy is moved into the parts below. In the other order
    // it would be given a policy that had already been emptied.
    enrollment_parts.processor =
        std::make_shared<services::enrollment::NativeEnrollmentProcessor>(coordinator, *enrollment_policy, voice_model);
    enrollment_parts.policy = std::move(*enrollment_policy);
  } else {
    // Without a policy, voice setup still gets a service and a named model, so the rest of the
    // graph need not handle a missing one. Only the processor differs.
    enrollment_parts.processor = std::make_shared<services::enrollment::UncalibratedEnrollmentProcessor>();
    enrollment_parts.policy.fingerprint = voice_model;
  }
  enrollment_parts.fingerprint = voice_model;
  enrollment_parts.microphone = admission;
  enrollment_parts.worker = worker;
  enrollment_parts.status_sink =
      [weak = std::weak_ptr<desktop::api::AppHandle>(app),
       vault = std::weak_ptr<vault::Vault>(workspace_vault)](const domain::voice::EnrollmentStatus& status) {
        auto handle = weak.lock();
        auto open = vault.lock();
        if (handle && open && open->ready())
          handle->emit_to(workflow::events::kMainWindow, "voice-enrollment", status.to_json());
      };
  enrollment_service = services::enrollment::EnrollmentService::create(std::move(enrollment_parts));
}

void Setup::build_search() {
  search_service = std::make_shared<services::knowledge::SearchService>(workspace_vault, knowledge_service);
}

void Setup::build_recording() {
  services::recording::RecordingService::Parts parts;
  parts.vault = workspace_vault;
  // Stored in the member as well as in the parts, because build_audio_selection needs it again.
  engine = std::make_shared<services::recording::CoordinatorEngine>(coordinator);
  parts.engine = engine;
  parts.events = publisher;
  parts.admission = admission;
  parts.neighbours.abort_enrollment =
      [weak = std::weak_ptr<services::enrollment::EnrollmentService>(enrollment_service)]() -> Status {
    auto held = weak.lock();
    if (!held) return {};
    // The pending authorization is withdrawn before the capture is aborted, and only the result of
    // the abort reaches the recording. If the enrollment service is already gone, there is no
    // capture to end and the answer is success.
    held->cancel_authorization();
    return held->abort_capture();
  };
  parts.worker = worker;
  parts.writer = services::recording::vault_audio_writer();
  // Indexing waits while a recording runs, so it takes neither memory nor the engine from it.
  parts.neighbours.knowledge_capture_state = [weak = std::weak_ptr(knowledge_service)](bool active) {
    if (auto held = weak.lock()) held->capture_state_changed(active);
  };
  parts.neighbours.stop_dictation = [weak = std::weak_ptr(dictation_service)]() -> Status {
    if (auto service = weak.lock()) return service->stop_capture_for_recording();
    return {};
  };
  parts.neighbours.start_recording_final =
      [weak = std::weak_ptr(transcription_service)](
          std::string session_id, std::vector<services::recording::PcmBlock> retained,
          services::recording::LiveFinalization live, services::recording::VaultAccess access) -> Status {
    auto service = weak.lock();
    // Here a vanished service is an error, unlike in the neighbours above. Those only stop
    // something, while a missing transcription would leave the recording without its final
    // transcript.
    if (!service) return std::unexpected(WorkspaceError::internal("The transcription request stopped unexpectedly."));
    std::optional<WorkspaceError> prior;
    // A failed vault access does not end the call. Its error travels to the transcription service
    // together with the retained audio. It has to be copied now, because the next statement
    // overwrites access.
    if (!access) prior = access.error();
    access = std::unexpected(WorkspaceError::internal(""));  // the service takes its own share
    // TRY passes on a failure; the value of a successful start is not needed and is dropped, since
    // the recording expects only a status.
    TRY(service->start_recording_final(std::move(session_id), std::move(retained), std::move(prior), std::move(live)));
    return {};
  };
  parts.neighbours.start_with_audio = [weak = std::weak_ptr(transcription_service)](
                                          std::string session_id, services::recording::VaultAccess access) -> Status {
    auto service = weak.lock();
    if (!service) return std::unexpected(WorkspaceError::internal("The transcription request stopped unexpectedly."));
    // In contrast to the closure above, a failed access is returned at once, because this start
    // takes no earlier error as an argument.
    if (!access) return std::unexpected(access.error());
    // Overwriting access destroys the share of the vault it held, so that the service can take its
    // own. The error put in its place is never read.
    access = std::unexpected(WorkspaceError::internal(""));
    TRY(service->start(std::move(session_id)));
    return {};
  };
  recording_service = services::recording::RecordingService::create(std::move(parts));
}

// Audio imports and the tokens of the files the clinician chose.
void Setup::build_audio_selection() {
  // The recording service supplies its import side here, which is why build_recording must already
  // have run.
  services::audio_import::ImportService::Parts import_parts{
      workspace_vault, job_manager, recording_service->imports(), worker,
      [engine = engine](bool active) { engine->memory_pressure_changed(active); }};
  import_parts.transcription_ready = [coordinator = coordinator] {
    return coordinator->state().require_ready(domain::speech::ModelCapability::Transcription).has_value();
  };
  import_parts.start_transcription = [weak = std::weak_ptr(transcription_service)](
                                         const std::string& session_id, services::audio_import::RetainedChunks pcm,
                                         std::optional<ondevice::encoders::PcmReservation> reservation) -> Status {
    auto service = weak.lock();
    if (!service) return std::unexpected(WorkspaceError::internal("The transcription request stopped unexpectedly."));
    std::optional<services::transcription::RetainedPcm> retained;
    // The decoded audio is handed over only together with the reservation that accounts for its
    // memory. If either is missing, retained stays empty and the transcription starts without it.
    // The shared reservation then travels with the audio it covers.
    if (!pcm.chunks.empty() && reservation) {
      retained = services::transcription::RetainedPcm{
          std::move(pcm.chunks), std::make_shared<const ondevice::encoders::PcmReservation>(std::move(*reservation))};
    }
    TRY(service->start_with_audio(session_id, std::move(retained)));
    return {};
  };
  // The budget comes from the transcription service, so audio held by an import and audio waiting
  // there count against the same limit.
  import_parts.pcm_budget = transcription_service->import_pcm_budget();
  imports = services::audio_import::ImportService::create(std::move(import_parts));
  tokens = std::make_shared<services::audio_import::AudioTokenManager>();
}

void Setup::build_consent() {
  services::session_consent::ConsentNeighbours consent_neighbours;
  consent_neighbours.cancel_clinical_session = [jobs = std::weak_ptr<workflow::jobs::JobManager>(job_manager),
                                                voice = std::weak_ptr(voice_service)](const std::string& session_id) {
    // The session's jobs are cancelled before the voice service is told. Each side is skipped on
    // its own if it is gone, so one that has closed does not hold back the other.
    if (auto manager = jobs.lock()) manager->cancel_clinical_session(session_id);
    if (auto held = voice.lock()) held->consent_changed(domain::Uuid::parse(session_id));
  };
  // A guest's withdrawal stops that session's voice work; the clinician's or a client's stops
  // all of it, since their stored voice serves every session.
  consent_neighbours.voice_consent_changed =
      [voice = std::weak_ptr(voice_service)](const std::optional<std::string>& session_id) {
        auto held = voice.lock();
        if (!held) return;
        // An unreadable session id stops everything rather than nothing.
        held->consent_changed(session_id ? domain::Uuid::parse(*session_id) : std::nullopt);
      };
  consent = services::session_consent::SessionConsentService::create(workspace_vault, recording_service,
                                                                     std::move(consent_neighbours));
}

// The recovery key, backups and restores.
void Setup::build_backups() {
  recovery_keys = std::make_shared<services::backup::RecoveryKeyService>(workspace_vault, options.keychain);
  // The closure lets the backup ask whether a recording is open, and Paused and Finishing count as
  // open. The service is created without a binding to an account, since the account workspace does
  // not exist yet; bind_backups supplies that later.
  backups = services::backup::BackupService::create({workspace_vault,
                                                     recovery_keys,
                                                     job_manager,
                                                     [recording_service = recording_service] {
                                                       return recording_service->snapshot().phase !=
                                                              domain::recording::RecordingPhase::Idle;
                                                     },
                                                     {}});
  restores = std::make_shared<services::backup::RestoreService>(workspace_vault, job_manager);
}

void Setup::build_recovery_notice() {
  // The update service is built further down; the recovery notice finds it here once it is.
  update_slot = std::make_shared<std::weak_ptr<services::update::UpdateService>>();
  staging_records = data_dir / "client-exports";
  // The assistant request the last run ended in waits aside before any request of this run starts.
  assistant_record = data_dir / "assistant-request";
  services::assistant::RequestRecord(assistant_record).set_aside_previous();
  // The closures are positional: backups, client exports, update install, assistant request. A
  // backup or update service that is not there answers false, which means that nothing unfinished
  // was cleared, and not an error.
  recovery_notice =
      std::make_shared<services::recovery_notice::RecoveryNotice>(services::recovery_notice::RecoveryNotice::Parts{
          workspace_vault,
          [backups = std::weak_ptr<services::backup::BackupService>(backups)]() -> Result<bool> {
            auto service = backups.lock();
            if (!service) return false;
            return service->clear_unfinished_at_start();
          },
          [staging_records = staging_records]() {
            return services::client_export::clear_unfinished_exports(staging_records);
          },
          [update_slot = update_slot]() -> Result<bool> {
            // Empty until build_updates fills the slot, and empty again once the update service is
            // gone. The lock is taken at each call, so the notice sees whichever state holds then.
            auto service = update_slot->lock();
            if (!service) return false;
            return service->clear_unfinished_install();
          },
          [assistant_record = assistant_record,
           vault = workspace_vault]() -> Result<services::recovery_notice::CutOffAssistant> {
            using Cut = services::recovery_notice::CutOffAssistant;
            using Kind = services::assistant::RunningRequest::Kind;
            const auto request = TRY(services::assistant::take_cut_off_request(*vault, assistant_record));
            if (!request) return Cut::None;
            // Draft and Brief are told apart; any other kind of request is reported as a cut-off
            // answer.
            if (request->kind == Kind::Draft) return Cut::Draft;
            if (request->kind == Kind::Brief) return Cut::Brief;
            return Cut::Answer;
          }});
}

Status Setup::build_account() {
  auto manager = security::account::AccountManager::for_application(options.keychain, options.bundle_identifier,
                                                                    security::account::ProviderSettings::from_build());
  // A build without a usable provider still starts: the sign-in card says it has no sign-in service.
  if (manager) {
    account_manager = *manager;
  } else if (manager.error().kind == security::account::AccountErrorKind::InvalidConfiguration) {
    platform::log::warning("account: no identity provider configured");
  } else {
    // Any failure other than a missing configuration stops the start. The message is carried over
    // word for word, because log_setup_failure looks for exactly that text in the table of account
    // messages.
    return std::unexpected(WorkspaceError::internal(std::string(manager.error().message())));
  }
  return {};
}

void Setup::build_summary() {
  summary_service =
      services::summary::SummaryService::create({workspace_vault, coordinator, job_manager, knowledge_service});
}

void Setup::build_assistant() {
  // Gets the same record path whose old content build_recovery_notice has set aside. That step
  // must stay earlier, or a new request could be mistaken for the one the last run ended in.
  assistant_service = services::assistant::AssistantService::create(
      {workspace_vault, coordinator, job_manager, knowledge_service, {}, {}, assistant_record});
  drafting_service = std::make_shared<services::assistant::drafting::DraftingService>(
      services::assistant::drafting::DraftingDependencies{
          assistant_service, services::assistant::drafting::coordinator_engine(coordinator)});
}

void Setup::build_account_workspace() {
  security::account_workspace::WorkspaceParts workspace_parts;
  // May be null, see build_account.
  workspace_parts.account = account_manager;
  workspace_parts.vault = workspace_vault;
  workspace_services =
      std::make_shared<WorkspaceServices>(recording_service, job_manager, coordinator, transcription_service, edits,
                                          dictation_service, voice_service, enrollment_service, tokens);
  workspace_services->attach_search(knowledge_service, search_service);
  workspace_services->attach_mood(mood_service);
  workspace_services->attach_summary(summary_service);
  workspace_services->attach_assistant(assistant_service);
  // Indexing starts only after attach_search, so a lock that comes right afterwards can already
  // stop it through WorkspaceServices.
  knowledge_service->ensure_running();
  workspace_parts.services = workspace_services;
  // The sign-out seal lies beside the vault folder and not inside it.
  workspace_parts.seal = std::make_shared<security::account_seal::SignOutSeal>(data_dir / "account-state");
  workspace_parts.security = std::make_shared<security::account_workspace::NativeWorkspaceSecurityFactory>(
      options.keychain, options.bundle_identifier);
  workspace_parts.sign_in_phase = [weak = std::weak_ptr<desktop::api::AppHandle>(app)](
                                      security::account::SignInPhase phase) {
    // Without the main window the phase is dropped quietly; only a failed emit to it is written.
    auto handle = weak.lock();
    if (!handle || !handle->has_window(workflow::events::kMainWindow)) return;
    if (!handle->try_emit_to(workflow::events::kMainWindow, "account-sign-in", security::account::sign_in_event(phase)))
      platform::log::warning("talvorin-account: sign-in status could not be shown");
  };
  workspace_parts.app_lock_state = [weak = std::weak_ptr<desktop::api::AppHandle>(app)](bool locked) {
    if (auto handle = weak.lock())
      handle->emit_to(workflow::events::kMainWindow, "app-lock", nlohmann::ordered_json(locked));
  };
  workspace_parts.settings_changed = [publisher = publisher](const domain::workspace::WorkspaceSettings& settings) {
    publisher->settings_changed(settings);
  };
  workspace_parts.clear_settings = [publisher = publisher] { publisher->clear_settings(); };
  // One set of lock services is shared by the account workspace, the lock monitor, the backup
  // binding and the commands, so they all see the same lock.
  locks = std::make_shared<security::app_lock::AppLockServices>();
  workspace_parts.locks = locks;
  workspace_parts.authentication =
      std::make_shared<security::app_lock::NativeAuthentication>(test_setting("TALVORIN_TEST_PAM_CONFIG_DIR"));
  workspace_parts.lock_clock = lock_clock();
  workspace_parts.recover_pending_restore = [vault = std::weak_ptr<vault::Vault>(workspace_vault),
                                             keychain = options.keychain, recovery_notice = recovery_notice](
                                                const vault::VaultOwner& owner,
                                                const security::account_workspace::SecurityMaterial& material,
                                                std::function<bool()> authority) -> Status {
    // The weak pointer is turned into an owning one for the whole recovery, so the vault cannot
    // disappear halfway through.
    auto held = vault.lock();
    if (!held) return std::unexpected(WorkspaceError::internal("Talvorin is closing."));
    // The roll-back re-anchors the activity log of the owner whose journal it is.
    TRY_VOID(held->install_audit_store(owner, material.anchors));
    const bool rolled_back =
        TRY(services::backup::recover_pending_restore(held, keychain, owner, material.identity, std::move(authority)));
    // The notice is set only when a roll-back took place. A failed recovery returns above and
    // leaves the notice as it was.
    if (rolled_back) recovery_notice->restore_rolled_back();
    return {};
  };
  account_workspace = security::account_workspace::AccountWorkspace::create(std::move(workspace_parts));
}

void Setup::build_feedback() {
  // The maker's online services speak for the owner of the open workspace.
  online = services::feedback::OnlineSettings::from_build();
  // Feedback and partner requests share this one view of the workspace's owner, so both act for
  // the same account.
  feedback_account = std::make_shared<services::feedback::WorkspaceFeedbackAccount>(account_workspace);
  feedback_service = services::feedback::FeedbackService::create(
      workspace_vault, feedback_account,
      {online.feedback_origin, online.trust_anchors_pem, online.channel, services::feedback::os_text()});
}

void Setup::build_partners() {
  services::partners::PartnerServiceOptions partner_options;
  partner_options.origin = online.partner_origin;
  partner_options.trust_anchors_pem = online.trust_anchors_pem;
  partner_options.channel = online.channel;
  partner_options.preferences_dir = data_dir / "partner-preferences";
  partner_service =
      services::partners::PartnerService::create(workspace_vault, feedback_account, std::move(partner_options));
}

void Setup::bind_backups() {
  // The binding of a backup to the open workspace, for the work that starts without a command.
  bind_backup = [vault = std::weak_ptr<vault::Vault>(workspace_vault),
                 keys = std::weak_ptr<services::backup::RecoveryKeyService>(recovery_keys),
                 workspace = std::weak_ptr<security::account_workspace::AccountWorkspace>(account_workspace),
                 locks = std::weak_ptr<security::app_lock::AppLockServices>(
                     locks)]() -> Result<services::backup::RecoveryContext> {
    auto v = vault.lock();
    auto k = keys.lock();
    auto w = workspace.lock();
    auto l = locks.lock();
    // A missing lock service is not refused: bind_context takes it as a plain pointer, which is
    // then null. The vault, the keys and the workspace are passed as references and must exist, so
    // if one of them is gone the app is taken to be closing.
    if (!v || !k || !w) return std::unexpected(WorkspaceError::internal("Talvorin is closing."));
    return services::backup::bind_context(*v, *k, *w, l.get());
  };
  workspace_services->attach_backups(recovery_keys, restores,
                                     [backups = std::weak_ptr<services::backup::BackupService>(backups),
                                      bind_backup = bind_backup](const std::string& job_id) -> Status {
                                       auto service = backups.lock();
                                       if (!service)
                                         return std::unexpected(WorkspaceError::internal("Talvorin is closing."));
                                       // The binding is made anew when the job resumes, so it
                                       // belongs to the workspace that is open then and not to the
                                       // one in which the job was paused.
                                       auto context = TRY(bind_backup());
                                       TRY(service->resume_paused(context, job_id));
                                       return {};
                                     });
}

void Setup::build_updates() {
  auto update_settings = services::update::update_settings_from_build(options.app_version);
  services::update::UpdateService::Parts update_parts;
  update_parts.settings = std::move(update_settings.updater);
  update_parts.release_public_key = std::move(update_settings.release_public_key);
  update_parts.broadcast = [weak = std::weak_ptr<desktop::api::AppHandle>(app)](const nlohmann::ordered_json& view) {
    if (auto handle = weak.lock()) handle->emit_all("update-changed", view);
  };
  update_parts.ask_main = [weak = std::weak_ptr<desktop::api::AppHandle>(app)](const nlohmann::ordered_json& payload) {
    auto handle = weak.lock();
    // The result tells the update service whether the question reached the main window. With the
    // app handle gone the answer is false, so nobody waits for a reply to a question that was
    // never shown.
    return handle && handle->try_emit_to(workflow::events::kMainWindow, "update-install-confirmation", payload);
  };
  update_parts.vault = workspace_vault;
  update_parts.guard = [recording = std::weak_ptr(recording_service), dictation = std::weak_ptr(dictation_service),
                        enrollment = std::weak_ptr(enrollment_service),
                        jobs = std::weak_ptr(job_manager)]() -> std::optional<services::update::GuardSnapshot> {
    auto r = recording.lock();
    auto d = dictation.lock();
    auto e = enrollment.lock();
    auto j = jobs.lock();
    // If any of the four services is gone the state is unknown, and an empty result says so. A
    // snapshot with everything false would claim that nothing is running.
    if (!r || !d || !e || !j) return std::nullopt;
    services::update::GuardSnapshot snapshot;
    snapshot.recording = r->snapshot().phase != domain::recording::RecordingPhase::Idle;
    const auto dictating = d->snapshot();
    // No snapshot means that there is no dictation. One in the Stopped phase counts as ended as
    // well.
    snapshot.dictation = dictating && dictating->phase != domain::dictation::DictationPhase::Stopped;
    snapshot.enrollment = e->snapshot().has_value();
    snapshot.workspace_runs = j->any_workspace_run();
    // Only queued and running jobs set the flag. A paused job does not, though any_workspace_run
    // above is asked separately.
    for (const auto& job : j->list())
      if (job.status == workflow::jobs::JobStatus::Queued || job.status == workflow::jobs::JobStatus::Running)
        snapshot.jobs_active = true;
    return snapshot;
  };
  update_parts.backups = backups;
  update_parts.bind_backup = bind_backup;
  // The install root is read while the closure is being made, so update_parts.settings must
  // already be filled, as it is above. The copy is needed because the parts are moved away below.
  // Without settings the root is an empty path.
  update_parts.restart = [weak = std::weak_ptr<desktop::api::AppHandle>(app),
                          root = update_parts.settings ? update_parts.settings->install_root
                                                       : std::filesystem::path()](vault::Vault::WriteGuard access) {
    platform::updater::restart_into(root, own_arguments());
    // The new version is in place but could not be started from here: quit, still holding the
    // workspace, so the next start is the new version.
    if (auto handle = weak.lock()) handle->exit(0);
    (void)access;
  };
  // Filling the slot right after this is what lets the recovery notice, built much earlier, reach
  // the update service. The slot holds it weakly, so the notice does not prolong its life.
  updates = services::update::UpdateService::create(std::move(update_parts));
  *update_slot = updates;
}

void Setup::start_event_pump() {
  // The shell may supply its own hooks, and only those left empty get a default below. The options
  // are emptied by this move.
  workflow::events::MainWindowHooks hooks = std::move(options.window_hooks);
  if (!hooks.settings_deliverable) {
    hooks.settings_deliverable = [vault = std::weak_ptr<vault::Vault>(workspace_vault)] {
      auto held = vault.lock();
      // Settings count as deliverable only while the vault is open; a closed or vanished vault
      // gives false.
      return held && held->ready();
    };
  }
  if (!hooks.wake_account_workspace) {
    hooks.wake_account_workspace =
        [weak = std::weak_ptr<security::account_workspace::AccountWorkspace>(account_workspace)] {
          if (auto workspace = weak.lock()) workspace->wake();
        };
  }
  workflow::events::WorkspaceEvents::start(publisher,
                                           std::make_unique<workflow::events::MainWindowSink>(app, std::move(hooks)),
                                           event_sources(recording_service, job_manager, coordinator));
}

// What the commands find in managed state.
void Setup::manage_services() {
  // Managed state is looked up by type, as with the playback cache in create_vault. The type of
  // the pointer registered here is therefore the one a command has to ask for.
  state.manage(workspace_vault);
  state.manage(recording_service);
  state.manage(voice_service);
  state.manage(enrollment_service);
  state.manage(job_manager);
  state.manage(coordinator);
  state.manage(consent);
  state.manage(account_workspace);
  state.manage(feedback_service);
  state.manage(partner_service);
  state.manage(locks);
  state.manage(recovery_keys);
  state.manage(backups);
  state.manage(restores);
  state.manage(recovery_notice);
  state.manage(updates);
  state.manage(
      std::make_shared<commands::backups::RecoveryKeyPrinting>(commands::backups::RecoveryKeyPrinting{worker}));
  // Receives the same staging folder that the recovery notice clears, so exports left unfinished
  // by one run are found by the next.
  state.manage(std::make_shared<commands::clients::ClientExports>(worker, staging_records));
  state.manage(std::make_shared<commands::notes::NoteExports>(
      worker, std::make_shared<::talvorin::platform::clipboard::GtkClipboardWriter>()));
}

void Setup::manage_command_entries() {
  // The first two closures read the model status and the job list when they are called. The third
  // has an effect instead of an answer: it sets off the provisioning of the models.
  state.manage(std::make_shared<commands::account::BootstrapSources>(commands::account::BootstrapSources{
      [coordinator = coordinator] { return coordinator->state().status().to_json(); },
      [job_manager = job_manager] { return workflow::jobs::to_json(job_manager->list()); },
      [coordinator = coordinator] { ondevice::provisioning::ensure_provisioned(coordinator); },
      {}}));
  state.manage(admission);
  state.manage(edits);
  state.manage(transcription_service);
  state.manage(mood_service);
  // The same object is registered twice, here under its interface and below under its own class,
  // so that code needing only the change notices can ask for the interface.
  state.manage<services::knowledge::KnowledgeChanges>(knowledge_service);
  state.manage(knowledge_service);
  state.manage(search_service);
  state.manage(summary_service);
  state.manage(assistant_service);
  state.manage(drafting_service);
  state.manage(dictation_service);
  state.manage(std::make_shared<commands::TranscriptionStart>(commands::TranscriptionStart{
      [service = transcription_service](const std::string& session_id) { return service->start(session_id); }}));
  state.manage(std::make_shared<commands::JobRetries>(commands::JobRetries{
      [service = transcription_service](const std::string& job_id, workflow::jobs::JobStatus status) {
        // The status the job had decides the way: Paused takes resume_paused, the call an unlock
        // also uses, and any other status goes to restart_job. Mood and summary jobs pass the
        // status to restart_job in every case.
        return status == workflow::jobs::JobStatus::Paused ? service->resume_paused(job_id)
                                                           : service->restart_job(job_id, status);
      },
      [mood_service = mood_service](const std::string& job_id, workflow::jobs::JobStatus status) {
        return mood_service->restart_job(job_id, status);
      },
      [service = summary_service](const std::string& job_id, workflow::jobs::JobStatus status) {
        return service->restart_job(job_id, status);
      }}));
  // The services that own cancellable jobs fill in their entries as they join.
  auto cancellers = std::make_shared<workflow::jobs::JobCancellers>();
  // These closures own their services, so a cancel request cannot meet one that has already been
  // destroyed while the table is still held.
  cancellers->backup = [backups = backups](std::string_view job_id) { return backups->cancel(job_id); };
  cancellers->transcription = [service = transcription_service](std::string_view job_id) {
    return service->cancel(job_id);
  };
  cancellers->mood_analysis = [mood_service = mood_service](std::string_view job_id) {
    return mood_service->cancel(job_id);
  };
  cancellers->summary = [service = summary_service](std::string_view job_id) { return service->cancel(job_id); };
  cancellers->audio_import = [imports = imports](std::string_view job_id) {
    return imports->cancel(std::string(job_id));
  };
  state.manage(cancellers);
  state.manage(tokens);
  // Works on the same token manager that is registered above and that WorkspaceServices clears. A
  // token cleared at a lock can therefore not be redeemed by an import admitted afterwards.
  state.manage(std::make_shared<commands::AudioImportAdmission>(import_admission(tokens, imports)));
  state.manage(std::make_shared<system_info::AppStorage>(system_info::AppStorage{data_dir, options.app_version}));
  // Registered under the interface type, because lookups go by type and readers ask for the probe
  // and not for this class.
  state.manage<startup::RecordingProbe>(std::make_shared<ServiceRecordingProbe>(recording_service));
}

// The steps the shell runs at exit, in their order.
void Setup::prepare_shutdown() {
  // Starts from the basic exit steps and then wraps three of them. In each wrapper the capture
  // takes over the old step before the assignment replaces it, so the new step calls the old one
  // and not itself. An old step that is empty is skipped.
  auto steps = shutdown_steps(coordinator, recording_service, publisher, account_workspace);
  // Imports end before the recording side: their encoder children go with them. Dictation's
  // capture stops with it, so the dictation threads have ended before the runtime joins them.
  // A running assistant request stops and is waited for before the engine worker goes.
  steps.engine = [assistant = assistant_service, engine = std::move(steps.engine)] {
    assistant->release_workspace();
    if (engine) engine();
  };
  steps.recording = [imports = imports, dictation = dictation_service, recording = std::move(steps.recording)] {
    imports->shutdown();
    dictation->shutdown();
    if (recording) recording();
  };
  // Requests to the online services end before the account closes.
  steps.account = [feedback_service = feedback_service, partner_service = partner_service,
                   account = std::move(steps.account)] {
    feedback_service->shutdown();
    partner_service->shutdown();
    if (account) account();
  };
  state.manage(std::make_shared<ShutdownSteps>(std::move(steps)));
}

}  // namespace

void log_setup_failure(const WorkspaceError& error) {
  // Only a sentence of these tables is written: any other text may name a path or come from
  // outside, and is left out for its code.
  auto sentence = domain::logged_sentence<domain::kAppSetupErrors>(error.message(), "");
  // The tables are tried in turn and the search ends with the first that knows the sentence; a
  // later table is consulted only while nothing has been found.
  if (sentence.view().empty()) sentence = domain::logged_sentence<domain::kWorkspaceStorageErrors>(error.message(), "");
  if (sentence.view().empty()) sentence = constant_text<security::account::kAccountErrorMessages>(error.message());
  if (sentence.view().empty()) sentence = constant_text<shortcuts::kMissingShortcutSentences>(error.message());
  if (sentence.view().empty()) {
    // Reached when no table contains the message. The code still tells the kind of failure without
    // repeating the unknown text.
    platform::log::error("Failed to setup app: code={}", error.code());
  } else {
    platform::log::error("Failed to setup app: {}", sentence);
  }
}

// The Setup object is a temporary that ends with this statement. What it built survives through
// managed state and the closures, and the caller gets the event publisher in the outcome. After a
// failure, whatever was registered before the failing step, such as the folder's lease, stays in
// managed state.
Result<SetupOutcome> setup_app(std::shared_ptr<desktop::api::AppHandle> app, SetupOptions options) {
  return Setup(std::move(app), std::move(options)).run();
}

}  // namespace talvorin::app::setup
