// The client export snapshot over a real vault: a consistent picture while the main
// connection keeps writing, note version provenance checks and chunked audio reads.
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/client_export/client_export.hpp"

namespace talvorin::vault::testing {
namespace {

namespace ce = client_export;

// The ids ascend in their last digit. The first test adds kB before kA and still expects kA first,
// so sessions are not handed out in insertion order.
constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kLate = "aaaaaaaa-0000-4000-8000-000000000003";

// Tests write rows with plain SQL through the vault and read them back through a snapshot, so they
// can store states that the export must refuse.
class ExportTest : public TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    ASSERT_TRUE(vault_->key_provider()->store_new_key(fixed_key(1)).has_value());
  }
  ce::ClientExportSnapshot snapshot() {
    auto opened = ce::ClientExportSnapshot::open(*vault_, kTestClient);
    // The message is read only on failure, because error() may not be called on a result that
    // holds a value.
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return std::move(*opened);
  }
  // Both source and provenance are pasted into the INSERT as SQL, so callers supply the quotes.
  // The source fills three columns, as in 3,1,'transcript' for source revision, speaker revision
  // and kind; provenance fills one.
  void add_version(const std::string& session, int version, const std::string& source, const std::string& provenance) {
    NoteVersionRow row{.session = session, .version = version};
    row.document = domain::notes::summary::EditorNode::doc({domain::notes::summary::EditorNode::paragraph(
        std::vector{domain::notes::summary::EditorNode::text_node("Slept better.")})});
    row.source_sql = source;
    row.provenance_sql = provenance;
    ASSERT_TRUE(exec(row.insert_sql()).has_value());
  }
  // Returns the record as a quoted SQL literal. Its kind is always Transcript, so a kind mismatch
  // has to come from the source columns.
  static std::string provenance(std::int64_t revision, std::int64_t speaker_revision) {
    return sql_text(generated_from(domain::notes::summary::SummarySourceKind::Transcript, revision, speaker_revision)
                        .to_json_text());
  }
  // Takes the next session from the snapshot and so moves it on: a second call on the same
  // snapshot would not return the same session.
  domain::session::SessionRecord session_of(ce::ClientExportSnapshot& snap) {
    auto next = snap.next_session();
    EXPECT_TRUE(next.has_value() && next->has_value());
    return (*next)->session;
  }
};

TEST_F(ExportTest, SessionsComeOnceEachFromTheFirstRead) {
  {
    auto empty = snapshot();
    // The end of the list is a successful result holding nothing, not an error. The inner scope
    // closes this snapshot before the rows below are written.
    EXPECT_EQ(empty.next_session().value(), std::nullopt);
  }
  add_session(kB, "Audio ready");
  // The last two arguments add columns and their values to the INSERT, here an archive time and a
  // live draft.
  add_session(kA, "Needs review", "recorded", ",archived_at,live_draft", ",'t','{}'");
  add_version(kA, 1, "NULL,NULL,NULL", "NULL");
  add_version(kA, 2, "3,1,'transcript'", provenance(3, 1));
  // The snapshot has to be opened between the two groups of writes. The picture is fixed by then,
  // even though no session has been asked for: kLate, added afterwards, must not appear, and kB,
  // deleted afterwards, still must.
  auto snap = snapshot();
  add_session(kLate, "Audio ready");
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET deleted_at='t' WHERE id='") + kB + "'").has_value());

  auto first = snap.next_session();
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().message());
  EXPECT_EQ((*first)->session.id, kA);
  EXPECT_TRUE((*first)->session.archived);
  EXPECT_EQ((*first)->note_versions, (std::vector<std::int64_t>{1, 2}));
  // A live draft left without a committed transcript exports without one.
  EXPECT_FALSE((*first)->transcript.has_value());
  auto second = snap.next_session();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->session.id, kB);
  EXPECT_FALSE((*second)->transcript.has_value());
  EXPECT_EQ(snap.next_session().value(), std::nullopt);
}

TEST_F(ExportTest, NoteVersionsAreVerifiedAgainstTheirDigestAndSource) {
  add_session(kA, "Needs review");
  // A version with neither source nor provenance is valid and exports without provenance.
  add_version(kA, 1, "NULL,NULL,NULL", "NULL");
  add_version(kA, 2, "3,1,'transcript'", provenance(3, 1));
  // The columns say source revision 3 but the record says 4. The next two versions have a source
  // without a record, and a kind that differs from the record's.
  add_version(kA, 3, "3,1,'transcript'", provenance(4, 1));
  add_version(kA, 4, "3,1,'transcript'", "NULL");
  add_version(kA, 5, "3,1,'clinician_recap'", provenance(3, 1));
  // Not a provenance record at all (the table refuses text that is not JSON).
  add_version(kA, 6, "3,1,'transcript'", R"('{"sourceKind":"Transcript","sourceRevision":3,"speakerRevision":1}')");
  auto snap = snapshot();
  const auto session = session_of(snap);
  const auto first = snap.version(session, 1);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->provenance.has_value());
  EXPECT_EQ(first->version.info.finalised_by.name, "Dr Ana Reyes");
  EXPECT_EQ(first->document.header.person_name, "Ana");
  EXPECT_EQ(first->document.header.format_name, "SOAP");
  ASSERT_TRUE(first->document.header.finalised.has_value());
  EXPECT_EQ(first->document.header.finalised->version, 1);
  const auto second = snap.version(session, 2);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->version.source_revision, 3);
  EXPECT_EQ(second->provenance->source_revision, 3);
  // Each of these versions differs from the valid version 2 in one respect, and all end in the
  // same message.
  for (const int version : {3, 4, 5, 6}) {
    SCOPED_TRACE(version);
    auto refused = snap.version(session, version);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "The stored export provenance could not be verified.");
  }
  EXPECT_TRUE(snap.version(session, 2).has_value());  // the snapshot stays usable
}

TEST_F(ExportTest, AlteredNoteVersionIsRefused) {
  add_session(kA, "Needs review");
  NoteVersionRow row{.session = kA, .version = 1, .document = domain::notes::summary::EditorNode::doc()};
  // The digest has the length of a SHA-256 in hex but does not belong to the document, so the
  // comparison is what fails, not the format.
  row.sha256 = std::string(64, 'a');
  ASSERT_TRUE(exec(row.insert_sql()).has_value());
  auto snap = snapshot();
  const auto refused = snap.version(session_of(snap), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The stored note version could not be verified.");
}

TEST_F(ExportTest, AudioIsReadChunkByChunk) {
  add_session(kA, "Audio ready");
  // The object claims 150000 bytes, so its third chunk should hold 150000 - 131072 = 18928. It is
  // given 65536 instead, while the first two chunks have their full, correct size.
  ASSERT_TRUE(exec(std::string("DELETE FROM media_chunks; UPDATE media_objects SET byte_len=150000 WHERE id='m-") + kA +
                   "';"
                   "INSERT INTO media_chunks(media_id,chunk_index,data) VALUES ('m-" +
                   kA +
                   "',0,randomblob(65536)),"
                   "('m-" +
                   kA + "',1,randomblob(65536)),('m-" + kA + "',2,randomblob(65536))")
                  .has_value());
  auto snap = snapshot();
  auto reader = snap.media_reader(std::string("m-") + kA);
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> buffer(100);
  // The reader starts at 0, so one byte back would fall before the beginning. The refused seek
  // does not spoil the reader for the calls that follow.
  EXPECT_EQ(reader->seek(core::audio::SeekFrom::Current, -1).error().message, "The audio seek position is invalid.");
  ASSERT_EQ(reader->seek(core::audio::SeekFrom::Start, 65530).value(), 65530u);
  // Chunk 0 ends at 65536, so 6 bytes remain after 65530. A read stops at the chunk's edge even
  // when the buffer has room, and the next one fills all 100 from chunk 1.
  EXPECT_EQ(reader->read(buffer).value(), 6u);
  EXPECT_EQ(reader->read(buffer).value(), 100u);
  // Position 149990 lies in the third chunk. The seek itself succeeds; the wrong chunk size only
  // shows when the data is read.
  ASSERT_EQ(reader->seek(core::audio::SeekFrom::End, -10).value(), 149990u);
  auto incomplete = reader->read(buffer);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().kind, core::audio::ReadErrorKind::InvalidData);
  EXPECT_EQ(incomplete.error().message, "The stored audio is incomplete.");
  // Seeking past the end is allowed, and a read from there returns 0 bytes as at the end of a
  // file, without reporting the bad chunk.
  ASSERT_EQ(reader->seek(core::audio::SeekFrom::End, 5).value(), 150005u);
  EXPECT_EQ(reader->read(buffer).value(), 0u);
}

TEST_F(ExportTest, RecordingClientIsRefused) {
  add_session(kA, "Recording");
  // Opens the snapshot directly because the snapshot() helper expects success. The refusal comes
  // at opening, before any session is read.
  auto refused = ce::ClientExportSnapshot::open(*vault_, kTestClient);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Finish this client's recording before exporting their records.");
}

}  // namespace
}  // namespace talvorin::vault::testing
