// A session's note as the document that copies and PDFs are made from, read through the notes
// store on a real audited vault: the working note of a draft with the workspace's clinician,
// a finalised note (asked for or as the session's current note) with its finaliser, the person
// label of the version's format, review marks left out while the stored version keeps them,
// and the refusals.
#include "vault/notes/note_document.hpp"

#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/notes/note_versions.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dn = domain::notes;
namespace ds = domain::notes::summary;
using domain::notes::EvidenceSource;

constexpr const char* kDraft = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr const char* kStored = "7d444840-9dc0-11d1-b245-5ffdce74fad3";
constexpr const char* kNoNote = "7d444840-9dc0-11d1-b245-5ffdce74fad4";

class NoteDocumentTest : public TranscriptsTest {
 protected:
  // The base SetUp runs first because the statements here need its open vault. It leaves three
  // states to read: kDraft has note text but no version, kStored is marked completed but gets its
  // version from the test that uses it, and kNoNote has no note at all.
  void SetUp() override {
    TranscriptsTest::SetUp();
    ASSERT_TRUE(exec("UPDATE workspace_settings SET profile_name='Sam Rivera', profile_role='Counsellor'"));
    add_session(kDraft, "Notes draft", "notes");
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Discussed sleep.' WHERE id='") + kDraft + "'"));
    add_session(kStored, "Completed", "notes");
    add_session(kNoNote, "Audio ready");
  }
  // Leaving out the version asks for the session's note as it stands, draft or finalised; a number
  // asks for that finalised version.
  Result<dn::NoteDocument> read(const std::string& session, std::optional<std::int64_t> version = std::nullopt) {
    return notes::versions::note_document(*vault_, session, version);
  }
};

TEST_F(NoteDocumentTest, ADraftShowsItsWorkingNoteAndAFinalisedNoteItsVersion) {
  // This copy is read before finalising and kept, so the finalised document can be compared with
  // it below.
  const auto draft = read(kDraft);
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  EXPECT_EQ(draft->header.clinician.name, "Sam Rivera");
  EXPECT_EQ(draft->header.clinician.role, "Counsellor");
  EXPECT_EQ(draft->header.person_label, "client");
  EXPECT_EQ(draft->header.person_name, "Ana");
  EXPECT_EQ(draft->header.reference, "CL-001");
  EXPECT_EQ(draft->header.session_date, "2026-01-01");
  EXPECT_EQ(draft->header.format_name, "Session notes");
  EXPECT_FALSE(draft->header.finalised.has_value());
  EXPECT_EQ(
      draft->document,
      ds::EditorNode::doc({ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node("Discussed sleep.")})}));

  // finalise_note is given the revision the caller last saw, so it is read here, after SetUp has
  // changed the row.
  const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kDraft + "'");
  ASSERT_TRUE(notes::versions::finalise_note(*vault_, {kDraft, revision}).has_value());
  // The clinician who finalised it stays on the document when the profile changes later.
  ASSERT_TRUE(exec("UPDATE workspace_settings SET profile_name='Someone Else'"));
  // The session has one version, so asking for none and asking for 1 must give the same document,
  // the same clinician and version number 1.
  for (const auto& version : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
    const auto finalised = read(kDraft, version);
    ASSERT_TRUE(finalised.has_value()) << finalised.error().message();
    ASSERT_TRUE(finalised->header.finalised.has_value());
    EXPECT_EQ(finalised->header.finalised->version, 1);
    EXPECT_EQ(finalised->header.clinician.name, "Sam Rivera");
    EXPECT_EQ(finalised->document, draft->document);
  }
}

TEST_F(NoteDocumentTest, AVersionLeavesOutReviewMarksAndNamesThePersonByItsFormat) {
  NoteVersionRow row{.session = kStored, .version = 1};
  // One text node carries both a formatting mark and an evidence mark, which shows that only the
  // evidence is dropped on reading and the bold stays.
  row.document = ds::EditorNode::doc({ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(
      "Sleeping better",
      std::vector{ds::EditorMark::bold(), ds::EditorMark::evidence({EvidenceSource::recap_sentence(1)})})})});
  std::string insert = row.insert_sql();
  // The row writes a built-in format, so the person term is changed in the finished SQL text. The
  // digest covers only the document, so editing the format snapshot leaves it matching. The
  // assertion below stops the test if the snapshot no longer contains this exact text.
  const auto at = insert.find(R"("personTerm":"client")");
  ASSERT_NE(at, std::string::npos);
  insert.replace(at, std::string(R"("personTerm":"client")").size(), R"("personTerm":"serviceUser")");
  ASSERT_TRUE(exec(insert));
  // The insert adds only the version row. The session is pointed at version 1 here, because the
  // read below names no version.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET note_version=1, note_finalised_at='2026-01-02T10:00:00Z' "
                               "WHERE id='") +
                   kStored + "'"));

  const auto document = read(kStored);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->header.person_label, "service user");
  EXPECT_EQ(document->header.clinician.name, "Dr Ana Reyes");
  EXPECT_EQ(document->header.format_name, "SOAP");
  EXPECT_EQ(document->document, ds::EditorNode::doc({ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(
                                    "Sleeping better", std::vector{ds::EditorMark::bold()})})}));
  // The stored row is read directly to show that the evidence mark is left out of the copy handed
  // back and not removed from the vault.
  const auto stored =
      vault_->with_connection([](Connection& db) { return notes::versions::read_version(db, kStored, 1); });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->document, row.document);
}

TEST_F(NoteDocumentTest, RefusalsNameWhatIsMissing) {
  // Each case fails for one reason. Version 0 is refused as a number, while 3 is a possible number
  // that this session does not have. The last ID is well formed but belongs to no session, unlike
  // "nope", which fails the identifier check.
  const struct {
    const char* session;
    std::optional<std::int64_t> version;
    const char* message;
  } cases[] = {
      {"nope", std::nullopt, "Session ID is not a valid identifier."},
      {kDraft, 0, "Choose an existing note version."},
      {kDraft, 3, "This note version is unavailable."},
      {kNoNote, std::nullopt, "Create a progress note before finalising it."},
      {"7d444840-9dc0-11d1-b245-5ffdce74fad9", std::nullopt, "This session could not be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto refused = read(c.session, c.version);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
