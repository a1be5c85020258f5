#include "domain/backup/backup.hpp"

#include "domain/backup/backup_inputs.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain::backup {
namespace {

TEST(BackupSettings, OverdueBoundary) {
  constexpr std::int64_t created = 1'000'000;
  struct Case {
    const char* name;
    std::int64_t now;
    std::optional<std::int64_t> last;
    bool want;
  };
  const Case cases[] = {
      {"never backed up, just created", created + 1, std::nullopt, false},
      {"never backed up, 7 days after creation", created + kBackupOverdueAfterMs, std::nullopt, true},
      {"one millisecond short", 5'000 + 604'799'999, 5'000, false},
      {"exactly seven days", 5'000 + 604'800'000, 5'000, true},
      {"clock before the last success", 0, 5'000, false},
      {"saturating difference", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_overdue(c.now, c.last, created), c.want);
  }
}

TEST(BackupSettings, JsonAndDestinationName) {
  const BackupSettings settings{destination_name(std::nullopt), false, std::nullopt, true, false};
  EXPECT_EQ(
      settings.to_json().dump(),
      R"({"destinationName":null,"automatic":false,"lastSuccessAtMs":null,"recoveryKeyConfigured":true,"overdue":false})");
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/media/usb/Backups", "Backups"}, {"/media/usb/Backups/", "Backups"}, {"/", std::nullopt},
      {"/media/..", std::nullopt},       {"/media/x\xff", "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(destination_name(std::filesystem::path(c.path)), c.want);
  }
}

TEST(BackupRecords, ReplyShapes) {
  RecoveryKeyReveal reveal{"id-1", SecretString::copy_of("KEY"), RecoveryKeyReveal::groups_of({0, 12})};
  EXPECT_EQ(reveal.to_json().dump(), R"({"id":"id-1","key":"KEY","confirmationGroups":[1,13]})");
  reveal.confirmation_groups.reset();
  EXPECT_EQ(reveal.to_json().dump(), R"({"id":"id-1","key":"KEY","confirmationGroups":null})");
  EXPECT_EQ((RestorePreview{"r", 5, 1, 2, 3}.to_json().dump()),
            R"({"id":"r","createdAtMs":5,"clients":1,"sessions":2,"notes":3})");
}

TEST(BackupInputs, Reading) {
  struct Case {
    const char* name;
    bool (*read)();
    bool accepted;
  };
  const Case cases[] = {
      {"begin without secret",
       [] {
         return BeginRecoveryKeyInput::from_json({{"action", "create"}}).has_value();
       },
       true},
      {"begin with null secret",
       [] {
         return !BeginRecoveryKeyInput::from_json({{"action", "rotate"}, {"secret", nullptr}})->secret;
       },
       true},
      {"begin with object action",
       [] {
         return BeginRecoveryKeyInput::from_json({{"action", {{"reveal", nullptr}}}})->action ==
                RecoveryKeyAction::Reveal;
       },
       true},
      {"begin with unknown action",
       [] {
         return BeginRecoveryKeyInput::from_json({{"action", "Create"}}).has_value();
       },
       false},
      {"begin with extra key",
       [] {
         return BeginRecoveryKeyInput::from_json({{"action", "create"}, {"x", 1}}).has_value();
       },
       false},
      {"confirm with two answers",
       [] {
         return ConfirmRecoveryKeyInput::from_json({{"id", "a"}, {"answers", {"AB12", "CD34"}}})
             ->second_answer.equals("CD34");
       },
       true},
      {"confirm with one answer",
       [] {
         return ConfirmRecoveryKeyInput::from_json({{"id", "a"}, {"answers", {"AB12"}}}).has_value();
       },
       false},
      {"confirm with three answers",
       [] {
         return ConfirmRecoveryKeyInput::from_json({{"id", "a"}, {"answers", {"A", "B", "C"}}}).has_value();
       },
       false},
      {"confirm with a single string",
       [] {
         return ConfirmRecoveryKeyInput::from_json({{"id", "a"}, {"answers", "AB12"}}).has_value();
       },
       false},
      {"verify as an array",
       [] {
         return VerifyBackupInput::from_json(nlohmann::json::array({"id", "KEY"}))->key.equals("KEY");
       },
       true},
      {"export without confirmation key",
       [] {
         return ExportClientRecordsInput::from_json({{"clientId", "c"}}).has_value();
       },
       false},
      {"automatic as a string",
       [] {
         return SaveBackupAutomaticInput::from_json({{"automatic", "true"}}).has_value();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.accepted);
  }
}

TEST(BackupStages, ValuesAndControl) {
  EXPECT_EQ(stage_from_value(4), BackupStage::Pruning);
  EXPECT_EQ(stage_from_value(6), BackupStage::Queued);
  EXPECT_EQ(stage_from_value(255), BackupStage::Queued);
  BackupControl control;
  BackupControl shared = control;
  EXPECT_EQ(control.stage(), BackupStage::Queued);
  shared.set_stage(BackupStage::Verifying);
  EXPECT_EQ(control.stage(), BackupStage::Verifying);
  EXPECT_EQ(control.failure(BackupError::SourceChanged), BackupError::SourceChanged);
  shared.cancel();
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_EQ(control.failure(BackupError::SourceChanged), BackupError::Cancelled);
}

TEST(BackupErrors, Sentences) {
  const std::pair<BackupError, std::string_view> cases[] = {
      {BackupError::Cancelled, "The backup operation was cancelled."},
      {BackupError::SourceUnavailable, "Talvorin could not read the encrypted workspace. Unlock it and try again."},
      {BackupError::DestinationUnavailable, "Choose an available backup folder with enough free space and try again."},
      {BackupError::DestinationUnsupported,
       "This folder cannot safely save completed backups. Choose another backup folder or drive."},
      {BackupError::VerificationFailed,
       "The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another "
       "backup file; to back up, try again or choose another backup folder."},
      {BackupError::DifferentAccount,
       "This backup belongs to a different Talvorin account. Sign in with the account that made it, or choose a backup "
       "of this account."},
      {BackupError::DifferentSchema,
       "This backup uses a different workspace schema. Use the matching Talvorin version."},
      {BackupError::AlreadyExists,
       "That backup filename already exists. Choose another destination or try again later."},
      {BackupError::SourceChanged, "The selected backup changed. Choose it again."},
      {BackupError::PublishedButNotSynced,
       "The backup was published, but its destination could not be fully synced. Check the drive and back up again."},
      {BackupError::DiskFull, "The disk is full. Free some space, then try again."},
  };
  for (const auto& [error, sentence] : cases) {
    SCOPED_TRACE(debug_name(error));
    EXPECT_EQ(message(error), sentence);
  }
}

}  // namespace
}  // namespace talvorin::domain::backup
