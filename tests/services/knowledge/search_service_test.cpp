// The whole search on a real encrypted vault with a deterministic engine: words map to fixed
// vector dimensions and the reranker scores the share of query words a document holds, so the
// refresh loop, fusion, grouping and reranking give exact results.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain/search/search_text.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_engine.hpp"
#include "services/knowledge/knowledge_service.hpp"
#include "services/knowledge/search_service.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::knowledge {
namespace {

namespace dk = domain::knowledge;
namespace ds = domain::notes::summary;
namespace dss = domain::session;
using vault::testing::kTestClient;

// The two sessions of SetUp(). Both hold "sleep", while "nightmares" occurs only in kS and
// "stress" only in kT, so a test can pick a query by which session should answer.
constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kT = "aaaaaaaa-0000-4000-8000-000000000002";

// Lower-cased words as the search domain splits them. Token counts, vectors and rerank scores of
// the test engine all rest on this split, so they agree with each other.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto [from, to] : domain::search::word_spans(text))
    out.push_back(domain::search::lower(text.substr(from, to - from)));
  return out;
}

// An engine without a model: every answer follows from the words alone, so the same text gets the
// same vector and score on each run. Public fields let a test script refusals and queue waits, and
// the counters show what the service asked for.
class WordEngine final : public KnowledgeEngine {
 public:
  // Constant, so chunks stored by one pass still belong to this engine in the next. The test of
  // another model uses a different letter to get a fingerprint that differs.
  std::string fingerprint() override { return std::string(64, 'e'); }
  bool ready() override { return true; }
  bool counts_exact() override { return true; }
  // Must stay the same formula as the counts embed() reports, words plus one: "Walking plan
  // agreed." counts 4 in both. If they drift apart, ordinary passages look like the CountDiffers
  // case.
  Result<std::size_t> count_tokens(EmbeddingRole, std::string_view text) override { return words_of(text).size() + 1; }
  Result<EmbeddingOutcome> embed(EmbeddingRole role, std::vector<std::string> texts, std::stop_token,
                                 const EngineWait& wait) override {
    // Runs for documents and queries alike, and before any refusal.
    if (while_waiting) while_waiting(wait);
    // Only documents are refused; a query holding the word is still embedded. One matching text
    // refuses the whole batch, and the match is a case-sensitive substring of the raw text.
    if (!refuse_word.empty() && role == EmbeddingRole::Document &&
        std::ranges::any_of(texts, [&](const std::string& t) { return t.find(refuse_word) != std::string::npos; })) {
      switch (refuse) {
        case Refuse::TooLong:
          // The first two cases and OtherCode return a successful result that carries a refusal,
          // whereas EngineDown returns an error. The service has to handle both shapes.
          return EmbeddingOutcome{{}, EmbeddingRefusal::InputTooLong, false};
        case Refuse::BadVector:
          return EmbeddingOutcome{{}, EmbeddingRefusal::InvalidVector, false};
        case Refuse::OtherCode:
          return EmbeddingOutcome{{}, EmbeddingRefusal::Other, false};
        case Refuse::EngineDown:
          return std::unexpected(WorkspaceError::model_unavailable("down"));
        case Refuse::CountDiffers: {
          EmbeddingOutcome out;
          // The vector itself is valid, of unit length with a single 1, so only the reported count
          // can be the reason for refusing it: 9999 against the handful that count_tokens() gives
          // for a short passage.
          std::vector<float> v(dk::kVectorValues, 0.0f);
          v[0] = 1.0f;
          out.embeddings.vectors.push_back(*dk::EmbeddingVector::try_from(std::move(v)));
          out.embeddings.token_counts.push_back(9999);
          return out;
        }
      }
    }
    EmbeddingOutcome out;
    for (const auto& text : texts) {
      std::vector<float> v(dk::kVectorValues, 0.0f);
      auto words = words_of(text);
      // The word's digest picks its dimension, so texts sharing a word point partly the same way
      // and a repeated word weighs more. Different words may land in the same dimension.
      for (const auto& w : words) v[dk::sha256(w)[0] % dk::kVectorValues] += 1.0f;
      // Without this a text with no words would have length zero, and the scaling below would
      // divide by zero.
      v[511] += 0.01f;  // never all zero
      float norm = 0;
      for (float x : v) norm += x * x;
      // Scales to unit length. The squared length is summed in full before any value changes: one
      // word in a dimension of its own gives 1 + 0.0001, so both values are divided by the root of
      // 1.0001.
      for (float& x : v) x /= std::sqrt(norm);
      out.embeddings.vectors.push_back(*dk::EmbeddingVector::try_from(std::move(v)));
      out.embeddings.token_counts.push_back(words.size() + 1);
    }
    // Counts calls, not texts; the test of the cached query vector compares this before and after
    // a repeated search.
    if (role == EmbeddingRole::Query) ++query_embeddings;
    return out;
  }
  Result<std::optional<std::vector<double>>> rerank(std::string query, std::vector<std::string> documents,
                                                    std::stop_token) override {
    ++rerank_calls;
    // The score is the share of query words found in a document. For "sleep plan", "Sleep hygiene
    // plan agreed." scores 2/2 = 1.0 and a text with only "sleep" scores 1/2 = 0.5. Repeats in a
    // document add nothing; a word repeated in the query counts each time.
    auto wanted = words_of(query);
    std::vector<double> scores;
    for (const auto& d : documents) {
      auto have = words_of(d);
      std::set<std::string> set(have.begin(), have.end());
      double hits = 0;
      for (const auto& w : wanted) hits += set.contains(w);
      // A query without words scores 0 everywhere instead of dividing by zero.
      scores.push_back(wanted.empty() ? 0.0 : hits / static_cast<double>(wanted.size()));
    }
    return std::optional(std::move(scores));
  }
  void release_tokenizer() override { ++tokenizer_releases; }
  // Documents holding `refuse_word` are answered this way instead of embedded.
  enum class Refuse { TooLong, BadVector, CountDiffers, OtherCode, EngineDown };
  // Empty means nothing is refused, which is how each test starts.
  std::string refuse_word;
  Refuse refuse = Refuse::TooLong;
  // Runs before each embedding, as the engine queue would: tells the caller its place, then grants.
  std::function<void(const EngineWait&)> while_waiting;
  int query_embeddings = 0;
  int rerank_calls = 0;
  int tokenizer_releases = 0;
};

// Builds the search on the vault fixture with two transcribed sessions, one of them with notes.
// SetUp() ends with a settled index, so what a test sees afterwards comes from its own changes.
class SearchServiceTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    // The sessions are stored before the service exists and source_changed() is not called for
    // them, so the passes in settle() must find them without being told.
    session(kS, {"I", "slept", "badly", "last", "night", "tell", "me", "about", "the", "nightmares"});
    session(kT, {"work", "stress", "keeps", "me", "awake", "sleep", "has", "been", "poor", "lately"});
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Sleep hygiene plan agreed.' WHERE id='") + kS + "'"));
    engine = std::make_shared<WordEngine>();
    knowledge = KnowledgeService::create(vault_, engine);
    search = std::make_shared<SearchService>(vault_, knowledge);
    settle();
  }
  // Stores a transcript through the vault's own steps: the run is begun before its result is
  // persisted. make_payload() supplies as many words as needed and the loop replaces only their
  // text.
  void session(const std::string& id, const std::vector<std::string>& words) {
    add_session(id, "Audio ready");
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, id).has_value());
    auto payload = vault::testing::make_payload(id, 1, words.size(), 5);
    for (std::size_t i = 0; i < words.size(); ++i) payload.words[i].text = words[i];
    ASSERT_TRUE(vault::sessions::persist_transcript(*vault_, payload, dss::TranscriptOrigin::Full, std::nullopt));
  }
  // Refresh passes until the index has nothing left to do.
  void settle() {
    // The bound turns an index that never becomes idle into a failure instead of a hang. A failed
    // assertion here leaves only settle(), not the test that called it.
    for (int i = 0; i < 100; ++i) {
      auto outcome = knowledge->tick();
      ASSERT_TRUE(outcome) << outcome.error().message();
      if (*outcome == PassOutcome::Idle) return;
    }
    FAIL() << "the index did not settle";
  }
  // `id` is the request id: the reply repeats it, and rerank() and is_current() use it to name
  // this search. The empty last field means no filters.
  Result<nlohmann::ordered_json> run(const std::string& query, const std::string& id) {
    return search->search(SearchInput{query, id, {}});
  }
  // Flattens clients, sessions and matches into the excerpts, in the order of the reply.
  static std::vector<std::string> texts(const nlohmann::ordered_json& reply) {
    std::vector<std::string> out;
    for (const auto& client : reply["groups"])
      for (const auto& session : client["sessions"])
        for (const auto& match : session["matches"]) out.push_back(match["excerpt"]["text"]);
    return out;
  }
  std::shared_ptr<WordEngine> engine;
  std::shared_ptr<KnowledgeService> knowledge;
  std::shared_ptr<SearchService> search;
  // Request ids. Where a test uses both, kB belongs to the later search, which replaces the one
  // under kA.
  const std::string kA = "11111111-1111-4111-8111-111111111111";
  const std::string kB = "22222222-2222-4222-8222-222222222222";
};

TEST_F(SearchServiceTest, LexicalThenRerankedResultsGroupedByClientAndSession) {
  // A settled index has embedded every chunk; the vector part of the search depends on it.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE vector IS NULL"), 0);
  auto first = run("sleep", kA);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["requestId"], kA);
  EXPECT_EQ((*first)["parsed"]["freeText"], "sleep");
  auto refined = search->rerank({kA});
  ASSERT_TRUE(refined) << refined.error().message();
  EXPECT_EQ((*refined)["phase"], "reranked");
  // Both sessions belong to the one test client, so there is one group with two sessions under it.
  ASSERT_EQ((*refined)["groups"].size(), 1u);
  const auto& client = (*refined)["groups"][0];
  EXPECT_EQ(client["clientId"], kTestClient);
  EXPECT_EQ(client["clientName"], "Ana");
  // Both sessions hold the word; the reranker puts whole-word matches first.
  auto found = texts(*refined);
  EXPECT_GE(found.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& s : client["sessions"]) sessions.insert(s["sessionId"]);
  EXPECT_EQ(sessions, (std::set<std::string>{kS, kT}));
  const auto& match = client["sessions"][0]["matches"][0];
  EXPECT_FALSE(match["excerpt"]["highlights"].empty());
  // One call in total: the first reply came without the reranker, and only refining asked for it.
  EXPECT_EQ(engine->rerank_calls, 1);

  // The query vector is cached: the same words again need no embedding.
  const int embedded = engine->query_embeddings;
  // The second search has a new request id but the same words, so reuse of the vector must not
  // hinge on the id.
  ASSERT_TRUE(run("sleep", kB));
  ASSERT_TRUE(search->rerank({kB}));
  EXPECT_EQ(engine->query_embeddings, embedded);
}

TEST_F(SearchServiceTest, FilterOnlyQueriesAnswerAtOnce) {
  // These words are read as a filter and leave no free text to rank, so the first reply is already
  // the final one. Only the written notes come back, not the transcripts.
  auto reply = run("in notes", kA);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["phase"], "filtered");
  EXPECT_EQ(texts(*reply), std::vector<std::string>{"Sleep hygiene plan agreed."});
  // Refining such a search is no error: it answers with the phase "filtered" again.
  auto again = search->rerank({kA});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["phase"], "filtered");
}

TEST_F(SearchServiceTest, NewerSearchesAndCancelsMakeOlderOnesStale) {
  ASSERT_TRUE(run("nightmares", kA));
  EXPECT_TRUE(search->is_current({kA}).value());
  ASSERT_TRUE(run("stress", kB));
  // Starting kB is enough to make kA stale; nobody has to cancel it.
  EXPECT_FALSE(search->is_current({kA}).value());
  EXPECT_EQ(search->rerank({kA}).error().message(), "Start a new search to see current results.");
  // Drops the current search without starting another. Refining it then reports Cancelled, so a
  // caller can tell this by the code.
  search->invalidate();
  EXPECT_FALSE(search->is_current({kB}).value());
  EXPECT_EQ(search->rerank({kB}).error().code(), WorkspaceErrorCode::Cancelled);
  // The all-zero id is refused as a request id although the query is fine; the next check keeps id
  // and query valid and has the filter refused.
  EXPECT_EQ(run("sleep", "00000000-0000-0000-0000-000000000000").error().message(),
            "Start a new search before continuing.");
  EXPECT_EQ(search->search(SearchInput{"sleep", kA, {"Date"}}).error().message(),
            "Update your search filters and try again.");
}

TEST_F(SearchServiceTest, EditedOrArchivedSessionsLeaveNothingBehind) {
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Plan agreed.' WHERE id='") + kS + "'"));
  // The SQL above changes the row without telling the service. source_changed() queues the session
  // and settle() works the queue off; without both, the index would still hold the old notes.
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  auto reply = run("hygiene", kA);
  ASSERT_TRUE(reply);
  auto refined = search->rerank({kA});
  ASSERT_TRUE(refined);
  for (const auto& text : texts(*refined)) EXPECT_EQ(text.find("hygiene"), std::string::npos) << text;
  // Asks the full-text table directly: a reply without the word could also come from filtering at
  // search time, while the old words must be gone from storage.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'hygiene'"), 0);

  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='t' WHERE id='") + kS + "'"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  ASSERT_TRUE(run("nightmares", kB));
  auto gone = search->rerank({kB});
  ASSERT_TRUE(gone);
  // The vector scan has no minimum score, so the other session still answers; the archived
  // one never does.
  for (const auto& client : (*gone)["groups"])
    for (const auto& session : client["sessions"]) EXPECT_NE(session["sessionId"], kS);
  for (const auto& text : texts(*gone)) EXPECT_EQ(text.find("nightmares"), std::string::npos) << text;
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'nightmares'"), 0);
}

// Looking for chunks of another model reads every chunk: a settled index does it no more after an
// edit (each write wakes a pass), and a reload of the index (an unlock, a client's change) asks again.
TEST_F(SearchServiceTest, ChunksOfAnotherModelAreLookedForUntilNoneIsLeftThenAgainAfterAReload) {
  std::vector<std::string> statements;
  // SQLite calls this as each statement starts, with the context pointer given at registration and
  // the prepared statement. It captures nothing, so the unary plus below can turn it into the
  // plain function pointer that SQLite takes.
  const auto trace = [](unsigned, void* context, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  const auto traced = [&](bool on) {
    ASSERT_TRUE(vault_->with_connection([&](vault::Connection& db) -> Status {
      // Switching off clears callback and context too, so the connection keeps no pointer to
      // `statements`, which ends with this test.
      sqlite3_trace_v2(db.handle(), on ? SQLITE_TRACE_STMT : 0, on ? +trace : nullptr, on ? &statements : nullptr);
      return {};
    }));
  };
  const auto looked = [&] {
    // Recognises the lookup by a piece of its SQL. Rewording that query in the service makes this
    // count zero without the lookup being gone, so change both together.
    return std::count_if(statements.begin(), statements.end(),
                         [](const std::string& sql) { return sql.find("model_fingerprint!=") != std::string::npos; });
  };
  traced(true);
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Plan agreed.' WHERE id='") + kS + "'"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  traced(false);
  // Shows that the trace was live; otherwise the zero below would prove nothing.
  EXPECT_GT(statements.size(), 0u);
  EXPECT_EQ(looked(), 0);

  const std::string other(64, 'f');
  // Makes every chunk look as if another model's index had been left behind: a fingerprint that is
  // not the engine's, and no vector.
  ASSERT_TRUE(exec("UPDATE knowledge_chunks SET model_fingerprint='" + other + "', vector=NULL, indexed_at=NULL"));
  // This reloads the index, which makes it look for foreign chunks once more. The counts below
  // then expect none under the old fingerprint and a vector in every chunk.
  ASSERT_TRUE(knowledge->client_state_changed(kTestClient));
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE model_fingerprint='" + other + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE vector IS NULL"), 0);
}

// A SOAP note of the session: each section a heading and one paragraph (none when empty).
ds::EditorNode soap_note(const std::vector<std::string>& sections) {
  // `sections` needs four entries in this order, with an empty string for a section without text;
  // the loop reads all four without checking the size.
  const char* titles[] = {"Subjective", "Objective", "Assessment", "Plan"};
  std::vector<ds::EditorNode> nodes;
  for (std::size_t i = 0; i < 4; ++i) {
    nodes.push_back(ds::EditorNode::heading(3, std::vector{ds::EditorNode::text_node(titles[i])}));
    if (!sections[i].empty())
      nodes.push_back(ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(sections[i])}));
  }
  return ds::EditorNode::doc(std::move(nodes));
}

TEST_F(SearchServiceTest, TheNoteIsIndexedSectionBySectionAndFollowsFinalisingAmendingAndArchiving) {
  namespace nf = domain::notes;
  const std::string s(kS);
  const auto soap = *nf::builtin_format("soap");
  // The generated and the edited document differ only in the plan, so a search for a word of
  // either shows which one was indexed. The row starts at revision 1, the revision that
  // finalise_note() is given further down.
  ASSERT_TRUE(
      exec("INSERT INTO session_summaries(session_id,generated_document,generated_json,edited_document,"
           "provenance,format_id,format_snapshot,source_revision,source_kind,speaker_revision,revision,"
           "generation,created_at,updated_at) VALUES ('" +
           s + "','" + ds::to_json_text(soap_note({"Recurring dreams of falling.", "", "", "Old plan."})) + "','{}','" +
           ds::to_json_text(soap_note({"Recurring dreams of falling.", "", "", "Practise grounding nightly."})) +
           "','{}','soap','" + nf::to_json_text(soap) + "',1,'transcript',0,1,1,'t','t')"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  struct Row {
    std::string section, source;
    std::int64_t version, finalised, homework;
    std::string text, id;
  };
  // Reads the session's note chunks in the order they were stored, so index 0 is the subjective
  // section and 1 the plan. A missing note version becomes 0, which therefore stands for a draft.
  // A failed read gives an empty list, and the size checks of the callers catch it.
  auto note_chunks = [&] {
    std::vector<Row> out;
    auto rows = vault_->with_connection([&](vault::Connection& db) -> Result<std::vector<Row>> {
      auto stmt = TRY(db.prepare_or_error(
          "SELECT section_key,source_ref,COALESCE(note_version,0),finalised,is_homework,text,id,format_id,"
          "speaker_role FROM knowledge_chunks WHERE session_id=?1 AND kind='note_section' ORDER BY rowid"));
      stmt.bind(1, s);
      std::vector<Row> rows;
      while (TRY(stmt.next_row())) {
        EXPECT_EQ(stmt.text(7), "soap");
        EXPECT_EQ(stmt.text(8), "unknown");
        rows.push_back({stmt.text(0), stmt.text(1), stmt.integer(2), stmt.integer(3), stmt.integer(4), stmt.text(5),
                        stmt.text(6)});
      }
      return rows;
    });
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : out;
  };
  // Taken from the format itself, so the homework flag is checked against the format's own setting
  // for the plan and not a copy of it.
  const bool plan_is_homework = soap.section("plan") && soap.section("plan")->follow_up;
  // The draft: its edited text, one chunk per section that holds text, no version yet.
  auto draft = note_chunks();
  // Four headings but two sections with text: a heading alone makes no chunk.
  ASSERT_EQ(draft.size(), 2u);
  EXPECT_EQ(draft[0].section, "subjective");
  EXPECT_EQ(draft[0].source, R"({"kind":"note_section","sectionKey":"subjective","noteVersion":null,"part":0})");
  EXPECT_EQ(draft[1].section, "plan");
  EXPECT_NE(draft[1].text.find("Practise grounding nightly."), std::string::npos) << draft[1].text;
  EXPECT_EQ(draft[1].finalised, 0);
  EXPECT_EQ(draft[1].homework, plan_is_homework ? 1 : 0);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'old'"), 0) << "the generated text";

  // Finalised: the same sections name version 1 and keep their ids.
  ASSERT_TRUE(vault::notes::versions::finalise_note(*vault_, {s, 1}));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  auto finalised = note_chunks();
  ASSERT_EQ(finalised.size(), 2u);
  EXPECT_EQ(finalised[1].source, R"({"kind":"note_section","sectionKey":"plan","noteVersion":1,"part":0})");
  EXPECT_EQ(finalised[1].version, 1);
  EXPECT_EQ(finalised[1].finalised, 1);
  // Finalising changes the version, the flag and the source of the chunk but not its identity, so
  // anything that refers to it by id still finds it.
  EXPECT_EQ(finalised[1].id, draft[1].id);
  auto found = run("grounding", kA);
  ASSERT_TRUE(found) << found.error().message();
  auto refined = search->rerank({kA});
  ASSERT_TRUE(refined) << refined.error().message();
  const auto& match = (*refined)["groups"][0]["sessions"][0]["matches"][0];
  EXPECT_EQ(match["kind"], "note_section");
  EXPECT_EQ(match["source"]["kind"], "note_section");
  EXPECT_EQ(match["source"]["sectionKey"], "plan");
  EXPECT_EQ(match["source"]["noteVersion"], 1);

  // Amended, edited and finalised again: the old wording leaves the index entirely.
  auto revision = count("SELECT revision FROM session_summaries WHERE session_id='" + s + "'");
  ASSERT_TRUE(vault::notes::versions::amend_note(*vault_, {s, revision}));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  auto reopened = note_chunks();
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[1].finalised, 0);
  EXPECT_EQ(reopened[1].version, 0) << "a reopened note is a draft again";
  // The edit raises the revision by hand because it bypasses the vault's functions; the next
  // finalise reads the new value back from the row.
  ASSERT_TRUE(
      exec("UPDATE session_summaries SET edited_document='" +
           ds::to_json_text(soap_note({"Recurring dreams of falling.", "", "", "Practise breathing nightly."})) +
           "',revision=revision+1 WHERE session_id='" + s + "'"));
  ASSERT_TRUE(vault::notes::versions::finalise_note(
      *vault_, {s, count("SELECT revision FROM session_summaries WHERE session_id='" + s + "'")}));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  auto amended = note_chunks();
  ASSERT_EQ(amended.size(), 2u);
  // The amendment becomes version 2 and does not overwrite version 1, yet the index holds only the
  // latest wording, as the next two checks show.
  EXPECT_EQ(amended[1].version, 2);
  EXPECT_NE(amended[1].text.find("breathing"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'grounding'"), 0);
  ASSERT_TRUE(run("grounding", kB));
  auto gone = search->rerank({kB});
  ASSERT_TRUE(gone);
  // Other passages may still answer by vector similarity, so the test looks for the old word in
  // the excerpts and does not expect an empty reply.
  for (const auto& text : texts(*gone)) EXPECT_EQ(text.find("grounding"), std::string::npos) << text;

  // Archived: no note chunk remains, nor its words.
  ASSERT_TRUE(exec("UPDATE sessions SET archived_at='t' WHERE id='" + s + "'"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  EXPECT_TRUE(note_chunks().empty());
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'breathing'"), 0);
}

TEST_F(SearchServiceTest, WholeNotesEmptyDraftsAndNotesThatNoLongerMatchTheirDigest) {
  const std::string s = "aaaaaaaa-0000-4000-8000-000000000003";
  add_session(s, "Notes draft", "notes");
  ASSERT_TRUE(exec("UPDATE sessions SET notes='Walked daily.' WHERE id='" + s + "'"));
  // A session that has only notes keeps its revision in its own row, not in `session_summaries` as
  // in the test before.
  ASSERT_TRUE(
      vault::notes::versions::finalise_note(*vault_, {s, count("SELECT revision FROM sessions WHERE id='" + s + "'")}));
  ASSERT_TRUE(knowledge->source_changed(s));
  settle();
  // A notes-only note follows no section list: one whole-note chunk, kept as a note section.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE session_id='" + s +
                  "' AND kind='note_section' AND section_key IS NULL AND note_version=1 AND finalised=1 AND "
                  "source_ref='{\"kind\":\"note_document\",\"noteVersion\":1,\"part\":0}'"),
            1);
  // The notes are indexed a second time under their own kind, so finalising adds the note chunk
  // beside this one and does not replace it.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_chunks WHERE session_id='" + s + "' AND kind='clinician_note'"), 1);

  // A draft that found nothing to write stores no document: no note chunk, the transcript stays.
  ASSERT_TRUE(
      exec("INSERT INTO session_summaries(session_id,generated_document,generated_json,provenance,format_id,"
           "format_snapshot,source_revision,source_kind,speaker_revision,revision,generation,created_at,"
           "updated_at) VALUES ('" +
           std::string(kT) + "','null','{}','{}','soap','" +
           domain::notes::to_json_text(*domain::notes::builtin_format("soap")) + "',1,'transcript',0,1,1,'t','t')"));
  ASSERT_TRUE(knowledge->source_changed(kT));
  settle();
  EXPECT_EQ(
      count(std::string("SELECT count(*) FROM knowledge_chunks WHERE session_id='") + kT + "' AND kind='note_section'"),
      0);
  EXPECT_GT(
      count(std::string("SELECT count(*) FROM knowledge_chunks WHERE session_id='") + kT + "' AND kind='transcript'"),
      0);

  // The trigger keeps stored versions from being changed. It has to go before the next statement
  // can make digest and content disagree.
  ASSERT_TRUE(exec("DROP TRIGGER note_versions_immutable"));
  ASSERT_TRUE(exec("UPDATE note_versions SET sha256='" + std::string(64, '0') + "' WHERE session_id='" + s + "'"));
  ASSERT_TRUE(knowledge->source_changed(s));
  // A single pass, not settle(), which would fail the test on the very error expected here.
  auto refused = knowledge->tick();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The local knowledge index could not be updated.");
  // The queue keeps the session for another try.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_dirty_sessions WHERE session_id='" + s + "'"), 1);
}

TEST_F(SearchServiceTest, LockedWorkspaceRefusesSearch) {
  knowledge->workspace_locked();
  // Locking drops the tokenizer at once, not at some later pass.
  EXPECT_EQ(engine->tokenizer_releases, 1);
  // The vault is still open, so the next pass reads the workspace as unlocked again.
  EXPECT_EQ(run("sleep", kA).error().message(), "Unlock the workspace to search records.");
}

TEST_F(SearchServiceTest, IndexingShowsAsOneJobThatWaitsForARecordingAndEndsUpToDate) {
  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  auto jobs = workflow::jobs::JobManager::create(events);
  // Attached after SetUp() has settled the index, so the list is empty and the first job in it
  // comes from the change below.
  knowledge->attach_jobs(jobs);
  // Checks on each call that repeated changes still show as one job. An empty list gives a blank
  // record, since front() of an empty list is undefined.
  auto only_job = [&] {
    auto listed = jobs->list();
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? workflow::jobs::JobRecord{} : listed.front();
  };
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Walking plan agreed.' WHERE id='") + kS + "'"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  EXPECT_EQ(only_job().label, "Update search index");
  EXPECT_EQ(only_job().kind.type, workflow::jobs::JobType::KnowledgeIndex);
  // The change is already queued when the recording starts: the job must wait visibly and keep its
  // place in the list.
  knowledge->capture_state_changed(true);
  EXPECT_EQ(only_job().status, workflow::jobs::JobStatus::Queued);
  EXPECT_EQ(only_job().detail, "Queued · recording in progress");
  knowledge->capture_state_changed(false);
  settle();
  EXPECT_EQ(only_job().status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(only_job().detail, "Search index is up to date.");

  // A new change lists a new job; locking the workspace cancels it.
  ASSERT_TRUE(knowledge->source_changed(kT));
  knowledge->workspace_locked();
  auto listed = jobs->list();
  ASSERT_EQ(listed.size(), 2u);
  // The finished job stays listed beside the cancelled one. The test picks by status, so it does
  // not depend on the order of the list.
  const auto& cancelled =
      listed.front().status == workflow::jobs::JobStatus::Cancelled ? listed.front() : listed.back();
  EXPECT_EQ(cancelled.status, workflow::jobs::JobStatus::Cancelled);
  EXPECT_EQ(cancelled.detail, "Workspace locked.");
}

TEST_F(SearchServiceTest, TheJobShowsItsPlaceWhileOtherWorkHoldsTheEngineThenRunsAgain) {
  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  auto jobs = workflow::jobs::JobManager::create(events);
  knowledge->attach_jobs(jobs);
  std::vector<std::pair<workflow::jobs::JobStatus, std::optional<std::string>>> seen;
  // Notes status and stage of the one job at the moment of the call, from inside an embedding
  // while the pass is still running.
  auto look = [&] {
    auto listed = jobs->list();
    ASSERT_EQ(listed.size(), 1u);
    seen.emplace_back(listed.front().status, listed.front().stage);
  };
  engine->while_waiting = [&](const EngineWait& wait) {
    // Either callback may be unset, and calling an empty std::function throws.
    if (!wait.queued || !wait.admitted) return;
    // Plays the engine queue: second in line, then granted. The job should read "Queued · 2" after
    // the first call and be running after the second.
    wait.queued(2);
    look();
    wait.admitted();
    look();
  };
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Walking plan agreed.' WHERE id='") + kS + "'"));
  ASSERT_TRUE(knowledge->source_changed(kS));
  settle();
  // Guards the indexing below. Each wait adds two entries, so a first entry means a second;
  // further embeddings may add more, and only the first pair is checked.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], std::pair(workflow::jobs::JobStatus::Queued, std::optional<std::string>("Queued · 2")));
  EXPECT_EQ(seen[1],
            std::pair(workflow::jobs::JobStatus::Running, std::optional<std::string>("Updating search index")));
  EXPECT_EQ(jobs->list().front().status, workflow::jobs::JobStatus::Completed);
}

// A passage the model refuses is set aside and the sessions after it are indexed; a failure that
// may pass (the worker or the engine) keeps the passage at the head and is tried again.
TEST_F(SearchServiceTest, ARefusedPassageIsSetAsideWhileAPassingFailureIsRetried) {
  using Refuse = WordEngine::Refuse;
  // `set_aside` tells the two outcomes apart: true where the passage itself is at fault, false
  // where a later try may succeed.
  struct Case {
    Refuse refuse;
    bool set_aside;
  };
  const Case cases[] = {{Refuse::TooLong, true},
                        {Refuse::BadVector, true},
                        {Refuse::CountDiffers, true},
                        {Refuse::OtherCode, false},
                        {Refuse::EngineDown, false}};
  // Two digits short of a full id. `n` runs from 10 to 19, two ids for each of the five cases, so
  // the ids come out complete and none repeats.
  const std::string kU = "aaaaaaaa-0000-4000-8000-0000000000";
  int n = 10;
  // Carries over between the cases because they share one index: after the three refused passages,
  // the two retried cases still end with "3 passages could not be indexed."
  std::size_t set_aside = 0;
  // The job ends naming every passage set aside so far.
  auto ended = [&] {
    if (set_aside == 0) return std::string("Search index is up to date.");
    return "Search index updated. " + std::to_string(set_aside) + (set_aside == 1 ? " passage" : " passages") +
           " could not be indexed.";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.refuse));
    // A new job list for each case, so front() is the job of this case and not one finished
    // earlier.
    auto events = std::make_shared<workflow::events::WorkspaceEvents>();
    auto jobs = workflow::jobs::JobManager::create(events);
    knowledge->attach_jobs(jobs);
    // Set again for each case, because a retried one clears it at its end.
    engine->refuse_word = "zeppelin";
    engine->refuse = c.refuse;
    const std::string first = kU + std::to_string(n++), later = kU + std::to_string(n++);
    // The refused passage is stored ahead of the harmless one, so the second check shows whether
    // it blocks what follows.
    session(first, {"the", "zeppelin", "dream", "again"});
    session(later, {"a", "calmer", "week", "overall"});
    const std::string embedded = "SELECT count(*) FROM knowledge_chunks WHERE vector IS NOT NULL AND session_id='";
    const std::string failed = "SELECT count(*) FROM knowledge_chunks WHERE embedding_failed=1 AND session_id='";
    if (c.set_aside) {
      settle();
      EXPECT_EQ(count(failed + first + "'"), 1);
      EXPECT_GT(count(embedded + later + "'"), 0);
      EXPECT_EQ(jobs->list().front().status, workflow::jobs::JobStatus::Completed);
      ++set_aside;
      EXPECT_EQ(jobs->list().front().detail, ended());
    } else {
      Result<PassOutcome> outcome;
      // Earlier passes may have other work before they reach the refused passage, so the loop runs
      // until the service backs off, at most ten times.
      for (int i = 0; i < 10; ++i) {
        outcome = knowledge->tick();
        ASSERT_TRUE(outcome);
        if (*outcome == PassOutcome::Backoff) break;
      }
      ASSERT_EQ(*outcome, PassOutcome::Backoff);
      EXPECT_EQ(jobs->list().front().status, workflow::jobs::JobStatus::Queued);
      EXPECT_EQ(jobs->list().front().detail, "Queued · search processing will retry");
      // A passing failure must not mark the passage as failed, or it would be left out for good.
      EXPECT_EQ(count(failed + first + "'"), 0);
      // Once the engine answers again, nothing was lost.
      engine->refuse_word.clear();
      settle();
      EXPECT_GT(count(embedded + first + "'"), 0);
      EXPECT_GT(count(embedded + later + "'"), 0);
      EXPECT_EQ(jobs->list().front().detail, ended());
    }
  }
}

TEST_F(SearchServiceTest, ARecordingStartTakesTheTokenizerOutOfMemory) {
  knowledge->capture_state_changed(true);
  EXPECT_EQ(engine->tokenizer_releases, 1);
  // Only the start of a recording releases the tokenizer; its end leaves the count at 1.
  knowledge->capture_state_changed(false);
  EXPECT_EQ(engine->tokenizer_releases, 1);
}

// A query too long for the reranker is refused before the engine is asked, with a sentence that
// says what to do.
TEST(KnowledgeEngineTest, AQueryTooLongToRefineIsRefusedBeforeTheEngine) {
  ondevice::engine::testing::TempFolder models;
  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  auto jobs = workflow::jobs::JobManager::create(events);
  auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(models.path(), jobs, events, std::nullopt);
  auto coordinator = ondevice::engine::ModelCoordinator::create_with(
      ondevice::engine::SidecarClient::create(ondevice::engine::SidecarOptions{}), state);
  // With the model marked ready, the refusal below cannot come from a missing model. The code and
  // sentence checked there belong to the length of the query.
  state->mark_ready(ondevice::engine::ModelCapability::SearchAndLearning);
  auto engine = coordinator_engine(coordinator);
  // The passages are short and there are two of them, so the 1,025-letter query is the only thing
  // to object to.
  auto refused = engine->rerank(std::string(1'025, 'q'), {"first passage", "second passage"}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Validation);
  EXPECT_EQ(refused.error().message(), "This search is too long. Shorten it and try again.");
  EXPECT_FALSE(coordinator->scheduler().active_priority().has_value()) << "the engine was not asked";
  state->shut_down();
}

}  // namespace
}  // namespace talvorin::services::knowledge
