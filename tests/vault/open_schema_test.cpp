// Opening the encrypted database on real files and creating schema 28 in it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "vault_fixture.hpp"
#include "vault/opening/schema_creation.hpp"

namespace talvorin::vault::testing {
namespace {

// Returns just the permission bits, with the file type and set-id bits masked off, so the result
// compares directly with 0600 or 0700. A path that can't be examined gives 0, which matches
// neither, so a missing file shows up as a failed comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Binary mode keeps the bytes exactly as stored, which the before-and-after comparisons rely on. A
// file that can't be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is flushed and closed when the function returns, so the
// next open of the path sees the new bytes.
void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string scalar(Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || stmt->step() != SQLITE_ROW) return "<none>";
  return stmt->text(0);
}

// Every table of the schema, with the indexes and triggers whose presence matters.
constexpr std::string_view kSchemaObjects[] = {"meta",
                                               "workspace_settings",
                                               "clinician_vocabulary",
                                               "clients",
                                               "idx_clients_reference_ci",
                                               "idx_clients_created_at",
                                               "media_objects",
                                               "media_chunks",
                                               "sessions",
                                               "idx_one_recording",
                                               "idx_sessions_client_date",
                                               "idx_sessions_date",
                                               "idx_sessions_client_state",
                                               "transcripts",
                                               "transcript_words",
                                               "transcript_turns",
                                               "transcript_channels",
                                               "session_speakers",
                                               "transcript_lines",
                                               "transcript_corrections",
                                               "note_formats",
                                               "session_summaries",
                                               "note_versions",
                                               "note_versions_immutable",
                                               "mood_analyses",
                                               "mood_moments",
                                               "assistant_chats",
                                               "assistant_messages",
                                               "assistant_drafts",
                                               "assistant_chats_prepare_client_idx",
                                               "assistant_messages_chat_idx",
                                               "assistant_drafts_session_idx",
                                               "knowledge_chunks",
                                               "knowledge_chunks_pending",
                                               "knowledge_chunks_filters",
                                               "knowledge_chunks_date",
                                               "knowledge_chunks_homework",
                                               "knowledge_fts",
                                               "knowledge_fts_insert",
                                               "knowledge_fts_delete",
                                               "knowledge_fts_update",
                                               "knowledge_dirty_sessions",
                                               "knowledge_dirty_session_summaries_INSERT",
                                               "knowledge_dirty_session_summaries_UPDATE",
                                               "knowledge_dirty_session_summaries_delete",
                                               "knowledge_dirty_note_versions_INSERT",
                                               "knowledge_dirty_note_versions_UPDATE",
                                               "knowledge_dirty_note_versions_delete",
                                               "knowledge_dirty_sessions_insert",
                                               "knowledge_dirty_sessions_update",
                                               "knowledge_dirty_clients_update",
                                               "audit_events",
                                               "consent_records",
                                               "consent_session_current",
                                               "consent_client_voice",
                                               "voice_profiles",
                                               "voice_samples",
                                               "session_speaker_decisions",
                                               "voice_subject",
                                               "voice_samples_profile",
                                               "voice_samples_capacity",
                                               "learning_settings",
                                               "learning_reviews",
                                               "learning_reviews_immutable",
                                               "learning_observations",
                                               "learning_preferences",
                                               "learning_term_observations",
                                               "learning_coverage_reviews",
                                               "learning_scope",
                                               "learning_term_pair",
                                               "backup_settings",
                                               "backup_history",
                                               "backup_history_destination"};

class OpenTest : public VaultTest {};

// Checks the state right after the first open: permissions first, then the default rows, the
// connection settings and the presence of every listed schema object.
TEST_F(OpenTest, FreshVaultIsPrivateAndHoldsTheWholeSchemaWithItsOwner) {
  open();
  const fs::path folder = vault_->directory();
  EXPECT_EQ(mode_of(folder), 0700u);
  // The empty suffix is the database itself; the other two are the write-ahead log and its
  // shared-memory index, which exist while the vault is open. They are checked before anything
  // closes it. Because mode_of gives 0 for a missing file, this also proves that all three exist.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(vault_->database_path().string() + suffix), 0600u);
  }
  // Inside these lambdas the checks are EXPECT, not ASSERT: a fatal assertion returns without a
  // value, which doesn't compile in a function that returns a Result.
  auto result = vault_->with_connection([](Connection& db) -> Result<bool> {
    EXPECT_EQ(scalar(db, "SELECT value FROM meta WHERE key='schema_version'"), "28");
    EXPECT_EQ(scalar(db, "SELECT value FROM meta WHERE key='owner_issuer'"), "https://id.example.org");
    EXPECT_EQ(scalar(db, "SELECT value FROM meta WHERE key='owner_subject'"), "clinician-1");
    EXPECT_EQ(scalar(db, "SELECT length(value) FROM meta WHERE key='vault_id'"), "36");
    // In SQL, joining text with NULL gives NULL, so one comparison checks every default and also
    // that none of these columns is NULL. The separators keep neighbouring values apart.
    EXPECT_EQ(scalar(db,
                     "SELECT profile_name||'|'||profile_role||'|'||default_session_type||'|'||default_language||'|'||"
                     "default_speakers||'|'||default_note_format||'|'||assistant_scope||'|'||voice_dictation||'|'||"
                     "client_voice_recognition||'|'||voice_setup_skipped||'|'||revision FROM workspace_settings"),
              "Clinician|Therapist|Follow-up|en|2|summary|workspace_only|1|1|0|1");
    EXPECT_EQ(scalar(db,
                     "SELECT learn_from_edits||use_learned||revision||revocation_revision||collection_epoch "
                     "FROM learning_settings WHERE id=1"),
              "11111");
    // quote() turns NULL into the text NULL. Without it the two unset columns would make the whole
    // expression NULL and hide the value of automatic between them.
    EXPECT_EQ(scalar(db, "SELECT quote(destination)||automatic||quote(last_success_at) FROM backup_settings"),
              "NULL1NULL");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    // SQLite keeps this setting per connection, not in the file. The cascading deletes that other
    // tests here depend on work only while it is on.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    // 2 is SQLite's incremental mode. It has to be chosen before the first table is created; on a
    // database that already has tables, switching it on takes a VACUUM.
    EXPECT_EQ(scalar(db, "PRAGMA auto_vacuum"), "2");
    // Once on it stays on for the whole process and taxes every connection's allocations.
    EXPECT_EQ(scalar(db, "PRAGMA cipher_memory_security"), "0");
    // Each name must occur exactly once. The opposite direction, that no table is absent from the
    // list, is checked by EachSchemaChangeIsANewVersionAndEveryTableIsNamedHere.
    for (std::string_view name : kSchemaObjects) {
      SCOPED_TRACE(name);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name='" + std::string(name) + "'"), "1");
    }
    return true;
  });
  // Failed expectations in the lambda don't change its result. This line catches the other case,
  // where the connection could not be lent and the checks above did not run.
  ASSERT_TRUE(result.has_value()) << result.error();
}

// Damages copies of a real vault file in several ways and expects each open to fail with the same
// sentence and without writing a byte. It ends by opening the undamaged original through the
// read-only probe.
TEST_F(OpenTest, KeyAndFileFaultsGiveTheirSentenceAndLeaveTheFileAlone) {
  open();
  // The vault is closed before its file is read. While it is open, recent commits may sit in the
  // log file alone, and the probe at the end of the test reads the main file without a log.
  vault_->close_for_security_boundary();
  const fs::path path = vault_->database_path();
  const std::string original = read_all(path);

  // prepare damages the copy, and key_seed selects the key it is then opened with. Seed 1 is the
  // vault's own key, as the probe below shows by opening the original with it; seed 2 gives a
  // different one.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::uint8_t key_seed;
    const char* message;
  };
  // All cases expect the same sentence because the encryption layer can't tell a wrong key from
  // damaged content: in both, the first page fails to decrypt into a valid database.
  const Case cases[] = {
      {"wrong key", [](const fs::path&) {}, 2, "Vault database could not be decrypted with the stored key."},
      {"truncated file", [&](const fs::path& p) { write_all(p, original.substr(0, 1000)); }, 1,
       "Vault database could not be decrypted with the stored key."},
      {"foreign file", [](const fs::path& p) { write_all(p, std::string(8192, 'z')); }, 1,
       "Vault database could not be decrypted with the stored key."},
  };
  // Whatever the library or the vault prints on these failures, neither key is in it.
  ::testing::internal::CaptureStderr();
  // Every round starts from a fresh copy of the intact file, so damage from one case doesn't carry
  // over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_ / "copy.db";
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    c.prepare(copy);
    // Taken after prepare has run, so the comparison below covers just what the failed open did to
    // the file, not the damage made on purpose.
    const std::string before = read_all(copy);
    auto opened = open_keyed_connection(copy.string(), fixed_key(c.key_seed), kOpenExisting);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), WorkspaceErrorCode::VaultUnreadable);
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(read_all(copy), before);
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Both keys are searched for in the captured output: seed 2 was used by the wrong-key case and
  // seed 1 by the others. The search uses the form that to_storage() gives.
  for (const std::uint8_t seed : {1, 2}) {
    EXPECT_EQ(printed.find(fixed_key(seed).to_storage().view()), std::string::npos);
  }
  // A plain, unencrypted SQLite database is not readable with the key either.
  {
    // Made through the plain SQLite API without a key, so the file has an ordinary readable
    // header. It is closed before the vault code opens it, so the table and its row are already in
    // the file.
    const fs::path plain = dir_ / "plain.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto opened = open_keyed_connection(plain.string(), fixed_key(1), kOpenExisting);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "Vault database could not be decrypted with the stored key.");
  }
  // The cases worked on copies, so the vault's own file must still hold the bytes read at the
  // start.
  EXPECT_EQ(read_all(path), original);
  // The probe of a database without a log opens read-only and immutable.
  auto uri = probe_uri(path);
  ASSERT_TRUE(uri.has_value());
  EXPECT_TRUE(uri->starts_with("file:/") && uri->ends_with("?immutable=1"));
  // With immutable=1 SQLite takes no locks and ignores any log, so such a connection is right only
  // for a file that has no pending log and that nobody writes meanwhile. Here the vault was closed
  // earlier in the test.
  auto probe = open_keyed_connection(*uri, fixed_key(1), kOpenProbe);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  // The probe must be able to answer the schema and owner check by reading alone, and the next
  // line confirms that a write through it is refused.
  EXPECT_EQ(vault::is_initialized(**probe, test_owner()).value(), true);
  EXPECT_EQ((*probe)->exec("CREATE TABLE x(y)") == SQLITE_OK, false);
}

// Takes write permission from a folder and expects both the creation of a subfolder and the
// creation of a database in it to fail with their own errors.
TEST_F(OpenTest, ReadOnlyFolderRefusesToCreateAndPrivateFilesAreOptional) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path parent = dir_ / "ro";
  ASSERT_TRUE(ensure_private_dir(parent).has_value());
  // 0500 leaves reading and entering the folder allowed but forbids adding entries. The folder has
  // to be created first, while its own parent is still writable.
  ASSERT_EQ(::chmod(parent.c_str(), 0500), 0);
  auto made = ensure_private_dir(parent / "vault");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "Talvorin couldn't prepare its local storage.");
  auto opened = open_keyed_connection((parent / "talvorin.db").string(), fixed_key(1), kOpenCreate);
  ASSERT_FALSE(opened.has_value());
  // A database that can't be created is reported as VaultError. VaultUnreadable, seen in the key
  // tests, is for a file that exists but doesn't decrypt.
  EXPECT_EQ(opened.error().code(), WorkspaceErrorCode::VaultError);
  ::chmod(parent.c_str(), 0700);
  // Succeeds although neither the database nor its companion files exist: a file that is absent
  // counts as nothing to restrict, not as an error.
  EXPECT_TRUE(restrict_database_files(parent / "absent.db").has_value());
}

// Stores one client, makes the folder read-only, tries to write, then restores the permissions and
// expects the client to be still there.
TEST_F(OpenTest, ReadOnlyFolderWithAnExistingVaultKeepsItsData) {
  open();
  ASSERT_TRUE(
      vault_
          ->with_write_connection([](Connection& db) {
            return db.exec_or_error(
                "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
                "VALUES ('c1','Kept','CL-001','','','','','','',datetime(),datetime())");
          })
          .has_value());
  vault_->close_for_security_boundary();
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Changes the folder alone; the database file keeps its own permissions. What is blocked is
  // creating the log, shared-memory or journal file next to it, which SQLite needs for a write.
  ASSERT_EQ(::chmod(vault_->directory().c_str(), 0500), 0);
  auto opened = open_keyed_connection(vault_->database_path().string(), fixed_key(1), kOpenExisting);
  // Both outcomes are accepted: the open may already fail in the read-only folder, or it may
  // succeed and then refuse the write. The test requires that no write gets through and that the
  // row survives.
  if (opened) {
    // Reading works; a write cannot make its journal and fails without losing the row.
    EXPECT_NE((*opened)->exec("PRAGMA journal_mode = WAL; INSERT INTO meta VALUES ('x','y');"), SQLITE_OK);
  }
  // Lets go of the connection before the permissions are restored and the vault is opened again,
  // so the last read comes from a new connection and not from one that lived through the failed
  // write.
  opened = {};
  ::chmod(vault_->directory().c_str(), 0700);
  open();
  auto name = vault_->with_connection(
      [](Connection& db) -> Result<std::string> { return scalar(db, "SELECT name FROM clients"); });
  EXPECT_EQ(name.value(), "Kept");
}

// Each case spoils a database in one way, then expects is_initialized to refuse it with the given
// error and initialize to refuse it as well without changing it.
TEST_F(OpenTest, SchemaCheckRefusesForeignVersionsAndOwners) {
  struct Case {
    const char* name;
    const char* sql;  // run on a fresh schema (or an empty file when it begins with '!')
    WorkspaceErrorCode code;
    const char* message;
  };
  // "unversioned" is a database with tables but no meta table, while "missing" is a meta table
  // without the version row. The value 028 shows that the version is compared as text: as a number
  // it would equal 28 and be accepted. The two owner cases keep the version intact, so the refusal
  // comes from the owner check, and a missing owner is reported differently from another owner.
  const Case cases[] = {
      {"other program", "!CREATE TABLE other(x)", WorkspaceErrorCode::SchemaMismatch,
       "Workspace format unversioned is incompatible with this preview (format 28). Use a compatible preview or a "
       "separate development workspace."},
      {"version missing", "DELETE FROM meta WHERE key='schema_version'", WorkspaceErrorCode::SchemaMismatch,
       "Workspace format missing is incompatible with this preview (format 28). Use a compatible preview or a "
       "separate development workspace."},
      {"version 27", "UPDATE meta SET value='27' WHERE key='schema_version'", WorkspaceErrorCode::SchemaMismatch,
       "Workspace format 27 is incompatible with this preview (format 28). Use a compatible preview or a separate "
       "development workspace."},
      {"version 028", "UPDATE meta SET value='028' WHERE key='schema_version'", WorkspaceErrorCode::SchemaMismatch,
       "Workspace format 028 is incompatible with this preview (format 28). Use a compatible preview or a separate "
       "development workspace."},
      {"owner row deleted", "DELETE FROM meta WHERE key='owner_subject'", WorkspaceErrorCode::VaultUnreadable,
       "The workspace's account binding could not be read."},
      {"another account", "UPDATE meta SET value='someone-else' WHERE key='owner_subject'",
       WorkspaceErrorCode::AccountMismatch,
       "This computer's workspace belongs to a different Talvorin account. Sign in with that account to open it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = fresh_dir("schema") / "talvorin.db";
    ASSERT_TRUE(ensure_private_dir(path.parent_path()).has_value());
    // This test goes through the steps itself, open, session settings, then schema, because open()
    // on the fixture would not let it spoil the schema between creation and check.
    auto db = open_keyed_connection(path.string(), fixed_key(3), kOpenCreate).value();
    ASSERT_TRUE(apply_batch(*db, kSessionSettingsBatch).has_value());
    // The leading mark is skipped with c.sql + 1, and initialize is not run for that case, so the
    // file holds a table of another program and no meta table.
    if (c.sql[0] == '!') {
      ASSERT_EQ(db->exec(c.sql + 1), SQLITE_OK);
    } else {
      ASSERT_TRUE(vault::opening::initialize(*db, test_owner()).has_value());
      ASSERT_EQ(db->exec(c.sql), SQLITE_OK);
    }
    auto checked = vault::is_initialized(*db, test_owner());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), c.code);
    EXPECT_EQ(checked.error().message(), c.message);
    // Creating over it changes nothing.
    const std::string before =
        scalar(*db, "SELECT group_concat(key||'='||value) FROM (SELECT * FROM meta ORDER BY key)");
    // initialize must not treat a foreign or spoiled database as an empty one and create its
    // tables over it.
    EXPECT_FALSE(vault::opening::initialize(*db, test_owner()).has_value());
    EXPECT_EQ(scalar(*db, "SELECT group_concat(key||'='||value) FROM (SELECT * FROM meta ORDER BY key)"), before);
    // Closes the database before its folder is removed.
    db.reset();
    fs::remove_all(path.parent_path());
  }
}

// Fills the schema with one linked set of rows, tries statements that each break one rule, then
// deletes the session and checks what leaves with it.
TEST_F(OpenTest, SchemaConstraintsHold) {
  open();
  auto result = vault_->with_connection([](Connection& db) -> Result<bool> {
    // Running initialize again on a complete schema with the same owner succeeds and adds nothing:
    // the counts below are still six meta rows and one settings row.
    EXPECT_TRUE(vault::opening::initialize(db, test_owner()).has_value());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM meta"), "6");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspace_settings"), "1");
    // Rows are inserted parents first, since foreign keys are enforced as each statement ends:
    // client, media, session, transcript, word. The extra media row m2 belongs to no session; it
    // lets the second recording case point at existing media, so that its refusal doesn't come
    // from a missing parent.
    const std::string setup =
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('c1','A','CL-001','','','','','','','t','t');"
        "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
        "codec,created_at,updated_at) VALUES ('m1','a',0,65536,'',0,48000,1,'aac','t','t'),"
        "('m2','b',0,65536,'',0,48000,1,'aac','t','t');"
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
        "source_name,created_at,updated_at) VALUES ('s1','c1','m1','recorded','Follow-up','2026-01-01',0,'Recording',"
        "'a','t','t');"
        "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
        "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) "
        "VALUES ('t1','s1','full','1','a','1','d','1','cpu',1,'t','t');"
        "INSERT INTO transcript_words(transcript_id,word_index,word,start_sec,end_sec) VALUES ('t1',0,'hi',0,1);"
        "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by) "
        "VALUES ('s1',1,'{}','{}','" +
        std::string(64, 'a') +
        "','t','{}');"
        "INSERT INTO knowledge_chunks(id,session_id,client_id,kind,source_ref,speaker_role,encounter_date,finalised,"
        "text,text_hash,model_fingerprint) VALUES ('k1','s1','c1','transcript','r','client','2026-01-01',0,"
        "'worried about sleeping',zeroblob(32),'" +
        std::string(64, 'f') + "');";
    EXPECT_EQ(db.exec(setup), SQLITE_OK) << sqlite3_errmsg(db.handle());
    struct Case {
      const char* name;
      std::string sql;
      bool accepted;
    };
    // The statements run one after another on the same rows. A refused statement leaves no trace
    // in SQLite, so each case still finds the data from setup. The last one must be accepted,
    // which shows that the chunk row can be updated at all and that the vector cases fail because
    // of their values.
    const Case cases[] = {
        {"second recording session",
         "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
         "source_name,created_at,updated_at) VALUES ('s2','c1','m2','recorded','Follow-up','2026-01-01',0,'Recording',"
         "'b','t','t')",
         false},
        {"reference differing in case",
         "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
         "created_at,updated_at) VALUES ('c2','B','cl-001','','','','','','','t','t')",
         false},
        {"notes session with media", "UPDATE sessions SET capture_mode='notes' WHERE id='s1'", false},
        {"note version update", "UPDATE note_versions SET finalised_at='x'", false},
        {"second transcript",
         "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,"
         "asr_revision,diarizer_model_id,diarizer_revision,compute_units,"
         "attribution_policy_version,created_at,updated_at) "
         "VALUES ('t2','s1','full','1','a','1','d','1','cpu',1,'t','t')",
         false},
        {"vector without indexed_at", "UPDATE knowledge_chunks SET vector=zeroblob(2048)", false},
        {"failed embedding with vector",
         "UPDATE knowledge_chunks SET vector=zeroblob(2048), indexed_at='t', embedding_failed=1", false},
        {"vocabulary term of one character",
         "INSERT INTO clinician_vocabulary VALUES ('v1',1,'speech','a','a','en','[]','manual','approved',1,'t')",
         false},
        {"homework flag", "UPDATE knowledge_chunks SET is_homework=1", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(db.exec(c.sql) == SQLITE_OK, c.accepted);
    }
    // SQLite allows RAISE only inside a trigger, so as a plain statement it must come back as an
    // error through exec.
    EXPECT_EQ(db.exec("SELECT RAISE(IGNORE)") == SQLITE_OK, false);
    // The stored text says "sleeping" and the query "sleep". They match only if the index reduces
    // words to their stems.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'sleep'"), "1");
    // One delete has to clear the whole chain: transcript_words hangs on transcripts, which hangs
    // on the session. It also has to remove the note version, whose update was refused above, so
    // its protection must not block a cascading delete.
    EXPECT_EQ(db.exec("DELETE FROM sessions WHERE id='s1'"), SQLITE_OK);
    for (const char* table : {"transcripts", "transcript_words", "note_versions", "knowledge_chunks"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(scalar(db, std::string("SELECT count(*) FROM ") + table), "0");
    }
    // A virtual table can't have a foreign key, so the search entry doesn't leave by cascade
    // itself. SQLite does fire delete triggers for rows removed by a cascade, and the entry has to
    // go that way.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'sleep'"), "0");
    return true;
  });
  ASSERT_TRUE(result.has_value()) << result.error();
}

// Follows the generation counter of one queued session through a series of edits, then tries the
// limits on voice profiles and samples.
TEST_F(OpenTest, KnowledgeQueueAndVoiceTablesKeepTheirRules) {
  open();
  auto result = vault_->with_write_connection([](Connection& db) -> Result<bool> {
    const std::string setup =
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('c1','A','CL-001','','','','','','','t','t');"
        "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
        "codec,created_at,updated_at) VALUES ('m1','a',0,65536,'',0,48000,1,'aac','t','t');"
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
        "source_name,created_at,updated_at) VALUES ('s1','c1','m1','recorded','Follow-up','2026-01-01',0,'Ready',"
        "'a','t','t');";
    EXPECT_EQ(db.exec(setup), SQLITE_OK) << sqlite3_errmsg(db.handle());
    const auto generation = [&] {
      return scalar(db, "SELECT generation FROM knowledge_dirty_sessions WHERE session_id='s1'");
    };
    // Inserting the session was enough to queue it, at generation 1; no separate call put it
    // there.
    EXPECT_EQ(generation(), "1");
    // generation is the expected value after the step, kept as text because scalar returns text.
    struct Step {
      const char* name;
      const char* sql;
      const char* generation;
    };
// A macro, because the compiler joins adjacent literals into one constant that the const char* in
// Step can point to. A std::string built in the table would be gone by the time the step runs.
#define SHA64 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    // The steps build on each other, so their order matters. Changing revision alone leaves the
    // counter at 1. Setting notes to 'x' raises it to 2, and setting the same value again keeps it
    // at 2, so what counts is a changed value and not the mere update. Storing, editing,
    // finalising and removing then add one each, up to 6, and archiving the client reaches its
    // session as well and gives 7.
    const Step steps[] = {
        {"revision alone", "UPDATE sessions SET revision=revision+1", "1"},
        {"notes changed", "UPDATE sessions SET notes='x'", "2"},
        {"notes unchanged", "UPDATE sessions SET notes='x'", "2"},
        {"draft stored",
         "INSERT INTO session_summaries VALUES "
         "('s1','null','{}',NULL,'{}','summary','{}',0,'transcript',0,1,1,'t','t')",
         "3"},
        {"draft edited", "UPDATE session_summaries SET edited_document='null'", "4"},
        {"note finalised",
         "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by) "
         "VALUES ('s1',1,'{}','{}','" SHA64 "','t','{}')",
         "5"},
        {"draft removed", "DELETE FROM session_summaries", "6"},
        {"client archived", "UPDATE clients SET archived_at='t'", "7"},
    };
#undef SHA64
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(db.exec(step.sql), SQLITE_OK) << sqlite3_errmsg(db.handle());
      EXPECT_EQ(generation(), step.generation);
    }

    const std::string profile = "00000000-0000-4000-8000-000000000001";
    // The accepted profile: a therapist has neither a client nor a consent number. The two inserts
    // after it each differ from a valid row in one point.
    EXPECT_EQ(db.exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                      "created_at,updated_at) VALUES ('" +
                      profile + "','therapist',NULL,NULL,'" + std::string(64, 'a') + "','active',1,0,0)"),
              SQLITE_OK);
    // Uses a new id, so the refusal comes from the repeated subject and not from the primary key.
    EXPECT_NE(db.exec("INSERT INTO voice_profiles VALUES ('00000000-0000-4000-8000-000000000002','therapist',NULL,"
                      "NULL,'" +
                      std::string(64, 'a') + "','active',1,0,0)"),
              SQLITE_OK)
        << "one profile per subject";
    // The client exists, but the consent number is NULL, which is allowed for the therapist's
    // profile above and not for a client's.
    EXPECT_NE(db.exec("INSERT INTO voice_profiles VALUES ('00000000-0000-4000-8000-000000000003','client','c1',NULL,'" +
                      std::string(64, 'a') + "','active',1,0,0)"),
              SQLITE_OK)
        << "a client profile names its consent";
    // A profile takes six samples: i from 0 to 5 is accepted and the seventh, i = 6, is refused.
    for (int i = 0; i < 7; ++i) {
      char id[40];
      // Padding i to twelve digits gives each sample its own well-formed id, for example one
      // ending in 000000000003 for i = 3, so no insert fails on a duplicate. The text has 36
      // characters and fits the buffer with its terminator.
      std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", i);
      const int rc = db.exec(
          "INSERT INTO voice_samples(id,profile_id,vector,origin,clip,start_sample,end_sample,"
          "voiced_samples,rms_dbfs,clipped_samples,speakers,created_at) VALUES ('" +
          std::string(id) + "','" + profile + "',zeroblob(768),'enrollment',0,0,32000,1,-20,0,1,0)");
      EXPECT_EQ(rc == SQLITE_OK, i < 6) << "sample " << i;
    }
    return true;
  });
  ASSERT_TRUE(result.has_value()) << result.error();
}

// Fills the cache before each write and checks whether the write emptied it. A change to clients
// must leave it in place; changes to the settings or the vocabulary must clear it, because the
// cached vocabulary could be out of date after them.
TEST_F(OpenTest, UpdateHookEmptiesTheVocabularyCacheOnlyForItsTables) {
  open();
  struct Case {
    const char* name;
    const char* sql;
    bool emptied;
  };
  const Case cases[] = {
      {"clients",
       "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
       "VALUES ('c9','A','CL-009','','','','','','','t','t')",
       false},
      {"settings", "UPDATE workspace_settings SET voice_setup_skipped=1", true},
      {"vocabulary",
       "INSERT INTO clinician_vocabulary VALUES ('v1',1,'speech','ab','ab','en','[]','manual','approved',1,'t')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache just needs a non-null entry here, so no real vocabulary is built. This shared_ptr
    // constructor separates ownership from address: the new int is what gets counted and freed,
    // while the pointer holds the address of c. It must not be dereferenced, and the test asks
    // only whether the cache is empty. Filling it in every round keeps the cases independent.
    vault_->vocabulary_cache()->set(std::shared_ptr<const domain::vocabulary::ApprovedVocabulary>(
        std::shared_ptr<int>(new int(1)), reinterpret_cast<const domain::vocabulary::ApprovedVocabulary*>(&c)));
    ASSERT_TRUE(vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(c.sql); }).has_value());
    EXPECT_EQ(vault_->vocabulary_cache()->empty(), c.emptied);
  }
}

// The schema's text: every table, index, trigger and view with its statement, in name order.
// Tables a virtual table keeps for itself (named in quotes by their module) are left out.
std::string schema_text(Connection& db) {
  // sqlite_schema has NULL as the statement of indexes that SQLite makes for itself, and joining
  // or comparing with NULL would give NULL, hence ifnull. The doubled quote inside the pattern is
  // one quote character. Sorting by name keeps the text independent of the order in which objects
  // were created.
  auto stmt = db.prepare(
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
      "AND ifnull(sql, '') NOT LIKE 'CREATE TABLE ''%' ORDER BY name");
  std::string text;
  while (stmt && stmt->step() == SQLITE_ROW) text += stmt->text(0) + "\n";
  // If the query can't be prepared the text is empty, and its fingerprint then fails to match the
  // pinned one.
  return text;
}

// Multiplication wraps around at 64 bits, which is well defined for unsigned numbers and part of
// the algorithm.
std::uint64_t fingerprint(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a: stable across builds and machines
  // Reading the bytes as unsigned char matters: where char is signed, a byte above 0x7f would be
  // widened with ones and change the upper bits of the hash, so platforms would disagree.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Collects one column over all rows. A statement that doesn't prepare gives an empty list, just
// like a query without rows.
std::vector<std::string> column_of(Connection& db, const std::string& sql, int column = 0) {
  std::vector<std::string> values;
  auto stmt = db.prepare(sql);
  while (stmt && stmt->step() == SQLITE_ROW) values.push_back(stmt->text(column));
  return values;
}

// on_delete holds the action as SQLite spells it, such as CASCADE, or NO ACTION when the key names
// none.
struct ForeignKey {
  std::string parent;
  std::string on_delete;
};

std::vector<ForeignKey> foreign_keys(Connection& db, const std::string& table) {
  std::vector<ForeignKey> keys;
  auto stmt = db.prepare("SELECT \"table\", on_delete FROM pragma_foreign_key_list('" + table + "')");
  while (stmt && stmt->step() == SQLITE_ROW) keys.push_back({stmt->text(0), stmt->text(1)});
  return keys;
}

// The schema each workspace format has. A schema that changes without a new version would open
// old workspaces as if they had it. Version 28 gained one index, `idx_sessions_client_state`,
// without a new version: every read stays correct without it (no statement names it), so a
// workspace made before it opens and reads as before, only slower, and a newer one opens in an
// older build; a new version would have refused every existing workspace and backup.
constexpr int kPinnedVersion = 28;
// The fingerprint of schema_text. SQLite keeps CREATE statements nearly as they were written, so
// even a change of spacing inside one alters this number.
constexpr std::uint64_t kPinnedSchema = 0x3eb50125bc874ad3ull;

TEST_F(OpenTest, EachSchemaChangeIsANewVersionAndEveryTableIsNamedHere) {
  open();
  // The version exists as a number and as text, and the stored value is compared as text. If just
  // one of the two were raised, new files and the version in messages could disagree.
  EXPECT_EQ(kVersionText, std::to_string(kVersion)) << "raise kVersion and kVersionText together";
  auto result = vault_->with_connection([](Connection& db) -> Result<bool> {
    const std::uint64_t schema = fingerprint(schema_text(db));
    // Version and fingerprint are checked together so that one message can print both current
    // values, ready to be pinned. The hash is padded to sixteen hex digits, so leading zeros
    // aren't lost.
    EXPECT_TRUE(kVersion == kPinnedVersion && schema == kPinnedSchema)
        << "The schema changed, or the version did: a changed schema is a new workspace format. Raise kVersion and "
           "kVersionText in src/vault/schema.hpp, then pin here version "
        << kVersion << " with schema 0x" << std::hex << std::setw(16) << std::setfill('0') << schema << "ull.";
    const std::set<std::string_view> named(std::begin(kSchemaObjects), std::end(kSchemaObjects));
    // Only tables are compared with the list. Indexes and triggers missing from it are still
    // covered by the fingerprint, which includes every statement.
    for (const std::string& table : column_of(db,
                                              "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                                              "'sqlite_%' AND sql NOT LIKE 'CREATE TABLE ''%'")) {
      EXPECT_TRUE(named.contains(table)) << table << ": name the new table in kSchemaObjects";
    }
    return true;
  });
  ASSERT_TRUE(result.has_value()) << result.error();
}

// Tables whose client rows delete_client removes itself instead of through a cascading key
// (none today); each is tested with its subject's removal.
const std::set<std::string, std::less<>> kRemovedInDeleteClient = {};

// A row a client owns (a client column, or a key to such a row) leaves with the client: every
// such table reaches the clients table through keys that cascade the deletion, or is one whose
// rows delete_client removes itself.
TEST_F(OpenTest, EveryRowAClientOwnsLeavesWithTheClient) {
  open();
  auto result = vault_->with_connection([&](Connection& db) -> Result<bool> {
    const auto tables = column_of(db,
                                  "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "AND sql NOT LIKE 'CREATE TABLE ''%'");
    // Tables whose rows leave when their client's do, grown from the clients table outwards.
    std::set<std::string> cascading = {"clients"};
    // Repeats until a pass adds nothing, because a table may be listed before its parent. For
    // example, transcript_words depends on transcripts, which depends on sessions; if the words
    // come first in the list, they can join only in a pass after their parent has. The loop ends
    // because each repeat needs at least one newly added table.
    for (bool grew = true; grew;) {
      grew = false;
      for (const std::string& table : tables) {
        if (cascading.contains(table)) continue;
        for (const ForeignKey& key : foreign_keys(db, table)) {
          // One cascading key to a table already in the set is enough, whatever the other keys do.
          // A key to the table itself doesn't count, as the table isn't in the set yet.
          if (cascading.contains(key.parent) && key.on_delete == "CASCADE") {
            cascading.insert(table);
            grew = true;
            break;
          }
        }
      }
    }
    // The second stage looks for rows that belong to a client by either sign, a column or a key,
    // and reports those tables that the first stage did not reach.
    for (const std::string& table : tables) {
      bool owned = false;
      // The name test also finds columns such as one ending in _client_id, so a client reference
      // without any foreign key is still noticed.
      for (const std::string& column : column_of(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
        owned = owned || column == "client_id" || column.ends_with("_client_id");
      }
      // Here any key counts, whatever its delete action. A table pointing at sessions with SET
      // NULL, say, is owned by a client but would keep its rows.
      for (const ForeignKey& key : foreign_keys(db, table)) owned = owned || cascading.contains(key.parent);
      if (!owned || cascading.contains(table)) continue;
      // An owned table that doesn't cascade passes only if it is named in the exception set. That
      // set is empty now, so every owned table has to cascade.
      EXPECT_TRUE(kRemovedInDeleteClient.contains(table))
          << table << " holds rows a client owns that stay when the client is deleted: give it a key to its owner "
          << "with ON DELETE CASCADE, or remove its rows in delete_client (vault/clients/clients.cpp) and name it in "
          << "kRemovedInDeleteClient";
    }
    return true;
  });
  ASSERT_TRUE(result.has_value()) << result.error();
}

}  // namespace
}  // namespace talvorin::vault::testing
