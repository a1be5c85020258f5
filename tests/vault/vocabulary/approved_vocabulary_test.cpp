// The approved speech vocabulary snapshot: only approved speech terms, the speech revision,
// served from the cache until a vocabulary or settings row changes, and refused when a stored
// row is not in the form it must have been saved in.
#include <nlohmann/json.hpp>

#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "tests/vault/vault_fixture.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "vault/vocabulary/vocabulary_propose.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dv = domain::vocabulary;

// One vocabulary row as a test wants it stored. The defaults describe an approved speech term
// entered by hand, so a test spells out only what differs, such as "pending" and "suggested". The
// values are not checked against each other here, which lets a test describe a row the snapshot
// has to refuse.
struct Row {
  std::string id;
  std::string term;
  std::vector<std::string> aliases;
  std::string kind = "speech";
  std::string state = "approved";
  std::string source = "manual";
  std::int64_t revision = 1;
};

class ApprovedVocabularyTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    open();
  }
  // Stores the row with the key of its cleaned term (or `key`), the term itself as given.
  void insert(const Row& row, std::optional<std::string> key = std::nullopt) {
    // Validation supplies the key and proves that the term is acceptable once cleaned; the raw
    // text is what gets stored. "  Sertraline" thus ends up with its spaces but with the key of
    // the cleaned term, leaving exactly one thing wrong with the row.
    const auto valid = dv::VocabularyTermInput{row.term, row.aliases}.validate();
    ASSERT_TRUE(valid.has_value());
    auto done = vault_->with_write_connection([&](Connection& db) -> Status {
      auto stmt = TRY(db.prepare_or_error(
          "INSERT INTO "
          "clinician_vocabulary(id,clinician_id,term,term_key,aliases,source,kind,state,revision,updated_at,"
          "language) VALUES(?1,1,?2,?3,?4,?5,?6,?7,?8,'2026-12-16T10:00:00Z','en')"));
      stmt.bind(1, row.id)
          .bind(2, row.term)
          .bind(3, key.value_or(valid->key))
          .bind(4, nlohmann::json(row.aliases).dump());
      stmt.bind(5, row.source).bind(6, row.kind).bind(7, row.state).bind(8, row.revision);
      TRY_VOID(stmt.run());
      // The revision moves in the same transaction as the row, so the two are stored together or
      // not at all. Since the counter starts at 0 in these tests, it equals the number of inserts
      // made through this helper.
      return db.exec_or_error("UPDATE workspace_settings SET vocabulary_revision=vocabulary_revision+1 WHERE id=1");
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
};

// Four writes and one surviving term: the pending row, the note terminology and the proposal are
// each left out for a different reason.
TEST_F(ApprovedVocabularyTest, OnlyApprovedSpeechTermsWithTheSpeechRevision) {
  insert({"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a01", "Sertraline", {"Zoloft"}});
  insert({"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a02", "Mindfulness", {}, "speech", "pending", "suggested"});
  insert({"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a03", "Reframe", {"Restate"}, "note_terminology"});
  // The proposal goes through the real operation rather than the helper, so it has to move the
  // revision by itself.
  auto proposed = vault_->with_write_connection([&](Connection& db) {
    return vocabulary::propose(db, dv::VocabularyTermInput{"Attachment", {}});
  });
  ASSERT_TRUE(proposed.has_value());

  auto snapshot = vocabulary::approved_vocabulary(*vault_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  // Three inserts bring the revision to 3 and the proposal to 4. It counts changes to the
  // vocabulary, not terms in the snapshot, which holds one.
  EXPECT_EQ(snapshot->revision, 4);
  ASSERT_EQ(snapshot->terms.size(), 1u);
  EXPECT_EQ(snapshot->terms[0], (dv::ApprovedTerm{"Sertraline", {"Zoloft"}}));
}

TEST_F(ApprovedVocabularyTest, CachedUntilAVocabularyOrSettingsRowChanges) {
  insert({"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a01", "Sertraline", {}});
  // The steps build on each other. The second term gives revision 2 and two terms; the settings
  // change leaves both alone; the plain DELETE takes one term away but does not touch the counter,
  // so the revision stays 2.
  const struct {
    const char* name;
    std::string sql;
    std::int64_t revision;
    std::size_t terms;
  } changes[] = {
      {"another approved term", "", 2, 2},
      {"a settings change", "UPDATE workspace_settings SET profile_name = 'Dr Example' WHERE id = 1", 2, 2},
      {"a deleted term", "DELETE FROM clinician_vocabulary WHERE term = 'Sertraline'", 2, 1},
  };
  auto first = vocabulary::approved_vocabulary(*vault_);
  ASSERT_TRUE(first.has_value());
  // The first read fills the cache, and the second must give the same content from it.
  EXPECT_FALSE(vault_->vocabulary_cache()->empty());
  auto second = vocabulary::approved_vocabulary(*vault_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->revision, first->revision);
  EXPECT_EQ(second->terms, first->terms);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // An empty statement marks the step that goes through insert(), which also moves the revision.
    if (change.sql.empty()) {
      insert({"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a09", "Lithium", {}});
    } else {
      ASSERT_TRUE(exec(change.sql).has_value());
    }
    // Checked before the next read: the write itself has to empty the cache. A snapshot left there
    // would go on being served although its rows have changed.
    EXPECT_TRUE(vault_->vocabulary_cache()->empty());
    // Rebuilding also fills the cache again, so the next step has something to clear.
    auto rebuilt = vocabulary::approved_vocabulary(*vault_);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->revision, change.revision);
    EXPECT_EQ(rebuilt->terms.size(), change.terms);
  }
}

TEST_F(ApprovedVocabularyTest, ARowNotInItsStoredFormRefusesTheSnapshot) {
  // Each row is wrong in one respect only, so a refusal points at a single rule. A key is given
  // just where the mismatch is the fault; elsewhere it is derived from the cleaned term.
  const struct {
    const char* name;
    Row row;
    std::optional<std::string> key;
  } cases[] = {
      {"term not cleaned", {"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a01", "  Sertraline", {}}, std::nullopt},
      {"key does not match", {"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a01", "Sertraline", {}}, "other"},
      {"alias not cleaned", {"6f1c1f0e-8a51-4a43-9d0c-1b9f0e6c2a01", "Sertraline", {" Zoloft"}}, std::nullopt},
      {"id is not a UUID", {"row-1", "Sertraline", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec("DELETE FROM clinician_vocabulary").has_value());
    // An empty vocabulary is a valid snapshot. Reading it first shows that the refusal below is
    // caused by the inserted row.
    ASSERT_TRUE(vocabulary::approved_vocabulary(*vault_).has_value());
    insert(c.row, c.key);
    auto snapshot = vocabulary::approved_vocabulary(*vault_);
    ASSERT_FALSE(snapshot.has_value());
    // The one bad row refuses the whole snapshot; it is not skipped in favour of the rest.
    EXPECT_EQ(snapshot.error().message(), "Saved vocabulary could not be read.");
    // The insert had emptied the cache, and a failed read must not put anything back, or later
    // calls would be served a result that was refused.
    EXPECT_TRUE(vault_->vocabulary_cache()->empty());
  }
}

TEST_F(ApprovedVocabularyTest, RefusedWhenTheWorkspaceIsLocked) {
  // SetUp opened the vault, so this is a real close. The snapshot has to report the locked vault,
  // not an unreadable vocabulary.
  ASSERT_TRUE(vault_->lock().has_value());
  auto snapshot = vocabulary::approved_vocabulary(*vault_);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().code(), WorkspaceErrorCode::VaultLocked);
}

}  // namespace
}  // namespace talvorin::vault::testing
