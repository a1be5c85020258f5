// Lexical search on a real encrypted vault with many matches: the hits and their order are
// those of joining every match to its session and client and ordering by (full-text score,
// chunk id), whatever the filters hide and however many matches tie on their score.
#include <gtest/gtest.h>

#include "domain/search/search_text.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/search/search_store.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dk = domain::knowledge;
namespace dsr = domain::search;
using namespace std::chrono;
using domain::Uuid;

// Compares the store's lexical search with a plain reference query over 1500 seeded chunks. One
// SQL script builds clients, sessions and chunks by arithmetic on a counter, which makes the
// expected counts reproducible by hand. The fixture then runs the same text and filter through the
// store and through one statement that joins, ranks and cuts, and the two id lists must agree in
// order as well as content. A second test puts assistant constraints on top of a query and checks
// that they either narrow it or are refused as a conflict.
constexpr int kClients = 4, kSessions = 40, kChunks = 1500;

std::string client_id(int c) {
  char buffer[40];
  // The same pattern as in the seed script, so client_id(0) to client_id(3) name the seeded
  // clients. The result has 36 characters and fits the buffer.
  std::snprintf(buffer, sizeof buffer, "c0000000-0000-4000-8000-%012d", c);
  return buffer;
}

// Chunks of 40 sessions over four clients (the last archived); one session archived, one
// deleted, one still queued for indexing, and now and then a chunk whose client is not its
// session's. Texts come in 30 shapes, so each score is shared by about 50 chunks, and chunk
// ids do not follow insertion order. Two shapes of about 90 chunks each, all visible, hold
// "river": the 100th hit lies inside the second one.
constexpr std::string_view kSeed = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<3)
INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at,archived_at)
  SELECT printf('c0000000-0000-4000-8000-%012d',i),'Client '||i,'CL-'||i,'','','','','','lilac','t','t',
         CASE WHEN i=3 THEN 't' END FROM n;
WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j+1 FROM n WHERE j<39)
INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,
                     source_name,created_at,updated_at,archived_at,deleted_at)
  SELECT printf('5e000000-0000-4000-8000-%012d',j),printf('c0000000-0000-4000-8000-%012d',j%4),NULL,'notes',
         'Follow-up','2026-01-01',0,'Completed','','t','t',CASE WHEN j=5 THEN 't' END,CASE WHEN j=6 THEN 't' END
  FROM n;
DELETE FROM knowledge_dirty_sessions WHERE session_id<>printf('5e000000-0000-4000-8000-%012d',7);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<1499)
INSERT INTO knowledge_chunks(id,session_id,client_id,kind,source_ref,speaker_role,encounter_date,finalised,
                             is_homework,text,text_hash,model_fingerprint)
  SELECT printf('%08x-0000-4000-8000-%012d',(i*7919)%1500,i),printf('5e000000-0000-4000-8000-%012d',i%40),
         printf('c0000000-0000-4000-8000-%012d',(i%40+(i%97=0))%4),
         CASE i%3 WHEN 0 THEN 'transcript' WHEN 1 THEN 'clinician_note' ELSE 'recap' END,
         '{"part":'||i||'}',CASE i%2 WHEN 0 THEN 'client' ELSE 'therapist' END,
         printf('2026-01-%02d',i%40%28+1),0,i%7=0,
         CASE WHEN i%5=0 AND i%40 IN (0,10,20,25,30) THEN CASE i/40%2 WHEN 0 THEN 'river river calm' ELSE 'river calm' END
         ELSE CASE i%6 WHEN 0 THEN 'sleep sleep anxiety' WHEN 1 THEN 'sleep anxiety worry' WHEN 2 THEN 'sleep worry'
                  WHEN 3 THEN 'anxiety worry worry' WHEN 4 THEN 'sleep' ELSE 'worry anxiety sleep sleep sleep' END
           || substr(' talk walk rest calm',1,5*(i%5)) || CASE WHEN i%101=0 THEN ' nightmare' ELSE '' END END,
         zeroblob(32),printf('%064d',0)
  FROM n;
)sql";

class SearchStoreTest : public TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    ASSERT_TRUE(exec(std::string(kSeed)).has_value());
    // Ties the constant to the bound written into the seed script; if one changes without the
    // other, the tests stop here and not at a puzzling hit count.
    ASSERT_EQ(count("SELECT count(*) FROM knowledge_chunks"), kChunks);
  }

  std::vector<Uuid> lexical(const std::string& free_text, const dk::KnowledgeFilter& filter) {
    auto hits = vault_->with_connection([&](Connection& db) { return search::lexical(db, free_text, filter, true); });
    EXPECT_TRUE(hits) << hits.error().message();
    // A failed search is reported by the EXPECT and then counts as an empty list, so the test goes
    // on to its other cases.
    return hits.value_or(std::vector<Uuid>{});
  }

  // Every match joined, ranked and cut in one statement; the any-word pass when all the words
  // give fewer than 20.
  std::vector<Uuid> joined(const std::string& free_text, const dk::KnowledgeFilter& filter) {
    // The visibility rules that hold whatever the filter says: neither session nor client deleted
    // or archived, the chunk's client the same as its session's, and the session not waiting to be
    // indexed.
    std::string where =
        "s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL"
        " AND k.client_id=s.client_id AND k.session_id NOT IN (SELECT session_id FROM knowledge_dirty_sessions)";
    // Builds a quoted SQL list by concatenation, which suits ids and enum names because they
    // contain no quotes. The free text is bound as a parameter instead.
    auto listed = [](const auto& values, auto text) {
      std::string out;
      for (const auto& v : values) out += (out.empty() ? "'" : ",'") + std::string(text(v)) + "'";
      return "(" + out + ")";
    };
    // An empty list means no restriction. Without this check the clause would become IN (), which
    // matches nothing.
    if (!filter.client_ids.empty())
      where += " AND k.client_id IN " + listed(filter.client_ids, [](const Uuid& id) { return id.to_string(); });
    if (!filter.kinds.empty())
      where += " AND k.kind IN " + listed(filter.kinds, [](dk::KnowledgeKind kind) { return dk::as_str(kind); });
    if (filter.section_scope) where += " AND k.is_homework=1";
    if (filter.speaker_role) where += " AND k.speaker_role='" + std::string(dk::as_str(*filter.speaker_role)) + "'";
    // The range includes its first day and excludes its last. Comparing as text works because
    // dates written year-month-day sort in calendar order.
    if (filter.date_from) where += " AND k.encounter_date>='" + dk::format_date(*filter.date_from) + "'";
    if (filter.date_to) where += " AND k.encounter_date<'" + dk::format_date(*filter.date_to) + "'";
    auto run = [&](const std::string& expression) {
      auto ids = vault_->with_connection([&](Connection& db) -> Result<std::vector<Uuid>> {
        // bm25 gives better matches a lower value, so ascending order puts the best first. Many
        // chunks share a score, and the chunk id settles which of them fall inside the 100.
        auto stmt = TRY(db.prepare_or_error(
            "SELECT k.id FROM knowledge_chunks k JOIN sessions s ON s.id=k.session_id JOIN clients c ON "
            "c.id=s.client_id JOIN knowledge_fts f ON f.rowid=k.rowid WHERE " +
            where + " AND knowledge_fts MATCH ?1 ORDER BY bm25(knowledge_fts),k.id LIMIT 100"));
        stmt.bind(1, expression);
        std::vector<Uuid> out;
        while (TRY(stmt.next_row())) out.push_back(*Uuid::parse(stmt.text(0)));
        return out;
      });
      EXPECT_TRUE(ids);
      return ids.value_or(std::vector<Uuid>{});
    };
    auto expressions = dsr::fts_expressions(free_text);
    auto strict = run(expressions->strict);
    // The broad result replaces the strict one and is not added to it. For "nightmare anxiety" at
    // most 15 chunks hold "nightmare" (i a multiple of 101), so the strict pass must fall short of
    // 20.
    return strict.size() >= 20 ? strict : run(expressions->broad);
  }
};

TEST_F(SearchStoreTest, HitsAndOrderAreThoseOfJoiningEveryMatch) {
  const auto one = *Uuid::parse(client_id(1));
  const auto two = *Uuid::parse(client_id(2));
  struct Case {
    std::string text;
    dk::KnowledgeFilter filter;
    std::size_t hits;
  };
  // The 75 of the date case can be followed in the seed: January 10 and 11 belong to i%40 of 9,
  // 37, 10 and 38. Both words occur only in texts with an odd i, which leaves 9 with 38 chunks and
  // 37 with 37. The cases below 100 compare a whole filtered set, the others also the place of the
  // cut.
  const std::vector<Case> cases{
      {"sleep", {}, 100},
      {"river", {}, 100},
      {"sleep anxiety", {}, 100},
      {"worry", {.client_ids = {one}}, 100},
      {"sleep", {.client_ids = {two}, .kinds = {dk::KnowledgeKind::Transcript}}, 86},
      {"anxiety", {.kinds = {dk::KnowledgeKind::Recap}, .speaker_role = dk::KnowledgeSpeakerRole::Therapist}, 100},
      {"sleep", {.section_scope = dk::SearchSectionScope::Homework}, 100},
      {"anxiety worry", {.date_from = year{2026} / January / 10, .date_to = year{2026} / January / 12}, 75},
      {"nightmare anxiety", {}, 100},  // few chunks hold both words: any of them
      {"nightmare", {.client_ids = {one, two}}, 5},
      {"zebra", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expected = joined(c.text, c.filter);
    // Pins the reference itself, so that two empty lists cannot agree unnoticed. For "nightmare"
    // with clients 1 and 2 the five are i = 101, 202, 909, 1313 and 1414.
    EXPECT_EQ(expected.size(), c.hits);
    EXPECT_EQ(lexical(c.text, c.filter), expected);
  }
}

TEST_F(SearchStoreTest, AssistantSnapshotAppliesItsConstraintsOrRefusesAConflict) {
  // Fixed in December, so that "last week" cannot touch the January range of the constraint,
  // whatever day the test runs.
  const dk::Date today{year{2026}, December, day{19}};
  const auto first = *Uuid::parse(client_id(0));
  struct Case {
    const char* name;
    const char* query;
    dsr::SearchConstraints constraints;
    bool conflict;
  };
  const Case cases[] = {
      {"the constraint's client narrows the query", "sleep", {std::nullopt, std::nullopt, first}, false},
      {"the same client named in the query", "sleep Client 0", {std::nullopt, std::nullopt, first}, false},
      {"another client named in the query", "sleep Client 1", {std::nullopt, std::nullopt, first}, true},
      {"a date range the query's own range misses",
       "sleep last week",
       {dk::Date{year{2026}, January, day{1}}, dk::Date{year{2026}, January, day{10}}, std::nullopt},
       true},
      {"an empty range of the constraints alone",
       "sleep",
       {dk::Date{year{2026}, January, day{10}}, dk::Date{year{2026}, January, day{10}}, std::nullopt},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = search::assistant_search_snapshot(*vault_, c.query, today, c.constraints, {});
    if (c.conflict) {
      ASSERT_FALSE(snapshot.has_value());
      // Both kinds of conflict, of clients and of dates, give the same code and sentence. A range
      // from January 10 to January 10 is one too, because the end day is excluded and no day is
      // left.
      EXPECT_EQ(snapshot.error().code(), core::ipc::WorkspaceErrorCode::Validation);
      EXPECT_EQ(snapshot.error().message(), "Use compatible client and date filters for this search.");
      continue;
    }
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(snapshot->scope.client_ids, std::vector<Uuid>{first});
    // Keeps the next comparison from passing on two empty lists.
    EXPECT_FALSE(snapshot->lexical_hits.empty());
    // Searches again with the snapshot's own text and scope, so the check does not depend on how
    // the query was split into words and filters.
    EXPECT_EQ(snapshot->lexical_hits, lexical(snapshot->query.free_text, snapshot->scope.filter()));
  }
  // The page's own search never meets that sentence.
  auto page = search::search_snapshot(*vault_, "sleep Client 1 last week", today, {});
  // Much the same words conflict above only because of the constraints; with none there is nothing
  // for them to contradict.
  EXPECT_TRUE(page.has_value());
  // The read transaction is closed again: a write goes through.
  EXPECT_TRUE(exec("UPDATE clients SET name='Client 0b' WHERE id='" + client_id(0) + "'").has_value());
}

}  // namespace
}  // namespace talvorin::vault::testing
