// Drafted client documents on a real encrypted, audited vault: saving, re-verification on
// every read, listing, deleting and the exportable document.
#include "tests/vault/assistant/assistant_fixture.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/session_changes.hpp"

namespace talvorin::vault::testing {
namespace {

using namespace assistant;
namespace ds = domain::notes::summary;

// Lookups of an unknown draft use the same id with the last digit changed to 0, so they are well
// formed and simply match no row.
constexpr const char* kDraftId = "99999999-9999-4999-8999-999999999991";

// The tests share one starting state: session kS1 with its note finalised once. That is the
// version draft() names as its source and its citations carry, so an unchanged draft() saves, and
// a refusal comes from whatever the test altered.
class AssistantDraftsTest : public AssistantStoreTest {
 protected:
  // The order matters: the session row must exist before its notes are set, and the text must be
  // there before it is finalised. revision(kS1) is read after the UPDATE, so finalise_note gets
  // the revision the row holds at that moment.
  void SetUp() override {
    AssistantStoreTest::SetUp();
    add_session(kS1, "Notes draft", "notes");
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Discussed sleep.' WHERE id='") + kS1 + "'").has_value());
    ASSERT_TRUE(notes::versions::finalise_note(*vault_, {kS1, revision(kS1)}).has_value());
  }
  // The default text has one marker for each of the two citations, S1 and S2, and both citations
  // name kS1 at note version 1, equal to source_note_version. Changing the text alone leaves the
  // citations as they are.
  asst::AssistantDraftRecord draft(std::string text = "Sleep is better [S1] and [S2].") {
    asst::AssistantDraftRecord d;
    d.id = kDraftId;
    d.kind = asst::AssistantDraftKind::GpUpdate;
    d.session_id = kS1;
    d.source_note_version = 1;
    d.recipient = {"Dr Lee", "Practice", "1 High St\nTown"};
    d.document = ds::EditorNode::doc({ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(text)})});
    d.citations = {note_citation(kS1, "S1"), note_citation(kS1, "S2")};
    d.created_at = "2026-03-01T10:00:00+00:00";
    return d;
  }
  // The session revision and the close generation are both read at the call, so each save presents
  // current values. The empty last argument is a stop token that can't be triggered.
  Status save(const asst::AssistantDraftRecord& d) {
    return save_assistant_draft(*vault_, d, {current(kS1, false)}, vault_->close_generation(), {});
  }
};

TEST_F(AssistantDraftsTest, ASavedDraftReadsBackAndASecondSaveKeepsItsIdentity) {
  ASSERT_TRUE(save(draft()).has_value());
  auto stored = get_assistant_draft(*vault_, kDraftId).value().value();
  EXPECT_EQ(stored.document, draft().document);
  EXPECT_EQ(stored.recipient, draft().recipient);
  EXPECT_FALSE(stored.updated_at.empty());

  // The new text drops [S2] while the citation for S2 stays in the list, so a citation without a
  // marker in the text does not block a save.
  auto edited = draft("Edited [S1].");
  edited.kind = asst::AssistantDraftKind::Referral;
  edited.recipient.name = "Dr Shah";
  ASSERT_TRUE(save(edited).has_value());
  stored = get_assistant_draft(*vault_, kDraftId).value().value();
  // The second save replaces the recipient and the document, but the kind stays the one first
  // stored: Referral was passed and GpUpdate is read back.
  EXPECT_EQ(stored.kind, asst::AssistantDraftKind::GpUpdate);
  EXPECT_EQ(stored.recipient.name, "Dr Shah");
  EXPECT_EQ(stored.document, edited.document);
  // kinds() joins the assistant events with commas, so this single name also shows that the second
  // save added no assistant event.
  EXPECT_EQ(kinds(), "assistant_draft_created");

  const auto listed = list_assistant_drafts(*vault_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].client_name, "Ana");
  EXPECT_EQ(listed[0].recipient_name, "Dr Shah");
  // An unknown id is a successful read with an empty optional, not an error.
  EXPECT_FALSE(get_assistant_draft(*vault_, "99999999-9999-4999-8999-999999999990").value().has_value());
}

// Each case starts from a draft that would save and breaks one rule, so the sentence it gets
// belongs to that rule.
TEST_F(AssistantDraftsTest, RefusedSavesHaveTheirSentenceAndStoreNothing) {
  auto bad_recipient = draft();
  bad_recipient.recipient.name = "Dr\tLee";
  auto other_version = draft();
  other_version.citations[1].note_version = 2;
  auto no_version = draft();
  no_version.citations[0].note_version.reset();
  auto other_session = draft();
  other_session.citations[0].session_id = kS2;
  auto missing_note = draft();
  missing_note.source_note_version = 4;
  // Without citations there is no version mismatch to trip over first, so the refusal comes from
  // source version 4, which was never finalised in this test.
  missing_note.citations.clear();
  auto bad_document = draft();
  // The root here is a bare paragraph instead of a doc node.
  bad_document.document = ds::EditorNode::paragraph();
  const struct {
    const char* name;
    asst::AssistantDraftRecord draft;
    std::string sentence;
  } cases[] = {
      {"recipient", bad_recipient, "Shorten the recipient details and remove unsupported characters."},
      {"citation of another version", other_version, "The draft source could not be verified."},
      {"citation without a version", no_version, "The draft source could not be verified."},
      {"citation of another session", other_session, "The draft source could not be verified."},
      {"document", bad_document, "The draft contains unsupported formatting or is too large."},
  };
  for (const auto& c : cases) {
    const auto saved = save(c.draft);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().message(), c.sentence) << c.name;
    EXPECT_EQ(saved.error().code(), WorkspaceErrorCode::Validation) << c.name;
  }
  EXPECT_FALSE(save(missing_note).has_value());
  // The token is stopped before the call, so the save has to notice it and answer with the stop
  // sentence instead of storing an otherwise valid draft.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(
      save_assistant_draft(*vault_, draft(), {}, vault_->close_generation(), stopped.get_token()).error().message(),
      "The assistant request stopped.");
  // These checks run after all the refusals: no row, no assistant event, and a vault that is still
  // ready for use.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_drafts"), 0);
  EXPECT_EQ(kinds(), "");
  EXPECT_TRUE(vault_->ready());
}

TEST_F(AssistantDraftsTest, AStoredDraftThatNoLongerVerifiesCannotBeOpened) {
  ASSERT_TRUE(save(draft()).has_value());
  // Writing by SQL goes round the checks made on saving. char(9) is a tab, the same character that
  // gets "Dr\tLee" refused on save, and reading gives the same sentence.
  ASSERT_TRUE(exec("UPDATE assistant_drafts SET citations='[]', recipient_name='a'||char(9)||'b'").has_value());
  EXPECT_EQ(get_assistant_draft(*vault_, kDraftId).error().message(),
            "Shorten the recipient details and remove unsupported characters.");
  EXPECT_EQ(assistant_draft_document(*vault_, kDraftId).error().message(),
            "Shorten the recipient details and remove unsupported characters.");
  // Only the recipient is repaired. The citations stay '[]' while the text still holds its
  // markers, and the draft opens, so the tab alone was the cause.
  ASSERT_TRUE(exec("UPDATE assistant_drafts SET recipient_name='a'").has_value());
  EXPECT_TRUE(get_assistant_draft(*vault_, kDraftId).value().has_value());
  // The table's CHECK constraint has to be off for this kind to be stored. It is switched back on
  // in the same call so later writes are checked again.
  ASSERT_TRUE(exec("PRAGMA ignore_check_constraints=ON; UPDATE assistant_drafts SET kind='Referral'; "
                   "PRAGMA ignore_check_constraints=OFF")
                  .has_value());
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_EQ(list_assistant_drafts(*vault_).error().message(), "Talvorin couldn't read or save your data. Try again.");
  EXPECT_EQ(get_assistant_draft(*vault_, kDraftId).error().code(), WorkspaceErrorCode::VaultError);
}

TEST_F(AssistantDraftsTest, TheExportedDocumentDropsOnlyTheCitedMarkers) {
  // S1 and S2 are cited and S3 is not, so [S3] stays as plain text. Only the marker itself is cut:
  // "Sleep [S1] is" keeps both spaces and "better [S2]." becomes "better .".
  ASSERT_TRUE(save(draft("Sleep [S1] is [S3] better [S2].")).has_value());
  const auto document = assistant_draft_document(*vault_, kDraftId).value();
  EXPECT_EQ(document.document, ds::EditorNode::doc({ds::EditorNode::paragraph(
                                   std::vector{ds::EditorNode::text_node("Sleep  is [S3] better .")})}));
  EXPECT_EQ(document.header.format_name, "GP update letter");
  EXPECT_EQ(document.header.assistant_source_note_version, 1u);
  EXPECT_FALSE(document.header.finalised.has_value());
  // Where get_assistant_draft returns an empty optional for an unknown id, the document call
  // returns an error.
  EXPECT_EQ(assistant_draft_document(*vault_, "99999999-9999-4999-8999-999999999990").error().message(),
            "This assistant draft is unavailable.");
}

TEST_F(AssistantDraftsTest, DeletingTheDraftOrItsSessionRemovesIt) {
  ASSERT_TRUE(save(draft()).has_value());
  // Deleting an unknown id succeeds with false; true means a draft was removed.
  EXPECT_FALSE(delete_assistant_draft(*vault_, "99999999-9999-4999-8999-999999999990").value());
  EXPECT_TRUE(delete_assistant_draft(*vault_, kDraftId).value());
  // The same id can be saved again after its deletion. Deleting the session then takes the draft's
  // row out of the table, which the count confirms.
  ASSERT_TRUE(save(draft()).has_value());
  ASSERT_TRUE(sessions::delete_session(*vault_, kS1).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM assistant_drafts"), 0);
  EXPECT_FALSE(get_assistant_draft(*vault_, kDraftId).value().has_value());
}

}  // namespace
}  // namespace talvorin::vault::testing
