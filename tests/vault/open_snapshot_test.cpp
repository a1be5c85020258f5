// The workspace open on real files: a first open, refusals that must leave the files as they
// were, the activity-log admission and its recovery after authentication.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/opening/open_snapshot.hpp"

namespace talvorin::vault::testing {
namespace {

using opening::kSchemaVersion;
using opening::open_snapshot;
using opening::VaultSnapshot;

using K = da::AuditEventKind;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OpenSnapshotTest : public AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    keys_ = std::make_shared<platform::keychain::MemoryKeychain>();
    provider_ = KeychainKeyProvider::for_application(keys_, "org.example.talvorin");
    vault_ = std::make_shared<Vault>(dir_ / "vault", provider_);
    // The key the fixture's own connections use.
    ASSERT_TRUE(provider_->store_new_key(fixed_key(1)).has_value());
    ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
  }
  Result<VaultSnapshot> open_as(const VaultOwner& owner, bool retry = false) {
    return open_snapshot(*vault_, owner, retry, false, std::nullopt);
  }
  std::shared_ptr<platform::keychain::MemoryKeychain> keys_;
  std::shared_ptr<KeychainKeyProvider> provider_;
};

TEST_F(OpenSnapshotTest, AFirstOpenCreatesEverythingAndIsReady) {
  auto snapshot = open_as(test_owner());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(snapshot->status.state, VaultStateKind::Ready);
  EXPECT_EQ(snapshot->status.schema_version, std::optional<std::int64_t>(kSchemaVersion));
  EXPECT_TRUE(snapshot->settings.has_value());
  EXPECT_TRUE(vault_->ready());
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(da::AuditHead::empty()));
  EXPECT_EQ(fs::status(vault_->directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(fs::status(vault_->database_path().string() + suffix).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << suffix;
  }
  // Open for the same owner again: a fresh read of the same connection.
  ASSERT_TRUE(record(K::Unlocked).has_value());
  EXPECT_EQ(open_as(test_owner())->status.state, VaultStateKind::Ready);
  EXPECT_EQ(admitted_head().sequence, 1U);
}

// With neither a database nor a key, the open makes a key, keeps it in the keyring and uses it
// for the new database; the next open reads the same workspace with the stored key.
TEST_F(OpenSnapshotTest, AFreshWorkspaceGetsANewStoredKey) {
  auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
  auto provider = KeychainKeyProvider::for_application(keys, "org.example.talvorin");
  auto vault = std::make_shared<Vault>(dir_ / "fresh", provider);
  ASSERT_TRUE(vault->install_audit_store(test_owner(), anchors_).has_value());
  ASSERT_FALSE(provider->load_existing_key().value().has_value());

  auto first = open_snapshot(*vault, test_owner(), false, false, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->status.state, VaultStateKind::Ready);
  EXPECT_TRUE(first->clients.clients.empty());
  EXPECT_EQ(first->clients.next_reference, "CL-001");
  EXPECT_TRUE(first->sessions.empty());
  ASSERT_TRUE(first->settings.has_value());
  EXPECT_EQ(first->settings->profile.name, "Clinician");

  auto stored = provider->load_existing_key().value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->bytes(), fixed_key(1).bytes());
  auto own = open_keyed_connection(vault->database_path().string(), *stored, kOpenExisting);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(own->get()->exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                             "created_at,updated_at) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e','Ada','CL-001',"
                             "'','','','','','lilac','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')"),
            SQLITE_OK);
  own->reset();

  ASSERT_TRUE(vault->lock().has_value());
  auto again = open_snapshot(*vault, test_owner(), false, false, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(again->status.state, VaultStateKind::Ready);
  ASSERT_EQ(again->clients.clients.size(), 1U);
  EXPECT_EQ(again->clients.next_reference, "CL-002");
  EXPECT_EQ(provider->load_existing_key().value()->bytes(), stored->bytes());
}

// Every refusal before the admission leaves the database files byte for byte as they were.
TEST_F(OpenSnapshotTest, RefusedOpensWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(OpenSnapshotTest&)> arrange;
    VaultOwner owner;
    const char* message;
    bool at_probe;  // refused before any read-write open
  };
  const Case cases[] = {
      {"another account", [](auto&) {}, test_owner("clinician-2"),
       "This computer's workspace belongs to a different Talvorin account. Sign in with that account to open it.",
       true},
      {"the wrong key",
       [](OpenSnapshotTest& t) {
         ASSERT_TRUE(t.keys_->remove(t.provider_->service(), t.provider_->account()).has_value());
         ASSERT_TRUE(t.provider_->store_new_key(fixed_key(9)).has_value());
       },
       test_owner(), nullptr, true},
      {"the key missing",
       [](OpenSnapshotTest& t) {
         ASSERT_TRUE(t.keys_->remove(t.provider_->service(), t.provider_->account()).has_value());
       },
       test_owner(), "Encrypted vault exists on disk, but its key is missing from the system keyring.", true},
      {"the anchor rolled back",
       [](OpenSnapshotTest& t) {
         ASSERT_TRUE(
             t.anchors_->compare_and_store(t.stored_anchor(), da::AuditAnchor::committed(da::AuditHead::empty()))
                 .has_value());
       },
       test_owner(), "This activity log has been altered.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(open_as(test_owner()).has_value());
    ASSERT_TRUE(record(K::Unlocked).has_value());
    ASSERT_TRUE(vault_->lock().has_value());
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_FALSE(fs::exists(vault_->database_path().string() + suffix));
    const std::string before = file_bytes(vault_->database_path());
    c.arrange(*this);
    if (c.owner != test_owner()) {
      ASSERT_TRUE(vault_->install_audit_store(c.owner, anchors_).has_value());
    }
    auto snapshot = open_as(c.owner, true);
    const std::string message = snapshot ? snapshot->status.message.value_or("") : snapshot.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
    if (snapshot) {
      EXPECT_NE(snapshot->status.state, VaultStateKind::Ready);
    }
    EXPECT_FALSE(vault_->ready());
    EXPECT_EQ(file_bytes(vault_->database_path()), before);
    if (c.at_probe) {
      for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(vault_->database_path().string() + suffix));
    }
  }
}

TEST_F(OpenSnapshotTest, AnUncertainCommitIsRecoveredOnlyAfterAuthentication) {
  ASSERT_TRUE(open_as(test_owner()).has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  const da::AuditHead head = admitted_head();
  ASSERT_TRUE(vault_->lock().has_value());
  da::AuditHead next{2, head.hash};
  next.hash[0] ^= 1;
  ASSERT_TRUE(
      anchors_->compare_and_store(da::AuditAnchor::committed(head), da::AuditAnchor::pending(head, next)).has_value());
  auto plain = open_as(test_owner());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status.state, VaultStateKind::Unreadable);
  EXPECT_EQ(plain->status.message, "The activity log needs authenticated recovery.");
  // Without retry the failure is reported again.
  EXPECT_EQ(open_as(test_owner())->status.message, "The activity log needs authenticated recovery.");
  auto recovered =
      open_snapshot(*vault_, test_owner(), true, true, da::AuditEvent{now_ms(), std::nullopt, K::AuditRecovered});
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->status.state, VaultStateKind::Ready);
  EXPECT_EQ(admitted_head().sequence, 2U);
}

// A power cut kept the database's newest commit from the disk while the keyring kept its anchor:
// the workspace opens after authentication, and the loss waits for the page to be told once.
TEST_F(OpenSnapshotTest, ALostNewestCommitOpensAfterAuthenticationAndIsKeptForTheNotice) {
  ASSERT_TRUE(open_as(test_owner()).has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  const fs::path db = vault_->database_path();
  const fs::path before = dir_ / "before";
  fs::create_directories(before);
  fs::copy_file(db, before / db.filename());
  ASSERT_TRUE(open_as(test_owner()).has_value());
  ASSERT_TRUE(record(K::Locked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::copy_file(before / db.filename(), db);

  EXPECT_EQ(open_as(test_owner())->status.message, "This activity log has been altered.");
  EXPECT_EQ(vault_->take_lost_log_entries(), 0U);
  auto opened =
      open_snapshot(*vault_, test_owner(), true, true, da::AuditEvent{now_ms(), std::nullopt, K::AuditRecovered});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status.state, VaultStateKind::Ready);
  EXPECT_EQ(admitted_head().sequence, 2U);
  EXPECT_EQ(vault_->take_lost_log_entries(), 1U);
  EXPECT_EQ(vault_->take_lost_log_entries(), 0U);
}

// The machine loses power while a checkpoint copies the log into the database: the log is
// intact and the file's first page half written. Every committed change is still in the log,
// so the workspace must open from it rather than call the stored key wrong.
TEST_F(OpenSnapshotTest, APowerCutMidCheckpointOpensFromTheLog) {
  ASSERT_TRUE(open_as(test_owner()).has_value());
  // A client with a long note grows the database, so the log holds a new first page.
  ASSERT_EQ(raw()->exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                        "updated_at) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e','Ada','CL-001','','','','',"
                        "hex(randomblob(40000)),'lilac','t','t')"),
            SQLITE_OK);
  const fs::path db = vault_->database_path();
  const fs::path cut = dir_ / "at-the-cut";
  fs::create_directories(cut);
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::copy_file(db.string() + suffix, cut / (db.filename().string() + suffix));
  vault_->close_for_security_boundary();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(cut / (db.filename().string() + suffix), db.string() + suffix, fs::copy_options::overwrite_existing);
  }

  const std::string log = file_bytes(db.string() + "-wal");
  ASSERT_GT(log.size(), 32U);
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(log[at + i]);
    return v;
  };
  const std::size_t page = be32(8);
  std::optional<std::size_t> first_page;
  for (std::size_t frame = 32; frame + 24 + page <= log.size(); frame += 24 + page) {
    if (be32(frame) == 1) first_page = frame + 24;
  }
  ASSERT_TRUE(first_page) << "the log holds no first page";
  {
    std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
    file.write(log.data() + *first_page, static_cast<std::streamsize>(page / 2));
  }

  auto reopened = open_as(test_owner(), true);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  ASSERT_EQ(reopened->status.state, VaultStateKind::Ready) << reopened->status.message.value_or("");
  ASSERT_EQ(reopened->clients.clients.size(), 1U);
  EXPECT_EQ(reopened->clients.clients[0].name, "Ada");
}

constexpr const char* S1 = "10000000-0000-4000-8000-000000000001";
constexpr const char* S2 = "10000000-0000-4000-8000-000000000002";
constexpr const char* S3 = "10000000-0000-4000-8000-000000000003";

TEST_F(OpenSnapshotTest, RepairsInterruptedWork) {
  ASSERT_TRUE(open_as(test_owner()).has_value());
  {
    auto conn = raw();
    ASSERT_EQ(conn->exec(
                  "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
                  "VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e','A','CL-001','','','','','','lilac','t','t');"
                  "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                  "channels,codec,created_at,updated_at) VALUES ('m1','a',0,65536,'',0,48000,1,'aac','t','t'),"
                  "('m2','b',0,65536,'',0,48000,1,'aac','t','t'),('m3','c',0,65536,'',0,48000,1,'aac','t','t');"
                  "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
                  "status,source_name,created_at,updated_at,mood_active) VALUES "
                  "('10000000-0000-4000-8000-000000000001','0f8fad5b-d9cb-469f-a165-70867728950e','m1','recorded','"
                  "Follow-up','2026-01-01',0,'Transcribing','a','t','t',0),"
                  "('10000000-0000-4000-8000-000000000002','0f8fad5b-d9cb-469f-a165-70867728950e','m2','recorded','"
                  "Follow-up','2026-01-01',0,'Transcribing','a','t','t',0),"
                  "('10000000-0000-4000-8000-000000000003','0f8fad5b-d9cb-469f-a165-70867728950e','m3','recorded','"
                  "Follow-up','2026-01-01',0,'Recording','a','t','t',1);"
                  "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
                  "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) "
                  "VALUES ('t1','10000000-0000-4000-8000-000000000001','full','1','a','1','d','1','cpu',1,'t','t');"),
              SQLITE_OK);
  }
  vault_->close_for_security_boundary();
  auto reopened = open_as(test_owner(), true);
  ASSERT_TRUE(reopened.has_value());
  ASSERT_EQ(reopened->status.state, VaultStateKind::Ready) << reopened->status.message.value_or("");
  auto conn = raw();
  auto rows = conn->prepare(
                      "SELECT id, status, coalesce(failure_reason,''), interrupted, mood_active, revision "
                      "FROM sessions ORDER BY id")
                  .value();
  const std::array<std::array<std::string, 6>, 3> expected{{
      {S1, "Needs review", "Transcription was interrupted when Talvorin closed.", "1", "0", "2"},
      {S2, "Transcription failed", "Transcription was interrupted when Talvorin closed.", "1", "0", "2"},
      {S3, "Recording interrupted", "", "1", "0", "2"},
  }};
  for (const auto& row : expected) {
    ASSERT_EQ(rows.step(), SQLITE_ROW);
    for (int col = 0; col < 6; ++col) EXPECT_EQ(rows.text(col), row[static_cast<std::size_t>(col)]) << row[0];
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
