// The backup run over a real vault and real files: the published file, its record, the files
// that are refused without change, publication that never replaces, pruning, and a process
// killed at each step of the file work.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/services/backup/backup_fixture.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/open.hpp"

namespace talvorin::services::backup::testing {
namespace {

using domain::backup::BackupStage;

// Takes a backup through the fixture and checks it from three sides: the file in the folder, the
// manifest read back out of that file, and the rows the run leaves in the vault. The id and
// creation time in the manifest must be those the vault recorded, so a run that recorded one
// backup and published another would fail here.
TEST_F(BackupTest, ABackupIsPublishedVerifiedAndRecorded) {
  // Read before the run, because the fixture's own set-up may already have left events; the later
  // comparison then shows that the whole run adds exactly one event, and not merely one of the
  // right kind.
  const auto before = count("SELECT count(*) FROM audit_events");
  auto done = back_up();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_FALSE(done->cleanup_deferred);
  const auto files = published();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(vb::is_managed_backup_name(files[0].filename().string())) << files[0];
  // Compared for equality after masking to the permission bits, so a file that group or others
  // could read fails as surely as one its owner cannot.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto manifest = verify(files[0]);
  ASSERT_TRUE(manifest.has_value()) << domain::backup::message(manifest.error());
  EXPECT_EQ(manifest->row_counts.at("clients"), 1u);
  EXPECT_EQ(manifest->metadata.app_version, "0.1.4");
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 1);
  EXPECT_EQ(count("SELECT last_success_at FROM backup_settings"), manifest->metadata.created_at_ms);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE kind='backup_created'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events"), before + 1);
  const auto history = vb::managed_backups(*vault_, folder_).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, manifest->metadata.backup_id.to_string());
  // Process-wide and irreversible: a backup must not leave every later connection locking and
  // scrubbing each allocation.
  EXPECT_EQ(count("PRAGMA cipher_memory_security"), 0);
}

// Each case changes one thing about a good backup: its bytes, the key, the expected account or the
// expected schema. Altered bytes and a wrong key share one refusal, while a sound file that
// belongs elsewhere is told apart by its own error.
TEST_F(BackupTest, DamagedForeignOrWronglyKeyedFilesAreRefusedAndLeftAsTheyWere) {
  ASSERT_TRUE(back_up().has_value());
  const fs::path original = published().at(0);
  const std::string bytes = bytes_of(original);
  // A properly derived key from a second recovery key, so the case fails on the key's value and
  // not on its form.
  auto other_key = RecoveryKey::generate().value().derive_backup_key().value();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    const domain::backup::recovery_key::BackupKey* key;
    std::string subject;
    std::int64_t schema;
    BackupError refusal;
  };
  const auto key = backup_key();
  // The last two cases leave the bytes alone and change only what the caller expects, here account
  // clinician-2 or schema 27, so their refusals come from what the file says about itself once it
  // has been opened.
  const Case cases[] = {
      {"truncated", [](std::string b) { return b.substr(0, b.size() / 2); }, &key, "clinician-1", 28,
       BackupError::VerificationFailed},
      {"one bit flipped",
       [](std::string b) {
         // Flips a single bit just past the middle. The length stays as it was, so a check of the
         // size alone would let this file through.
         b[b.size() / 2 + 17] ^= 0x10;
         return b;
       },
       &key, "clinician-1", 28, BackupError::VerificationFailed},
      // Of the size its first page declares, so it reaches the page check, which stops at the
      // first page it cannot authenticate.
      {"corrupt after its first page",
       [](std::string b) {
         // The first 4096 bytes stay real. From there the filler depends on the offset: byte 4096
         // becomes 4096 * 131 + 7, which is 7 modulo 256, and byte 4097 becomes 138.
         for (std::size_t i = 4096; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
         return b;
       },
       &key, "clinician-1", 28, BackupError::VerificationFailed},
      {"opened with another key", [](std::string b) { return b; }, &other_key, "clinician-1", 28,
       BackupError::VerificationFailed},
      {"with a page more after it", [](std::string b) { return b + std::string(4096, '\0'); }, &key, "clinician-1", 28,
       BackupError::VerificationFailed},
      {"with a few bytes after it", [](std::string b) { return b + "tail"; }, &key, "clinician-1", 28,
       BackupError::VerificationFailed},
      {"of another account", [](std::string b) { return b; }, &key, "clinician-2", 28, BackupError::DifferentAccount},
      {"of another schema", [](std::string b) { return b; }, &key, "clinician-1", 27, BackupError::DifferentSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "candidate.talvorinbackup";
    const std::string changed = c.change(bytes);
    write_bytes(file, changed);
    // The schema, issuer and subject are what the caller expects to find, not values written to
    // the file, which is how one set of bytes can serve several cases.
    auto refused = vb::verify_backup(file, *c.key, c.schema, test_owner().issuer(), c.subject, BackupControl{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.refusal);
    // Compared with the changed bytes, not the original ones: verification may only read, even
    // when it is handed something damaged that a database engine might try to repair.
    EXPECT_EQ(bytes_of(file), changed);
  }
  EXPECT_EQ(domain::backup::message(BackupError::VerificationFailed),
            "The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose "
            "another backup file; to back up, try again or choose another backup folder.");
}

// A 4 GiB file that begins with a real backup is refused from its size, before any page of it is
// walked (the page check keeps a finding for every page it cannot authenticate): the check's stage
// is never reached.
TEST_F(BackupTest, AHugeFileThatBeginsWithARealBackupIsRefusedBeforeItsPagesAreRead) {
  ASSERT_TRUE(back_up().has_value());
  const fs::path file = dir_ / "huge.talvorinbackup";
  write_bytes(file, bytes_of(published().at(0)));
  // 4 << 30 is 4294967296 bytes, or 1048576 pages of 4096. The operand is widened first because
  // the result does not fit in a 32-bit int.
  fs::resize_file(file, std::uintmax_t{4} << 30);  // sparse: no disk is used for the tail
  // Kept in a named variable, unlike the temporaries passed elsewhere, so that the stage the check
  // reached can be read after it returns.
  BackupControl control;
  auto refused = vb::verify_backup(file, backup_key(), 28, test_owner().issuer(), test_owner().subject(), control);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BackupError::VerificationFailed);
  EXPECT_NE(control.stage(), domain::backup::BackupStage::Verifying);
  // The counterpart to the refusal: the same leading bytes without the added tail pass, so the
  // tail is what was refused.
  EXPECT_TRUE(verify(published().at(0)).has_value()) << "the backup itself still verifies";
}

// The refusal has two audiences: the returned message tells the user what to do, and the line on
// stderr names the stage and kind. The stage still being Queued shows that the run stopped before
// its first working step.
TEST_F(BackupTest, AnUnavailableFolderIsRefusedBeforeAnythingIsWritten) {
  fs::remove_all(folder_);
  ::testing::internal::CaptureStderr();
  auto refused = back_up();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Choose an available backup folder with enough free space and try again.");
  EXPECT_NE(diagnostics.find("talvorin: warning: backup: stage=Queued kind=DestinationUnavailable\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 0);
  // The helper returns the first integer of any query, so a condition can be asked directly: 1
  // means no success time has been set.
  EXPECT_EQ(count("SELECT last_success_at IS NULL FROM backup_settings"), 1);
}

// A backup folder on a small file system of its own that the backup outgrows: the run says the
// disk is full and what to do, not that the backup could not be verified. Mounting needs root.
TEST_F(BackupTest, ABackupFolderThatFillsUpSaysTheDiskIsFull) {
  // The small file system is mounted over the backup folder itself, so the run uses its ordinary
  // path and only meets the 64 KiB limit while it writes. The vault lies outside the mount and
  // keeps its space.
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    // Copied at once, since any later library call, including those that build the message, may
    // change errno.
    const int error = errno;
    GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(error)
                 << "); this needs root, as CI's test container runs";
  }
  ::testing::internal::CaptureStderr();
  auto refused = back_up();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // Must be read before the unmount, which uncovers the directory beneath and would hide
  // leftovers. The assertions wait until after it, because a failing ASSERT returns from the test
  // and would leave the folder mounted.
  const bool left_nothing = published().empty();
  ::umount2(folder_.c_str(), MNT_DETACH);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The disk is full. Free some space, then try again.");
  EXPECT_NE(diagnostics.find("code=Some(DiskFull)"), std::string::npos) << diagnostics;
  EXPECT_TRUE(left_nothing);
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 0);
}

// Cancels at two moments: before the run starts, and from the step hook once the export is
// reached. Both must give the same message and leave neither a file nor a history row.
TEST_F(BackupTest, ACancelledBackupLeavesNoFile) {
  BackupControl control;
  control.cancel();
  auto refused = backup_work(*vault_, *keys_, context(), vault::random_uuid_v4(), control);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(refused.error().message(), "Backup cancelled.");
  // Cancelled as the export begins: the staging file goes as well.
  BackupControl later;
  ::testing::internal::CaptureStderr();
  auto stopped = backup_work(*vault_, *keys_, context(), vault::random_uuid_v4(), later,
                             [&](std::string_view step, const BackupControl&) {
                               // The hook is handed the control as const, so the cancellation goes
                               // through the captured variable, which is the same object the run
                               // was given.
                               if (step == "export") later.cancel();
                             });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Backup cancelled.");
  EXPECT_NE(diagnostics.find("kind=Cancelled"), std::string::npos) << diagnostics;
  // The listing includes hidden staging names too, as the killed-process test below relies on, so
  // an empty result also means that the staging file is gone.
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 0);
}

// Publication is called directly with a fixed time, which makes the names predictable: the first
// has no number, the next one for the same minute ends in (2), and so on.
TEST_F(BackupTest, PublicationTakesTheNextFreeNameAndNeverReplacesAFile) {
  const std::int64_t at = 1741944600000;  // 2025-03-14 09:30 UTC
  ASSERT_EQ(vb::backup_file_name(at, 1).value(), "Talvorin backup 2025-03-14 0930.talvorinbackup");
  write_bytes(folder_ / vb::backup_file_name(at, 1).value(), "the clinician's own file");
  const fs::path staging = folder_ / ".staging";
  write_bytes(staging, "backup");
  auto second = vb::publish(staging, folder_, at, BackupControl{});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename(), "Talvorin backup 2025-03-14 0930 (2).talvorinbackup");
  EXPECT_EQ(bytes_of(folder_ / vb::backup_file_name(at, 1).value()), "the clinician's own file");
  // Names 1 and 2 exist already, so this fills all hundred for that minute. The publication that
  // follows must give up with AlreadyExists instead of trying a 101st name or overwriting one.
  for (int n = 3; n <= 100; ++n) write_bytes(folder_ / vb::backup_file_name(at, n).value(), "taken");
  write_bytes(staging, "backup");
  auto refused = vb::publish(staging, folder_, at, BackupControl{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BackupError::AlreadyExists);
  // A refused publication takes its staging file away as well, so the caller has nothing left to
  // clean up.
  EXPECT_FALSE(fs::exists(staging));
  // A numbered name counts as managed, but a letter after the time or a missing date does not.
  // Anything that acts on managed files relies on this to pass over similar names.
  EXPECT_TRUE(vb::is_managed_backup_name("Talvorin backup 2025-03-14 0930 (12).talvorinbackup"));
  EXPECT_FALSE(vb::is_managed_backup_name("Talvorin backup 2025-03-14 0930a.talvorinbackup"));
  EXPECT_FALSE(vb::is_managed_backup_name("Talvorin backup .talvorinbackup"));
}

// Thirteen entries, of which one is changed and one missing, leave eleven untouched. Ten are kept,
// so only the oldest is removed. The changed and missing entries are reported and do not use up
// any of the ten places.
TEST_F(BackupTest, PruningKeepsTheTenNewestUntouchedBackups) {
  std::vector<vb::ManagedBackup> history;
  for (int i = 0; i < 13; ++i) {
    // One minute apart, 09:30 to 09:42, so each file gets a name of its own without a number and
    // the index gives the age: 0 is the oldest, 12 the newest.
    const std::int64_t at = 1741944600000 + i * 60'000;
    const fs::path file = folder_ / vb::backup_file_name(at, 1).value();
    write_bytes(file, "backup " + std::to_string(i));
    char id[37];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i + 1);
    // The capture must follow the write, because it notes which file stands there now; pruning
    // later compares the folder with it.
    history.push_back(vb::ManagedBackup::capture(file, id, at).value());
  }
  // The newest was replaced by someone else, the next one moved away.
  fs::remove(folder_ / history[12].filename);
  // Same name, different file. A prune that went by name alone would take this for the backup it
  // once recorded.
  write_bytes(folder_ / history[12].filename, "another file");
  fs::rename(folder_ / history[11].filename, dir_ / "moved");
  auto pruned = vb::prune_backups(folder_, history, BackupControl{});
  ASSERT_TRUE(pruned.has_value());
  // Changed entries are listed for the caller, but the file stays in the folder, as the existence
  // check below confirms: it may belong to someone else.
  EXPECT_EQ(pruned->changed, std::vector<std::string>{history[12].id});
  EXPECT_EQ(pruned->missing, std::vector<std::string>{history[11].id});
  EXPECT_EQ(pruned->removed, std::vector<std::string>{history[0].id});
  EXPECT_FALSE(fs::exists(folder_ / history[0].filename));
  EXPECT_TRUE(fs::exists(folder_ / history[12].filename));
  EXPECT_EQ(published().size(), 11u);  // ten kept and the changed one
  auto duplicate = history;
  // Two entries with one id make it unclear which row a result speaks of, so the whole history is
  // refused rather than pruned in part.
  duplicate[1].id = duplicate[2].id;
  EXPECT_EQ(vb::prune_backups(folder_, duplicate, BackupControl{}).error(), BackupError::VerificationFailed);
}

// The clinician removes the newest backup and backs up again within the minute: the new file takes
// the freed name, and neither that backup nor any later one may end with pruning refused.
TEST_F(BackupTest, ANameFreedByTheClinicianAndPublishedAgainReplacesItsHistoryEntry) {
  // The history comes in an order of its own, so the names are sorted before they are compared
  // with the folder's.
  const auto names_in_history = [&] {
    std::vector<std::string> out;
    // Held in a variable so that the vector outlives the loop; looping straight over value() of a
    // temporary would depend on the C++23 lifetime rule.
    const auto history = vb::managed_backups(*vault_, folder_).value();
    for (const auto& entry : history) out.push_back(entry.filename);
    std::ranges::sort(out);
    return out;
  };
  const auto folder_names = [&] {
    std::vector<std::string> out;
    for (const auto& file : published()) out.push_back(file.filename().string());
    return out;
  };
  ASSERT_TRUE(back_up().has_value());
  // A minute may turn between the two backups; then the name is not taken again and we try anew.
  bool taken_again = false;
  // Within one minute the second backup is named with (2); deleting it frees that name and the
  // next run takes it again. If the minute turns, the next run gets a fresh name, the freed one
  // stays empty, and another attempt is made.
  for (int attempt = 0; attempt < 3 && !taken_again; ++attempt) {
    ASSERT_TRUE(back_up().has_value());
    const fs::path newest = folder_ / vb::managed_backups(*vault_, folder_).value().at(0).filename;
    fs::remove(newest);
    auto again = back_up();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    taken_again = fs::exists(newest);
  }
  ASSERT_TRUE(taken_again) << "no backup took a freed name again";
  // Compared as full lists, so a stale entry left beside the new one would show up as the same
  // name twice.
  EXPECT_EQ(names_in_history(), folder_names());
  // An ordinary run after the reuse, since its pruning reads the whole history again and would
  // trip over an entry left behind.
  auto later = back_up();
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(names_in_history(), folder_names());
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), static_cast<std::int64_t>(published().size()));
}

// A history that already holds one name twice (written before names were replaced) does not stop
// the pruning: the entry the file no longer matches is forgotten, and the file is kept.
TEST_F(BackupTest, AHistoryHoldingANameTwiceIsReconciledByTheNextBackup) {
  ASSERT_TRUE(back_up().has_value());
  const std::string name = published().at(0).filename().string();
  // Copies the only row under a new id, one millisecond older and with the inode raised by one.
  // Both rows then name the same file, but only the original still describes the file on disk. The
  // id is changed in the column and in the JSON so that the two agree.
  ASSERT_TRUE(exec("INSERT INTO backup_history(id,destination,created_at,managed_file) SELECT "
                   "'bbbbbbbb-0000-4000-8000-000000000001',destination,created_at-1,json_set(json_set(managed_file,"
                   "'$.id','bbbbbbbb-0000-4000-8000-000000000001'),'$.file.inode',json_extract(managed_file,"
                   "'$.file.inode')+1) FROM backup_history")
                  .has_value());
  // Reading the history accepts the double name; settling it is left to the pruning of the next
  // backup.
  ASSERT_EQ(vb::managed_backups(*vault_, folder_).value().size(), 2u);
  auto next = back_up();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(fs::exists(folder_ / name));
  EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE id='bbbbbbbb-0000-4000-8000-000000000001'"), 0);
  // The original row and the new backup's: only the twin was dropped, and the file both rows named
  // is still there.
  EXPECT_EQ(count("SELECT count(*) FROM backup_history"), 2);
  EXPECT_EQ(published().size(), 2u);
}

// The stored receipt is parsed strictly: one unknown key makes the read of the history fail as a
// whole, instead of skipping that row or ignoring the key.
TEST_F(BackupTest, AHistoryReceiptWithAnExtraKeyIsRefused) {
  ASSERT_TRUE(back_up().has_value());
  ASSERT_TRUE(exec("UPDATE backup_history SET managed_file=json_set(managed_file,'$.extra',1)").has_value());
  auto refused = vb::managed_backups(*vault_, folder_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The backup history could not be read.");
}

// Seeds two speaker decisions for one session: S1 made automatically from a voice profile, S2
// confirmed by hand. In the copy S1 must lose its identification and its session must be queued,
// while S2 stays as it is.
TEST_F(BackupTest, ABackupCarriesNoVoiceBiometricsAndQueuesTheSessionsThatLostAnIdentification) {
  const std::string session = "bbbbbbbb-0000-4000-8000-000000000001";
  const std::string profile = "cccccccc-0000-4000-8000-000000000001";
  add_session(session, "Needs review");
  // The queue is emptied first, so the single entry later counted in the backup can only come from
  // the backup run. The profile goes in before the sample and the decision that name it, and both
  // decisions take the session's own transcription generation.
  auto seeded = exec(
      "DELETE FROM knowledge_dirty_sessions;"
      "INSERT INTO voice_profiles(id,subject,fingerprint,status,revision,created_at,updated_at) VALUES ('" +
      profile + "','therapist','" + std::string(64, 'a') +
      "','active',1,1,1);"
      "INSERT INTO voice_samples(id,profile_id,vector,origin,clip,start_sample,end_sample,voiced_samples,rms_dbfs,"
      "clipped_samples,speakers,created_at) VALUES ('dddddddd-0000-4000-8000-000000000001','" +
      profile +
      "',zeroblob(768),'enrollment',0,0,32000,32000,-20,0,1,1);"
      "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,score,margin,"
      "profile_id,profile_revision,policy_version,updated_at) SELECT id,transcription_generation,'S1','therapist',"
      "NULL,'automatic',0.9,0.5,'" +
      profile + "',1,1,1 FROM sessions WHERE id='" + session +
      "';"
      "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,updated_at) "
      "SELECT id,transcription_generation,'S2','client','" +
      kTestClient + "','confirmed',1 FROM sessions WHERE id='" + session + "';");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  auto done = back_up();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const fs::path file = published().at(0);
  auto manifest = verify(file).value();
  // Asked with at(), which throws on an absent key: the tables must still be listed in the
  // manifest, with zero rows.
  EXPECT_EQ(manifest.row_counts.at("voice_profiles"), 0u);
  EXPECT_EQ(manifest.row_counts.at("voice_samples"), 0u);
  EXPECT_EQ(manifest.row_counts.at("knowledge_dirty_sessions"), 1u);

  // The backup key is copied into a plain array because the connection takes a vault key. The
  // published file is then opened as an ordinary keyed database, read-only, to look at the rows
  // themselves and not just the manifest's counts.
  std::array<std::uint8_t, 32> raw{};
  std::ranges::copy(backup_key().bytes(), raw.begin());
  auto copy = vault::open_keyed_connection(file.string(), vault::VaultKey(raw), SQLITE_OPEN_READONLY).value();
  // The ordering makes S1 the first row and S2 the second. Columns count from zero, so 1 is the
  // person, 2 the method, and 3 is 1 only when both score and profile are null.
  auto decisions = copy->prepare(
      "SELECT track,person,method,score IS NULL AND profile_id IS NULL FROM session_speaker_decisions ORDER BY track");
  ASSERT_TRUE(decisions && decisions->step() == SQLITE_ROW);
  // The decision is reset to unknown, not deleted, so the track keeps its row in the copy.
  EXPECT_EQ(decisions->text(1) + "/" + decisions->text(2), "unknown/unknown");
  EXPECT_EQ(decisions->integer(3), 1);
  ASSERT_EQ(decisions->step(), SQLITE_ROW);
  EXPECT_EQ(decisions->text(1) + "/" + decisions->text(2), "client/confirmed");  // the clinician's own decision stays
  // The vault itself keeps everything.
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 1);
  // The identification is taken out of the copy alone; the live row still says automatic.
  EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions WHERE method='automatic'"), 1);
}

// A child process runs the backup and ends itself at one step; the parent then opens the same
// workspace and folder.
TEST_F(BackupTest, AProcessKilledAtAnyStepLeavesTheWorkspaceWholeAndNoPartialBackup) {
  constexpr int kDied = 42;
  for (const char* step : {"export", "verify", "before-rename", "after-rename", "folder-sync", "record", "prune"}) {
    SCOPED_TRACE(step);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
    // Both counts are taken before the lock, while the vault can still be queried, and serve as
    // the baseline for this round.
    const auto history_before = count("SELECT count(*) FROM backup_history");
    const auto clients = count("SELECT count(*) FROM clients");
    // Locked before the fork so that the child does not inherit an open database: an SQLite
    // connection must not be carried across fork.
    ASSERT_TRUE(vault_->lock().has_value());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child builds its own vault and key service instead of using the parent's. Its exit
      // code tells the parent what happened: 1 for failed set-up, 42 for death at the wanted step,
      // 2 for a run that ended without reaching it.
      vault_ = make_vault();
      if (!open() || !vault_->key_provider()->store_new_key(fixed_key(1))) _exit(1);
      keys_ = std::make_shared<RecoveryKeyService>(vault_, keyring_);
      (void)back_up([&](std::string_view at, const BackupControl&) {
        // _exit runs no destructors or exit handlers, so the backup code gets no chance to tidy
        // up, much as if the process had been killed.
        if (at == step) _exit(kDied);
      });
      // Without this the child would leave the block and run the rest of the test alongside its
      // parent.
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked first, because WEXITSTATUS means something only for a child that exited by itself
    // and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kDied);

    ASSERT_TRUE(open().has_value());
    // The log is checked against its anchors, so an event that was only half recorded when the
    // child died would show here.
    auto log =
        vault::audit::activity_log::verify_activity_log(*vault_, *anchors_, static_cast<std::uint64_t>(now_ms()));
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(log->verified.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM clients"), clients);
    EXPECT_TRUE(context().store->load().value().has_value());  // the recovery key is still saved
    // Only a complete, verifiable backup ever carries a published name.
    const auto history = count("SELECT count(*) FROM backup_history");
    for (const auto& file : published()) {
      const std::string name = file.filename().string();
      if (!vb::is_managed_backup_name(name)) continue;
      EXPECT_TRUE(verify(file).has_value()) << name;
    }
    // The record hook runs before the row is committed, so dying there leaves no row. Of the
    // listed steps only prune comes after the commit.
    const bool recorded = std::string_view(step) == "prune";
    EXPECT_EQ(history, history_before + (recorded ? 1 : 0));

    // The next backup removes what the stopped one left and says so, once.
    const auto unfinished = [&] {
      std::vector<std::string> names;
      for (const auto& file : published()) {
        const std::string name = file.filename().string();
        if (name.starts_with(".talvorin-backup-")) names.push_back(name);
      }
      return names;
    };
    const bool left = !unfinished().empty();
    const bool stopped_before_publication = std::string_view(step) == "export" || std::string_view(step) == "verify" ||
                                            std::string_view(step) == "before-rename";
    EXPECT_EQ(left, stopped_before_publication);
    auto next = back_up();
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->earlier_unfinished, left);
    // The streamed front() is evaluated only when the expectation fails, that is when the list is
    // not empty.
    EXPECT_TRUE(unfinished().empty()) << unfinished().front();
    auto after = back_up();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_FALSE(after->earlier_unfinished);
    // The next round deletes the folder's files, so rows that name them must not stay behind.
    ASSERT_TRUE(exec("DELETE FROM backup_history").has_value());
  }
}

// Only what this code leaves before publication goes, and only regular files of this user.
TEST_F(BackupTest, CleaningTheFolderRemovesOnlyUnfinishedBackupFiles) {
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> files{
      {".talvorin-backup-Ab12Cd.staging", true},
      {".talvorin-backup-Ab12Cd.staging-journal", true},
      {".talvorin-backup-Ab12Cd.staging-wal", true},
      {".talvorin-backup-probe-Xy34Zw", true},
      {".talvorin-backup-probe-Xy34Zw.published", true},
      {".talvorin-backup-Ab12Cd.staging.txt", false},
      {"talvorin-backup-Ab12Cd.staging", false},
      {"notes.staging", false},
      {"Talvorin backup 2026-12-19.talvorin-backup", false},
  };
  for (const auto& file : files) write_bytes(folder_ / file.name, "x");
  fs::create_directory(folder_ / ".talvorin-backup-folder.staging");
  // The link points at a regular file, so a check that followed links would take it for one; the
  // link itself has to be examined.
  fs::create_symlink(folder_ / "notes.staging", folder_ / ".talvorin-backup-link.staging");
  EXPECT_EQ(remove_unfinished_backup_files(folder_), 5u);
  for (const auto& file : files) EXPECT_EQ(fs::exists(folder_ / file.name), !file.removed) << file.name;
  EXPECT_TRUE(fs::is_directory(folder_ / ".talvorin-backup-folder.staging"));
  EXPECT_TRUE(fs::is_symlink(folder_ / ".talvorin-backup-link.staging"));
  // A second call finds nothing to do although the directory and the link are still there: the
  // result counts files removed, not names that matched.
  EXPECT_EQ(remove_unfinished_backup_files(folder_), 0u);
}

}  // namespace
}  // namespace talvorin::services::backup::testing
