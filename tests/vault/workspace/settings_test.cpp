// The settings row: reads, saves with the shared revision, the profile-name sync, the
// active-session probe and media maintenance.
#include "domain/workspace/workspace.hpp"
#include "domain/workspace/workspace_inputs.hpp"
#include "tests/vault/vault_fixture.hpp"
#include "vault/storage_upkeep.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::testing {
namespace {

namespace ws = domain::workspace;

// Builds a save request whose role, session type, speaker setting and format all differ from the
// fresh row checked below, so a value that was never written shows up when it is read back. The
// request carries no profile name. Pass the revision the caller believes is current; the tests
// pass old ones on purpose to provoke a conflict.
ws::SaveWorkspaceSettings save_input(std::int64_t expected, std::string role = "Counsellor",
                                     std::string format = "soap") {
  ws::SaveWorkspaceSettings input;
  input.role = std::move(role);
  input.session_defaults.type = domain::session::SessionType::CheckIn;
  input.session_defaults.speakers = ws::ExpectedSpeakers::Auto;
  input.note_defaults.format_id = std::move(format);
  input.expected_revision = expected;
  return input;
}

// Throws away the value and keeps the error, so calls returning different Result types fit the one
// std::function<Status()> signature used by the case table.
template <class T>
Status drop(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

class SettingsTest : public VaultTest {
 protected:
  // The base fixture is set up first and the vault opened after it, so each test body starts with
  // vault_ ready for use.
  void SetUp() override {
    VaultTest::SetUp();
    open();
  }
  // Runs raw SQL, which goes around the workspace functions and their checks. That lets a test
  // plant stored values a normal save might refuse, and it leaves the revision alone unless the
  // SQL itself changes it. One string may hold several statements.
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
};

TEST_F(SettingsTest, FreshWorkspaceHasTheDefaults) {
  auto settings = workspace::read_settings(*vault_);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->profile.name, "Clinician");
  EXPECT_EQ(settings->profile.role, "Therapist");
  EXPECT_EQ(settings->session_defaults.type, domain::session::SessionType::FollowUp);
  EXPECT_EQ(settings->session_defaults.speakers, ws::ExpectedSpeakers::Two);
  EXPECT_EQ(settings->note_defaults.format_id, "summary");
  EXPECT_EQ(settings->revision, 1);
  // The time itself varies from run to run, so only the explicit UTC offset at the end is checked.
  EXPECT_TRUE(settings->updated_at.ends_with("+00:00"));
  auto notes = workspace::notes_settings(*vault_).value();
  EXPECT_TRUE(notes.voice_dictation);
  EXPECT_EQ(notes.revision, 1);
}

// Both kinds of save check and advance the same counter. It goes 1 to 2 with the settings save, a
// notes save against 1 is refused, a notes save against 2 makes it 3, and a settings save against
// 2 is then stale in its turn.
TEST_F(SettingsTest, SavesShareOneRevision) {
  auto saved = workspace::save_settings(*vault_, save_input(1));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->revision, 2);
  // The name was not part of the request, so it must survive the save.
  EXPECT_EQ(saved->profile.name, "Clinician");
  EXPECT_EQ(saved->profile.role, "Counsellor");
  auto read = workspace::read_settings(*vault_).value();
  EXPECT_EQ(read.revision, 2);
  EXPECT_EQ(read.session_defaults.type, domain::session::SessionType::CheckIn);
  EXPECT_EQ(read.note_defaults.format_id, "soap");
  EXPECT_EQ(read.updated_at, saved->updated_at);

  // The notes switch saved against the revision read before the first save is stale.
  EXPECT_EQ(workspace::save_notes_settings(*vault_, 1, false).error(),
            WorkspaceError::conflict("Settings changed in another operation. Reload settings and try again."));
  // Revision 2 is still accepted here, which shows that the refused notes save did not advance the
  // counter.
  auto notes = workspace::save_notes_settings(*vault_, 2, false);
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->revision, 3);
  EXPECT_FALSE(workspace::notes_settings(*vault_).value().voice_dictation);
  EXPECT_EQ(workspace::save_settings(*vault_, save_input(2)).error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(workspace::read_settings(*vault_).value().profile.role, "Counsellor");
}

TEST_F(SettingsTest, RefusalsLeaveTheRowAlone) {
  struct Case {
    const char* name;
    std::function<Status()> attempt;
    WorkspaceError error;
  };
  // Zero and negative revisions are validation errors, while INT64_MAX is a conflict with the same
  // wording, so the error code matters as well as the text. INT64_MAX has no successor in 64 bits
  // and could not be advanced.
  const Case cases[] = {
      {"notes revision 0", [&] { return drop(workspace::save_notes_settings(*vault_, 0, true)); },
       WorkspaceError::validation("Reload notes settings before saving.")},
      {"notes revision negative", [&] { return drop(workspace::save_notes_settings(*vault_, -4, true)); },
       WorkspaceError::validation("Reload notes settings before saving.")},
      {"notes revision at maximum", [&] { return drop(workspace::save_notes_settings(*vault_, INT64_MAX, true)); },
       WorkspaceError::conflict("Reload notes settings before saving.")},
      {"missing stored format",
       [&] {
         // The expected revision 1 is current, so the refusal can only come from the format id,
         // which has no stored row yet.
         return drop(workspace::save_settings(*vault_, save_input(1, "R", "0f8fad5b-d9cb-469f-a165-70867728950e")));
       },
       WorkspaceError::not_found("This note format is no longer available. Choose another.")},
      {"stale revision", [&] { return drop(workspace::save_settings(*vault_, save_input(7))); },
       WorkspaceError::conflict("Settings changed in another operation. Reload settings and try again.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.attempt();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // An unchanged revision also keeps the next case valid, since all of them run against the same
    // row.
    EXPECT_EQ(workspace::read_settings(*vault_).value().revision, 1);
  }
  // A stored format of this clinician is accepted.
  ASSERT_TRUE(exec("INSERT INTO note_formats VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e',1,'Mine','"
                   "[{\"clientShareable\":false,\"followUp\":false,\"key\":\"s1\",\"title\":\"Notes\",\"kind\":"
                   "\"prose\",\"guidance\":\"\"}]','\"brief\"','\"client\"',1,'t','t')")
                  .has_value());
  // This is the id refused in the table above, now in upper case while the row holds it in lower
  // case, so matching must not depend on letter case. Revision 1 still works because no refusal
  // advanced it.
  EXPECT_TRUE(
      workspace::save_settings(*vault_, save_input(1, "R", "0F8FAD5B-D9CB-469F-A165-70867728950E")).has_value());
}

TEST_F(SettingsTest, StoredWordsAreReadStrictly) {
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  // The order matters, because the cases build on one row: each update first repairs the column
  // broken by the one before, then breaks the next. Without the reset to 'en', the second case
  // could still report the language. 'follow-up' and ' 2' differ from accepted words only by case
  // or a leading space.
  const Case cases[] = {
      {"language", "UPDATE workspace_settings SET default_language='fr'", "The saved speech language is unsupported."},
      {"session type", "UPDATE workspace_settings SET default_language='en', default_session_type='follow-up'",
       "Stored session type is invalid."},
      {"speakers", "UPDATE workspace_settings SET default_session_type='Follow-up', default_speakers=' 2'",
       "Stored speaker count preference is invalid."},
      {"row deleted", "UPDATE workspace_settings SET default_speakers='2', deleted_at='t'",
       "Talvorin couldn't read or save your data. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec(c.sql).has_value());
    auto read = workspace::read_settings(*vault_);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), WorkspaceError::vault(c.message));
  }
}

TEST_F(SettingsTest, ProfileNameFollowsTheAccount) {
  // The outer result reports success, and the empty optional inside it means nothing was changed.
  EXPECT_FALSE(workspace::sync_profile_name(*vault_, "   ").value().has_value());
  EXPECT_FALSE(workspace::sync_profile_name(*vault_, "Clinician").value().has_value());
  EXPECT_EQ(workspace::read_settings(*vault_).value().revision, 1);
  // Runs of whitespace collapse to one space: the double space and the newline each become a
  // single space in the stored name.
  auto synced = workspace::sync_profile_name(*vault_, "Dr  Ada\nLovelace");
  ASSERT_TRUE(synced.has_value() && synced->has_value());
  EXPECT_EQ((*synced)->profile.name, "Dr Ada Lovelace");
  EXPECT_EQ((*synced)->revision, 2);
  // The name sync advances the shared revision too, so a form loaded at revision 1 must be
  // reloaded.
  EXPECT_EQ(workspace::save_settings(*vault_, save_input(1)).error().code(), WorkspaceErrorCode::Conflict);
  // A blank name takes no lock at all: it answers even while a writer holds the vault.
  auto writing = VaultLocks::write(*vault_).lock();
  // The write guard is held until the test ends, so add further vault calls above it.
  EXPECT_FALSE(workspace::sync_profile_name(*vault_, "\t").value().has_value());
}

TEST_F(SettingsTest, ActiveSessionsIgnoreArchivedAndDeleted) {
  EXPECT_FALSE(sessions::has_active_sessions(*vault_).value());
  ASSERT_TRUE(
      exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
           "VALUES ('c1','A','CL-001','','','','','','','t','t')")
          .has_value());
  // Ends at VALUES so each call can append its rows; the last two values of a row are archived_at
  // and deleted_at.
  const std::string insert =
      "INSERT INTO sessions(id,client_id,capture_mode,session_type,session_date,duration_seconds,status,source_name,"
      "created_at,updated_at,archived_at,deleted_at) VALUES ";
  // s1 is archived but not deleted, s2 deleted but not archived, so each mark is shown to exclude
  // a session by itself.
  ASSERT_TRUE(exec(insert + "('s1','c1','notes','Follow-up','d',0,'Ready','','t','t','t',NULL),"
                            "('s2','c1','notes','Follow-up','d',0,'Ready','','t','t',NULL,'t')")
                  .has_value());
  EXPECT_FALSE(sessions::has_active_sessions(*vault_).value());
  ASSERT_TRUE(exec(insert + "('s3','c1','notes','Follow-up','d',0,'Ready','','t','t',NULL,NULL)").has_value());
  EXPECT_TRUE(sessions::has_active_sessions(*vault_).value());
}

TEST_F(SettingsTest, MediaMaintenanceReleasesPagesAndDefersWhenTheLogIsBusy) {
  // The recursive query yields i from 0 to 63, so 64 chunks of 65536 bytes, 4 MiB in all, enough
  // to make the change in file size plain.
  ASSERT_TRUE(exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                   "channels,codec,created_at,updated_at) VALUES ('m1','a',0,65536,'',0,48000,1,'aac','t','t');"
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 63) "
                   "INSERT INTO media_chunks SELECT 'm1', i, randomblob(65536) FROM n;")
                  .has_value());
  ASSERT_TRUE(exec("DELETE FROM media_objects").has_value());
  // Measured after the delete, because SQLite keeps freed pages in the file; any shrinking from
  // here on is the work of the maintenance call.
  const auto size_before = fs::file_size(vault_->database_path());
  ::testing::internal::CaptureStderr();
  // The call hands back no status, so stderr is where a deferral shows; empty output means it ran
  // through.
  vault::maintain_media_storage(*vault_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The log must be cut to zero bytes, yet still exist: this form of file_size throws if the file
  // is missing.
  EXPECT_EQ(fs::file_size(vault_->database_path().string() + "-wal"), 0u);
  EXPECT_LT(fs::file_size(vault_->database_path()), size_before);

  // A reader in another connection pins the log: the checkpoint is busy and only reported.
  ASSERT_TRUE(exec("UPDATE workspace_settings SET voice_setup_skipped = 1").has_value());
  auto reader = open_keyed_connection(vault_->database_path().string(), fixed_key(1), kOpenExisting).value();
  // BEGIN alone takes no snapshot in SQLite; the SELECT does, and the open transaction then holds
  // it.
  ASSERT_EQ(reader->exec("BEGIN; SELECT count(*) FROM meta;"), SQLITE_OK);
  // This write lands in the log after the reader's snapshot, so a checkpoint cannot finish while
  // that reader stays open.
  ASSERT_TRUE(exec("UPDATE workspace_settings SET voice_setup_skipped = 0").has_value());
  ::testing::internal::CaptureStderr();
  vault::maintain_media_storage(*vault_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "talvorin: warning: talvorin-vault: media maintenance deferred\n");
  // Ends the reader's snapshot, so the deferral below comes from the locked vault and not from a
  // busy log.
  reader->exec("COMMIT");
  // Locked vault: deferred as well, never returned.
  ASSERT_TRUE(vault_->lock().has_value());
  ::testing::internal::CaptureStderr();
  vault::maintain_media_storage(*vault_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "talvorin: warning: talvorin-vault: media maintenance deferred\n");
}

}  // namespace
}  // namespace talvorin::vault::testing
