// The backup job over a real vault and folder: one backup at a time, the refusals that leave
// no job, the wait behind a recording, cancelling, a full disk, and when an automatic backup
// is due.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "services/backup/backup_service.hpp"
#include "tests/services/backup/backup_fixture.hpp"

namespace talvorin::services::backup::testing {
namespace {

using workflow::jobs::JobStatus;

class BackupServiceTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // At the export, a backup with a hold waits until it is stopped (by a lock, in the test).
    auto probe = [this](std::string_view step, const BackupControl& control) {
      if (step != "export" || !hold_.load()) return;
      at_export_ = true;
      EXPECT_TRUE(eventually([&] { return control.is_cancelled(); }));
    };
    service_ = BackupService::create({vault_, keys_, jobs_, [this] { return recording_.load(); }, probe});
  }
  // Polls until `done` holds; fails the test after 60 s.
  template <class Check>
  static bool eventually(Check done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable().wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  workflow::jobs::JobRecord finished(const std::string& id) {
    std::optional<workflow::jobs::JobRecord> record;
    EXPECT_TRUE(eventually([&] {
      record = jobs_->get(id);
      return record && domain::speech::is_terminal(record->status);
    }));
    return record.value();
  }
  bool reaches_stage(const std::string& id, std::string_view stage) {
    return eventually([&] {
      auto record = jobs_->get(id);
      return record && record->stage == stage;
    });
  }

  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<BackupService> service_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> hold_{false};
  std::atomic<bool> at_export_{false};
};

TEST_F(BackupServiceTest, ALockPausesARunningBackupAndTheUnlockRunsItAgain) {
  hold_ = true;
  auto started = service_->start(context());
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return at_export_.load(); }));
  jobs_->pause_workspace();  // returns once the backup's run has ended
  auto paused = jobs_->get(started->id).value();
  EXPECT_EQ(paused.status, JobStatus::Paused);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 0);

  hold_ = false;
  auto resumed = jobs_->resume_workspace();
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ(resumed->size(), 1u);
  // The permit of the stopped run is given back just after its job moved on.
  std::optional<workflow::jobs::JobRecord> again;
  ASSERT_TRUE(eventually([&] {
    auto launched = service_->resume_paused(context(), started->id);
    if (launched) again = *launched;
    return launched.has_value();
  }));
  const auto done = finished(started->id);
  EXPECT_EQ(done.status, JobStatus::Completed);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(vb::managed_backups(*vault_, folder_).value().at(0).id, started->kind.backup_id.value());
  // A job that is not a paused backup is not resumed, and says so even while another backup
  // (held here behind a recording) runs.
  recording_ = true;
  std::optional<workflow::jobs::JobRecord> next;
  ASSERT_TRUE(eventually([&] {
    auto launched = service_->start(context());
    if (launched) next = *launched;
    return launched.has_value();
  }));
  ASSERT_TRUE(reaches_stage(next->id, "Queued · recording in progress"));
  EXPECT_EQ(service_->resume_paused(context(), started->id).error().message(),
            "The encrypted backup could not continue. Try again.");
  ASSERT_TRUE(service_->cancel(next->id).has_value());
  EXPECT_EQ(finished(next->id).status, JobStatus::Cancelled);
}

TEST_F(BackupServiceTest, OneBackupRunsAtATimeAndCompletesItsJob) {
  recording_ = true;  // holds the first backup in the queue while the second is asked for
  auto first = service_->start(context());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->label, "Back up workspace");
  ASSERT_TRUE(reaches_stage(first->id, "Queued · recording in progress"));
  auto second = service_->start(context());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "A backup is already in progress. Wait for it to finish.");
  EXPECT_EQ(jobs_->list().size(), 1u);
  recording_ = false;
  const auto done = finished(first->id);
  EXPECT_EQ(done.status, JobStatus::Completed);
  EXPECT_EQ(done.detail, "Backup verified.");
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(service_->cancel(first->id).error().message(), "This backup has already stopped.");
  // The permit is free again once the job task has ended.
  std::optional<workflow::jobs::JobRecord> third;
  ASSERT_TRUE(eventually([&] {
    auto started = service_->start(context());
    if (started) third = *started;
    return started.has_value();
  }));
  EXPECT_EQ(finished(third->id).status, JobStatus::Completed);
}

TEST_F(BackupServiceTest, AWaitingBackupCanBeCancelled) {
  recording_ = true;
  auto started = service_->start(context());
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(reaches_stage(started->id, "Queued · recording in progress"));
  ASSERT_TRUE(service_->cancel(started->id).has_value());
  const auto done = finished(started->id);
  EXPECT_EQ(done.status, JobStatus::Cancelled);
  EXPECT_EQ(done.detail, "Backup cancelled.");
  EXPECT_TRUE(published().empty());
}

TEST_F(BackupServiceTest, WithoutAFolderOrAKeyNoJobIsCreated) {
  ASSERT_TRUE(exec("UPDATE backup_settings SET destination=NULL").has_value());
  EXPECT_EQ(service_->start(context()).error().message(), "Choose a backup folder first.");
  ASSERT_TRUE(vb::set_backup_destination(*vault_, folder_).has_value());
  const auto address = identity_->address({vault::SecurityItemKind::RecoveryKey, {}});
  ASSERT_TRUE(keyring_->remove(address.service, address.account).has_value());
  EXPECT_EQ(service_->start(context()).error().message(), "Set up a recovery key before backing up.");
  EXPECT_TRUE(jobs_->list().empty());
}

TEST_F(BackupServiceTest, AnAutomaticBackupIsDueOncePerDayWhenSwitchedOn) {
  EXPECT_TRUE(service_->automatic_due().value());  // on by default, never backed up
  ASSERT_TRUE(vb::set_automatic_backups(*vault_, false).has_value());
  EXPECT_FALSE(service_->automatic_due().value());
  ASSERT_TRUE(vb::set_automatic_backups(*vault_, true).has_value());
  const auto now = vault::now_unix_ms();
  ASSERT_TRUE(exec("UPDATE backup_settings SET last_success_at=" + std::to_string(now - 86'340'000)).has_value());
  EXPECT_FALSE(service_->automatic_due().value());  // 23 h 59 min ago
  ASSERT_TRUE(exec("UPDATE backup_settings SET last_success_at=" + std::to_string(now - 86'400'000)).has_value());
  EXPECT_TRUE(service_->automatic_due().value());
  EXPECT_TRUE(service_->automatic_idle());
  recording_ = true;
  EXPECT_FALSE(service_->automatic_idle());
}

// The file size limit stands in for a full disk: the staging file cannot grow.
TEST_F(BackupServiceTest, AFullDiskLeavesThePreviousBackupsAndTheWorkspaceUntouched) {
  ASSERT_TRUE(back_up().has_value());
  const auto before = published();
  const std::string kept = bytes_of(before.at(0));
  const auto history = count("SELECT count(*) FROM backup_history");
  // Enough records that the new backup cannot fit under the limit.
  auto grown = exec(
      "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
      "codec,created_at,updated_at) VALUES ('m-1','',0,65536,'',0,48000,1,'aac','t','t');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<19) "
      "INSERT INTO media_chunks(media_id,chunk_index,data) SELECT 'm-1',i,randomblob(65536) FROM n");
  ASSERT_TRUE(grown.has_value()) << grown.error().message();
  ASSERT_TRUE(vault_->lock().has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    vault_ = make_vault();
    if (!open() || !vault_->key_provider()->store_new_key(fixed_key(1))) _exit(1);
    keys_ = std::make_shared<RecoveryKeyService>(vault_, keyring_);
    const rlimit limit{256 * 1024, 256 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
    auto refused = back_up();
    if (refused.has_value()) _exit(3);
    _exit(refused.error().code() == WorkspaceErrorCode::VaultError ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(published(), before);
  EXPECT_EQ(bytes_of(before.at(0)), kept);
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), history);
  EXPECT_EQ(count("SELECT count(*) FROM media_chunks"), 20);
}

}  // namespace
}  // namespace talvorin::services::backup::testing

namespace talvorin::services::backup::testing {
namespace {

TEST_F(BackupServiceTest, TheAutomaticPassStartsADueBackupAndTriesOncePerDayInOneWorkspaceGeneration) {
  const auto address = identity_->address({vault::SecurityItemKind::RecoveryKey, {}});
  const std::string saved(keyring_->read(address.service, address.account).value().value().view());
  ASSERT_TRUE(keyring_->remove(address.service, address.account).has_value());
  auto bind = [this]() -> Result<RecoveryContext> { return context(); };
  ::testing::internal::CaptureStderr();
  service_->automatic_pass(bind);
  service_->automatic_pass(bind);
  const std::string deferred = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(deferred, "talvorin: warning: talvorin-backup: automatic start deferred code=Validation\n");
  EXPECT_TRUE(jobs_->list().empty());

  // A lock and unlock make a new generation: the next pass tries again and starts the backup.
  ASSERT_TRUE(keyring_->write(address.service, address.account, saved).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  ASSERT_TRUE(open().has_value());
  service_->automatic_pass(bind);
  ASSERT_EQ(jobs_->list().size(), 1u);
  EXPECT_EQ(finished(jobs_->list().at(0).id).status, JobStatus::Completed);
  EXPECT_FALSE(service_->automatic_due().value());
}

}  // namespace
}  // namespace talvorin::services::backup::testing

namespace talvorin::services::backup::testing {
namespace {

TEST_F(BackupServiceTest, AnUpdateBacksUpFirstWhenTheLastBackupIsADayOldAndWaitsForItsRecord) {
  auto bind = [this]() -> Result<RecoveryContext> { return context(); };
  const auto now = vault::now_unix_ms();
  ASSERT_TRUE(exec("UPDATE backup_settings SET last_success_at=" + std::to_string(now - 86'000'000)).has_value());
  EXPECT_FALSE(backup_before_update(*vault_, bind).value().has_value());
  ASSERT_TRUE(exec("UPDATE backup_settings SET last_success_at=" + std::to_string(now - 86'400'001)).has_value());
  auto needed = backup_before_update(*vault_, bind).value();
  ASSERT_TRUE(needed.has_value());
  ASSERT_TRUE(service_->start_verified_for_update(*needed).has_value());
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(jobs_->list().at(0).status, JobStatus::Completed);

  recording_ = true;
  // A backup the user cancels gives the update the cancellation.
  std::thread canceller([&] {
    ASSERT_TRUE(eventually([&] {
      const auto list = jobs_->list();
      return list.size() == 2 && list.at(0).stage == "Queued · recording in progress";
    }));
    ASSERT_TRUE(service_->cancel(jobs_->list().at(0).id).has_value());
  });
  auto cancelled = service_->start_verified_for_update(context());
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Backup cancelled.");
  ASSERT_TRUE(exec("UPDATE backup_settings SET destination=NULL").has_value());
  EXPECT_FALSE(backup_before_update(*vault_, bind).value().has_value());
}

}  // namespace
}  // namespace talvorin::services::backup::testing
