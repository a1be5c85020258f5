// The knowledge store and record search on a real encrypted vault: sessions cut into chunks,
// reconciled, embedded and searched, and kept in step when a session is edited or archived.
#include <gtest/gtest.h>

#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/knowledge/knowledge_store.hpp"
#include "vault/search/search_store.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dk = domain::knowledge;
namespace ds = domain::session;
using namespace std::chrono;

constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";
// This stands for the embedding model in every call. It has to be 64 characters in lower case; the
// stale snapshot test shows that an upper-case letter is refused.
const std::string kPrint(64, 'c');

// Counts the places where a run of other characters begins, since chunks() needs a function that
// measures text. For "tell me" it counts at t and at m, giving 2. Only spaces and newlines
// separate words, so punctuation stays with its word, and empty text gives 0.
dk::KResult<std::size_t> words(std::string_view text) {
  std::size_t n = 0;
  bool in = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n';
    n += !space && !in;
    in = !space;
  }
  return n;
}

// A unit vector chosen by the text's first hash byte.
dk::EmbeddingVector vector_for(const std::string& text) {
  // All values are zero except a single 1, so the length is 1. The same text always gives the same
  // vector, but two texts whose hashes start with the same byte share one.
  std::vector<float> v(dk::kVectorValues, 0.0f);
  v[dk::sha256(text)[0] % dk::kVectorValues] = 1.0f;
  return *dk::EmbeddingVector::try_from(std::move(v));
}

// Every test starts with one session that holds a ten-word transcript and a note. They become
// three chunks: two of the transcript, the second being "tell me about the nightmares", and one of
// the note.
class KnowledgeStoreTest : public TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kS, "Audio ready");
    ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
    auto payload = make_payload(kS, 1, 10, 5);
    const char* texts[] = {"I", "slept", "badly", "last", "night", "tell", "me", "about", "the", "nightmares"};
    for (std::size_t i = 0; i < 10; ++i) payload.words[i].text = texts[i];
    ASSERT_TRUE(sessions::persist_transcript(*vault_, payload, ds::TranscriptOrigin::Full, std::nullopt));
    ASSERT_TRUE(
        exec(std::string("UPDATE sessions SET notes='Discussed sleep hygiene and anxiety.' WHERE id='") + kS + "'"));
  }

  // Works the dirty queue to its end; the index entries each reconciliation returned.
  std::size_t drain() {
    std::size_t entries = 0;
    // Ten rounds are far more than one session needs. The limit turns a queue that never empties
    // into a test failure instead of an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
      auto snapshot = knowledge::knowledge_source_snapshot(*vault_);
      EXPECT_TRUE(snapshot) << snapshot.error().message();
      // An empty optional means that no session is waiting, which is the normal way out. A real
      // error has already been reported by the line above.
      if (!snapshot || !*snapshot) return entries;
      auto chunks = (*snapshot)->chunks(words);
      EXPECT_TRUE(chunks) << chunks.error().message();
      auto reconciled = knowledge::reconcile_knowledge_source(*vault_, **snapshot, std::move(*chunks), kPrint);
      EXPECT_TRUE(reconciled) << reconciled.error().message();
      // An empty result means the session changed after its snapshot, and the next round tries
      // again. The entries counted are the chunks that still have a usable vector, so a first
      // drain, before embedding, gives 0.
      if (reconciled && *reconciled) entries += (*reconciled)->size();
    }
    ADD_FAILURE() << "the queue did not drain";
    return entries;
  }

  void embed_all() {
    // The loop ends because committed chunks are no longer pending. A failed assertion also leaves
    // it.
    while (true) {
      // A batch of 32 is accepted, while 33 is refused, as the stale snapshot test checks.
      auto pending = knowledge::pending_knowledge_embeddings(*vault_, kPrint, 32);
      ASSERT_TRUE(pending);
      if (pending->empty()) return;
      std::vector<dk::EmbeddingVector> vectors;
      // Vectors are matched to the pending chunks by position, so they must be built in the same
      // order.
      for (const auto& p : *pending) vectors.push_back(vector_for(p.embedding_text()));
      auto committed = knowledge::commit_knowledge_embeddings(*vault_, *pending, std::move(vectors), kPrint);
      ASSERT_TRUE(committed) << committed.error().message();
      EXPECT_EQ(committed->size(), pending->size());
    }
  }

  std::vector<std::string> search(const std::string& query) {
    // The fixed day keeps the result independent of the clock. Only the lexical hits are passed on
    // to the second step, so this helper finds words and needs no vectors.
    auto snapshot = search::search_snapshot(*vault_, query, year_month_day{year{2026}, January, day{20}}, {});
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    if (!snapshot) return {};
    auto candidates = search::search_candidates(*vault_, snapshot->lexical_hits, snapshot->scope);
    EXPECT_TRUE(candidates) << candidates.error().message();
    std::vector<std::string> texts;
    for (const auto& c : candidates.value_or(std::vector<search::SearchCandidate>{})) texts.push_back(c.chunk.text);
    return texts;
  }

  // Reads the full-text index directly. An empty search is not proof that the text is gone,
  // because a queued session is left out of searches while its index rows may remain.
  std::int64_t fts_rows(const std::string& word) {
    return count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH '" + word + "'");
  }
};

TEST_F(KnowledgeStoreTest, ChunksAreSearchableByWordsAndKeepTheirVectors) {
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE kind='transcript'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE kind='clinician_note'"), 1);

  auto hits = search("nightmares");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], "tell me about the nightmares");
  EXPECT_EQ(search("anxiety"), std::vector<std::string>{"Discussed sleep hygiene and anxiety."});
  EXPECT_TRUE(search("zebra").empty());
  // A filter-only query lists the newest records.
  EXPECT_EQ(search("in notes"), std::vector<std::string>{"Discussed sleep hygiene and anxiety."});

  embed_all();
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE vector IS NULL"), 0);
  auto quantized = knowledge::quantized_knowledge_index_entries(*vault_, kPrint);
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->size(), 3u);
  std::vector<domain::Uuid> ids;
  for (const auto& q : *quantized) ids.push_back(q.metadata.id);
  EXPECT_EQ(knowledge::usable_knowledge_ids(*vault_, kPrint, ids)->size(), 3u);
  // The id is a known one repeated, so an unknown id cannot be the cause: a list of 101 is refused
  // where the list of three passed.
  EXPECT_FALSE(knowledge::usable_knowledge_ids(*vault_, kPrint, std::vector<domain::Uuid>(101, ids[0])));

  // A change that leaves every text as it was keeps every id and vector.
  const std::string before = text(
      "SELECT group_concat(id || indexed_at, ',') FROM (SELECT * FROM knowledge_chunks "
      "ORDER BY id)");
  // Plain SQL is enough to queue the session again, with no call to the knowledge store.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET session_date='2026-01-02' WHERE id='") + kS + "'"));
  EXPECT_TRUE(search("nightmares").empty());  // queued sessions are not searched
  // All three chunks come back with their vectors, so nothing has to be embedded again.
  EXPECT_EQ(drain(), 3u);
  // Comparing indexed_at as well as the id shows that the rows were kept, and not deleted and
  // written anew with the same ids.
  EXPECT_EQ(text("SELECT group_concat(id || indexed_at, ',') FROM (SELECT * FROM knowledge_chunks ORDER BY id)"),
            before);
  EXPECT_EQ(search("nightmares").size(), 1u);
}

// The reload of the index reads every chunk: a range of row ids at a time, each on the row ids
// themselves, so no read of it holds the connection for the whole table; chunks on either side of a
// range's end are all read.
TEST_F(KnowledgeStoreTest, TheIndexReloadReadsTheChunksARangeOfRowIdsAtATime) {
  drain();
  embed_all();
  // Moves one chunk far up so that the row ids span three ranges: the low ids in the first, none
  // in the second, and one in the third. An empty range in the middle must not end the reload
  // early.
  ASSERT_TRUE(exec("UPDATE knowledge_chunks SET rowid=" + std::to_string(2 * knowledge::kReloadRowRange + 5) +
                   " WHERE rowid=(SELECT max(rowid) FROM knowledge_chunks)"));
  std::vector<std::string> statements;
  // SQLite takes a plain C function pointer, so the lambda captures nothing and gets the vector
  // through the context argument. For a statement event the third argument is the prepared
  // statement, and sqlite3_sql returns its text with the ?2 placeholder still in it, which the
  // filter below looks for.
  const auto trace = [](unsigned, void* context, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  // Tracing belongs to one connection and keeps a pointer to the local vector, so it has to be
  // switched off again before the test ends.
  const auto traced = [&](bool on) {
    ASSERT_TRUE(vault_->with_connection([&](Connection& db) -> Status {
      sqlite3_trace_v2(db.handle(), on ? SQLITE_TRACE_STMT : 0, on ? +trace : nullptr, on ? &statements : nullptr);
      return {};
    }));
  };
  traced(true);
  auto quantized = knowledge::quantized_knowledge_index_entries(*vault_, kPrint);
  traced(false);
  ASSERT_TRUE(quantized) << quantized.error().message();
  EXPECT_EQ(quantized->size(), 3u);

  std::vector<std::string> ranges;
  for (const auto& sql : statements)
    if (sql.find("k.rowid>?2") != std::string::npos) ranges.push_back(sql);
  EXPECT_EQ(ranges.size(), 3u);
  // The query plan below uses the first entry, so an empty list must stop the test here.
  ASSERT_FALSE(ranges.empty());
  auto details = vault_->with_connection([&](Connection& db) -> Result<std::vector<std::string>> {
    // The plan can be asked for without binding the parameters. Column 3 of each row holds the
    // readable description of the step.
    auto stmt = TRY(db.prepare_or_error("EXPLAIN QUERY PLAN " + ranges.front()));
    std::vector<std::string> out;
    while (TRY(stmt.next_row())) out.push_back(stmt.text(3));
    return out;
  });
  ASSERT_TRUE(details) << details.error().message();
  ASSERT_FALSE(details->empty());
  // The outermost step must look up k by its row id. A scan there would walk the whole table for
  // every range.
  EXPECT_NE(details->front().find("SEARCH k USING INTEGER PRIMARY KEY"), std::string::npos) << details->front();
  for (const auto& detail : *details) {
    for (const char* table : {"SCAN k", "SCAN s", "SCAN c"}) EXPECT_EQ(detail.find(table), std::string::npos) << detail;
  }
}

TEST_F(KnowledgeStoreTest, EditedAndArchivedTextLeavesNoTrace) {
  drain();
  embed_all();
  ASSERT_EQ(fts_rows("anxiety"), 1);
  ASSERT_TRUE(
      exec(std::string("UPDATE sessions SET notes='Discussed sleep hygiene and worry.' WHERE id='") + kS + "'"));
  EXPECT_EQ(drain(), 2u);  // the transcript chunks keep their vectors; the edited note waits for one
  EXPECT_TRUE(search("anxiety").empty());
  // The old word has left the index itself, not just the search results.
  EXPECT_EQ(fts_rows("anxiety"), 0);
  EXPECT_EQ(search("worry").size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE kind='clinician_note' AND vector IS NULL"), 1);

  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='t' WHERE id='") + kS + "'"));
  // The chunks are gone as soon as the row is archived, before any drain has run.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(fts_rows("nightmares") + fts_rows("worry"), 0);
  EXPECT_EQ(drain(), 0u);
  EXPECT_TRUE(search("nightmares").empty());
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_dirty_sessions"), 0);
  EXPECT_TRUE(knowledge::quantized_knowledge_index_entries(*vault_, kPrint)->empty());

  // Restoring the session queues it again, and its chunks return only through the drain. Search by
  // words then works without embedding.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at=NULL WHERE id='") + kS + "'"));
  drain();
  EXPECT_EQ(search("nightmares").size(), 1u);
  // Deleting needs no drain either: chunks and index rows go along with the session.
  ASSERT_TRUE(exec(std::string("DELETE FROM sessions WHERE id='") + kS + "'"));
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(fts_rows("nightmares"), 0);
}

TEST_F(KnowledgeStoreTest, StaleSnapshotWritesNothing) {
  auto snapshot = knowledge::knowledge_source_snapshot(*vault_);
  ASSERT_TRUE(snapshot && *snapshot);
  auto chunks = (*snapshot)->chunks(words);
  ASSERT_TRUE(chunks);
  // The note changes between the snapshot and the write, so the chunks in hand describe text that
  // no longer exists.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='changed' WHERE id='") + kS + "'"));
  auto reconciled = knowledge::reconcile_knowledge_source(*vault_, **snapshot, std::move(*chunks), kPrint);
  ASSERT_TRUE(reconciled);
  // A stale snapshot is not an error: the call succeeds with an empty optional, and the session
  // stays queued for another attempt.
  EXPECT_FALSE(*reconciled);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_dirty_sessions"), 1);
  EXPECT_FALSE(knowledge::pending_knowledge_embeddings(*vault_, kPrint, 33));
  // The length is right, 63 plus 1, so the upper-case letter alone causes the refusal.
  EXPECT_FALSE(knowledge::pending_knowledge_embeddings(*vault_, std::string(63, 'c') + "C", 1));
}

TEST_F(KnowledgeStoreTest, RetargetMovesChunksToTheNewModel) {
  drain();
  embed_all();
  const std::string next(64, 'd');
  auto moved = knowledge::retarget_knowledge(*vault_, next);
  ASSERT_TRUE(moved);
  // Every chunk is moved at once; the second call finds nothing left to move.
  EXPECT_EQ(moved->size(), 3u);
  EXPECT_TRUE(knowledge::retarget_knowledge(*vault_, next)->empty());
  // Vectors of the former model do not count for the new one, so all three chunks wait to be
  // embedded again.
  EXPECT_EQ(knowledge::pending_knowledge_embeddings(*vault_, next, 32)->size(), 3u);
  // Taking a batch of one shows that only the chunks handed in are marked as failed.
  auto pending = knowledge::pending_knowledge_embeddings(*vault_, next, 1);
  ASSERT_TRUE(knowledge::mark_knowledge_embeddings_failed(*vault_, *pending, next));
  EXPECT_EQ(knowledge::failed_knowledge_embedding_count(*vault_, next).value(), 1u);
}

}  // namespace
}  // namespace talvorin::vault::testing
