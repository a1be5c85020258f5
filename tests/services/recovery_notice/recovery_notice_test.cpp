// The start-up recovery notice on a real vault and backup folder: the recordings an open marks
// interrupted, the note drafts whose claim it released, an unfinished backup's files, a rolled-back
// restore, the assistant request a run ended in, each told once.
#include <condition_variable>
#include <thread>

#include "platform/updater/install_layout.hpp"
#include "services/assistant/request_record.hpp"
#include "services/backup/backup_service.hpp"
#include "services/client_export/staging_record.hpp"
#include "services/recovery_notice/recovery_notice.hpp"
#include "tests/services/backup/backup_fixture.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/opening/open_snapshot.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::recovery_notice {
namespace {

using backup::testing::BackupTest;
namespace fs = std::filesystem;

class RecoveryNoticeTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    auto probe = [this](std::string_view step, const domain::backup::BackupControl& control) {
      if (step != "export" || !hold_.load()) return;
      {
        std::lock_guard lock(mutex_);
        at_export_ = true;
      }
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return control.is_cancelled() || released_; });
    };
    backups_ = backup::BackupService::create({vault_, keys_, jobs_, [] { return false; }, probe});
    notice_ = std::make_shared<RecoveryNotice>(
        RecoveryNotice::Parts{vault_, [this] { return backups_->clear_unfinished_at_start(); }});
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    BackupTest::TearDown();
  }
  // The vault closed as the end of a run leaves it (whatever was recording), then opened again.
  void reopen() {
    vault_->close_for_security_boundary();
    (void)vault_->install_audit_store(vault::testing::test_owner(), anchors_);
    auto opened = vault::opening::open_snapshot(*vault_, vault::testing::test_owner(), false, false, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_EQ(opened->status.state, vault::VaultStateKind::Ready);
  }
  std::optional<StartupRecovery> take() {
    auto taken = notice_->take();
    EXPECT_TRUE(taken.has_value()) << taken.error().message();
    return taken.value_or(std::nullopt);
  }
  void leave_unfinished_backup() {
    write_bytes(folder_ / ".talvorin-backup-0a1b.staging", "partial");
    write_bytes(folder_ / ".talvorin-backup-0a1b.staging-journal", "partial");
  }

  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<backup::BackupService> backups_;
  std::shared_ptr<RecoveryNotice> notice_;
  std::atomic<bool> hold_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool at_export_ = false;
  bool released_ = false;
};

TEST_F(RecoveryNoticeTest, NothingCutOffTellsNothing) {
  reopen();
  EXPECT_EQ(take(), std::nullopt);
}

TEST_F(RecoveryNoticeTest, TheRecordingsAnOpenMarksInterruptedAreToldOnce) {
  add_session("11111111-1111-4111-8111-111111111111", "Recording");
  add_session("33333333-3333-4333-8333-333333333333", "Audio ready");
  reopen();
  const auto found = take();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (StartupRecovery{1, false, false}));
  EXPECT_EQ(text("SELECT status FROM sessions WHERE id = '11111111-1111-4111-8111-111111111111'"),
            "Recording interrupted");
  EXPECT_EQ(take(), std::nullopt);
  // The next start finds them already marked: nothing new to tell.
  reopen();
  EXPECT_EQ(take(), std::nullopt);
}

// A recording this run stopped when the workspace failed closed under it is found interrupted by
// the next open like one the end of a run cut off, but told as stopped, and why: Talvorin never closed.
TEST_F(RecoveryNoticeTest, ARecordingStoppedByAFailedWriteIsToldAsStoppedNotAsCutOff) {
  add_session("11111111-1111-4111-8111-111111111111", "Recording");
  vault_->note_stopped_recording(true);
  reopen();
  const auto found = take();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (StartupRecovery{.stopped_for_no_space = 1}));
  EXPECT_EQ(found->sentence(),
            "A recording stopped because the disk was full; its session is marked Recording interrupted.");
  EXPECT_EQ(text("SELECT status FROM sessions WHERE id = '11111111-1111-4111-8111-111111111111'"),
            "Recording interrupted");
  EXPECT_EQ(take(), std::nullopt);
}

TEST_F(RecoveryNoticeTest, AnUnfinishedBackupIsRemovedAndToldOnce) {
  leave_unfinished_backup();
  const auto found = take();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->backup);
  EXPECT_EQ(found->sentence(), kBackupUnfinished);
  EXPECT_TRUE(published().empty());
  // The folder is looked at once a run: later files are the next backup's to clean and report.
  leave_unfinished_backup();
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(published().size(), 2u);
}

TEST_F(RecoveryNoticeTest, ARunningBackupKeepsItsStagingFile) {
  hold_ = true;
  auto started = backups_->start(context());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return at_export_; }));
  }
  const auto staging = published();
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(published(), staging);
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
  jobs_->pause_workspace();  // stops the backup, or lets it finish, and waits for its run to end
  for (const auto& file : published()) EXPECT_NE(file, staging.front());
}

TEST_F(RecoveryNoticeTest, EachKindFoundHasItsSentenceInOrder) {
  struct Case {
    StartupRecovery found;
    std::string sentence;
  };
  const std::string one =
      "A recording was cut off when Talvorin last closed; its session is marked Recording interrupted.";
  const std::vector<Case> cases = {
      {{1, false, false}, one},
      {{2, false, false},
       "2 recordings were cut off when Talvorin last closed; their sessions are marked Recording interrupted."},
      {{0, false, true}, std::string(kRestoreRolledBack)},
      {{1, true, true}, one + " " + std::string(kBackupUnfinished) + " " + std::string(kRestoreRolledBack)},
      {{0, false, false, true, false}, std::string(kExportUnfinished)},
      {{0, false, false, false, true}, std::string(kInstallUnfinished)},
      {{0, true, false, true, true},
       std::string(kBackupUnfinished) + " " + std::string(kExportUnfinished) + " " + std::string(kInstallUnfinished)},
      {{0, false, false, false, false, CutOffAssistant::Answer}, std::string(kAssistantAnswerCutOff)},
      {{0, false, false, false, false, CutOffAssistant::Draft}, std::string(kAssistantDraftCutOff)},
      {{0, false, false, false, false, CutOffAssistant::Brief}, std::string(kAssistantBriefCutOff)},
      {{1, false, false, true, false, CutOffAssistant::Answer},
       one + " " + std::string(kExportUnfinished) + " " + std::string(kAssistantAnswerCutOff)},
      {{.recordings = 1, .backup = true, .note_drafts = 1},
       one + " " + std::string(kNoteDraftCutOff) + " " + std::string(kBackupUnfinished)},
      {{.note_drafts = 2},
       "2 note drafts were cut off when Talvorin last closed and were not saved. Draft the notes again."},
      {{.stopped_for_no_space = 2},
       "2 recordings stopped because the disk was full; their sessions are marked Recording interrupted."},
      {{.stopped_by_failed_write = 1},
       "A recording stopped because Talvorin could not save your records; its session is marked Recording "
       "interrupted."},
      {{.lost_log_entries = 1}, std::string(kOneChangeLost)},
      {{.recordings = 1, .lost_log_entries = 3},
       "The computer stopped before your last 3 saved changes reached the disk, so they are missing; the activity "
       "log records the loss. Check your most recent work. " +
           one},
  };
  for (const auto& [found, sentence] : cases) EXPECT_EQ(found.sentence(), sentence);
}

// A note draft's claim the end of a run left is released by the next run's first open and told
// once. A reopen in the same run (after a lock) releases a claim too, but that run saw its draft end.
TEST_F(RecoveryNoticeTest, ANoteDraftCutOffIsToldOnceByTheNextRunOnly) {
  const std::string draft = "44444444-4444-4444-8444-444444444444";
  const std::string other = "44444444-4444-4444-8444-444444444445";
  add_session(draft, "Notes draft", "notes", ",summary_active", ",1");
  add_session(other, "Notes draft", "notes");
  const auto claimed = [&](const std::string& id) {
    return text("SELECT summary_active FROM sessions WHERE id = '" + id + "'") == "1";
  };
  const auto claim = [&](const std::string& id) {
    ASSERT_TRUE(exec("UPDATE sessions SET summary_active = 1 WHERE id = '" + id + "'").has_value());
  };

  reopen();  // this run's first open finds the last run's claim
  auto found = take();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (StartupRecovery{.note_drafts = 1}));
  EXPECT_EQ(found->sentence(), kNoteDraftCutOff);
  EXPECT_FALSE(claimed(draft));
  EXPECT_EQ(take(), std::nullopt);

  claim(draft);
  reopen();  // a lock and an unlock while the draft was written
  EXPECT_FALSE(claimed(draft));
  EXPECT_EQ(take(), std::nullopt);

  // The next run: a new handle on the same workspace.
  claim(draft);
  claim(other);
  vault_->close_for_security_boundary();
  auto next = std::make_shared<vault::Vault>(vault_->directory(), vault_->key_provider());
  ASSERT_TRUE(next->install_audit_store(vault::testing::test_owner(), anchors_).has_value());
  auto opened = vault::opening::open_snapshot(*next, vault::testing::test_owner(), false, false, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  RecoveryNotice later(RecoveryNotice::Parts{next});
  auto told = later.take();
  ASSERT_TRUE(told.has_value()) << told.error().message();
  EXPECT_EQ(*told, (StartupRecovery{.note_drafts = 2}));
  auto again = later.take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
  next->close_for_security_boundary();
}

TEST_F(RecoveryNoticeTest, ARolledBackRestoreIsToldOnce) {
  notice_->restore_rolled_back();
  const auto found = take();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->restore);
  EXPECT_EQ(take(), std::nullopt);
}

// A client export's staging folder and an install's files, left by a kill, are removed by the
// first take of the next run and told once with the rest.
TEST_F(RecoveryNoticeTest, AnUnfinishedExportAndInstallAreRemovedAndToldOnce) {
  const fs::path records = dir_ / "client-exports";
  const fs::path chosen = dir_ / "chosen";
  const fs::path root = dir_ / "install";
  fs::create_directories(records);
  fs::create_directories(chosen / ".talvorin-records-Q1w2E3" / "sessions");
  write_bytes(chosen / ".talvorin-records-Q1w2E3" / "client.json", "{\"name\":\"Robin\"}");
  write_bytes(records / "export-Q1w2E3", chosen.string() + "\n");
  fs::create_directories(root / ".staging-1.2.0" / "bin");
  write_bytes(root / ".bundle-1.2.0.tar.gz", "partial");
  RecoveryNotice notice(
      RecoveryNotice::Parts{vault_, [this] { return backups_->clear_unfinished_at_start(); },
                            [records] { return client_export::clear_unfinished_exports(records); },
                            [root]() -> Result<bool> { return platform::updater::remove_unfinished_install(root); }});
  leave_unfinished_backup();
  auto found = notice.take();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (StartupRecovery{0, true, false, true, true}));
  EXPECT_TRUE(fs::is_empty(chosen));
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_TRUE(fs::is_empty(root));
  auto again = notice.take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
}

// The record of the assistant request a run ended in, as the next run's first take tells it: an
// answer only while its question is there with nothing after it; the record is then gone.
TEST_F(RecoveryNoticeTest, TheAssistantRequestARunEndedInIsToldOnce) {
  using assistant::RequestRecord;
  using assistant::RunningRequest;
  namespace va = vault::assistant;
  namespace da = domain::assistant;
  const std::string chat = "55555555-5555-4555-8555-555555555555";
  ASSERT_TRUE(va::create_assistant_chat(*vault_, chat, "New conversation").has_value());
  const auto message = [&](const std::string& id, std::uint32_t seq, da::AssistantRole role) {
    da::AssistantMessageView m;
    m.id = id;
    m.chat_id = chat;
    m.seq = seq;
    m.role = role;
    m.text = role == da::AssistantRole::User ? "What did we agree?" : "A wind-down routine.";
    m.created_at = vault::now_rfc3339();
    ASSERT_TRUE(va::write_assistant_message(*vault_, m, std::nullopt, vault_->close_generation(), {}).has_value());
  };
  const std::string answered = "66666666-6666-4666-8666-666666666661";
  const std::string cut = "66666666-6666-4666-8666-666666666663";
  message(answered, 0, da::AssistantRole::User);
  message("66666666-6666-4666-8666-666666666662", 1, da::AssistantRole::Assistant);
  message(cut, 2, da::AssistantRole::User);

  struct Case {
    std::string name;
    std::optional<RunningRequest> running;  // none: a record cut while it was written
    CutOffAssistant told;
  };
  const std::vector<Case> cases = {
      {"an answer cut off", RunningRequest{RunningRequest::Kind::Answer, chat, cut}, CutOffAssistant::Answer},
      {"an answer saved before the end", RunningRequest{RunningRequest::Kind::Answer, chat, answered},
       CutOffAssistant::None},
      {"a question never saved",
       RunningRequest{RunningRequest::Kind::Answer, chat, "66666666-6666-4666-8666-666666666669"},
       CutOffAssistant::None},
      {"a draft", RunningRequest{RunningRequest::Kind::Draft, {}, {}}, CutOffAssistant::Draft},
      {"a brief", RunningRequest{RunningRequest::Kind::Brief, {}, {}}, CutOffAssistant::Brief},
      {"a torn record", std::nullopt, CutOffAssistant::None},
  };
  const fs::path file = dir_ / "assistant-request";
  for (const auto& [name, running, told] : cases) {
    SCOPED_TRACE(name);
    {
      const RequestRecord record(file);
      if (running) {
        auto hold = record.keep(*running);
        ASSERT_TRUE(fs::exists(file));
        // The kill: the hold never goes.
        fs::copy_file(file, dir_ / "kept", fs::copy_options::overwrite_existing);
      } else {
        write_bytes(dir_ / "kept", "answer 55555555-5555-4555-8555");
      }
      ASSERT_FALSE(fs::exists(file)) << "a request that ends removes its record";
      fs::rename(dir_ / "kept", file);
      record.set_aside_previous();  // the next start
      ASSERT_FALSE(fs::exists(file));
    }
    RecoveryNotice notice(RecoveryNotice::Parts{vault_, {}, {}, {}, [&]() -> Result<CutOffAssistant> {
                                                  const auto request =
                                                      TRY(assistant::take_cut_off_request(*vault_, file));
                                                  if (!request) return CutOffAssistant::None;
                                                  if (request->kind == RunningRequest::Kind::Draft)
                                                    return CutOffAssistant::Draft;
                                                  if (request->kind == RunningRequest::Kind::Brief)
                                                    return CutOffAssistant::Brief;
                                                  return CutOffAssistant::Answer;
                                                }});
    auto found = notice.take();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->has_value() ? (*found)->assistant : CutOffAssistant::None, told);
    EXPECT_FALSE(fs::exists(dir_ / "assistant-request.previous")) << "told once, the record is gone";
    auto again = notice.take();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::nullopt);
  }
}

}  // namespace
}  // namespace talvorin::services::recovery_notice
