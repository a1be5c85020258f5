// The search_records tool over the real search service and knowledge index on an encrypted
// vault; only the embedding engine is a deterministic stand-in (words map to fixed dimensions,
// the reranker scores shared words).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "domain/search/search_text.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "services/knowledge/knowledge_service.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

namespace dk = domain::knowledge;
namespace dss = domain::session;
using vault::testing::kTestClient;

// The two sessions every search runs against. SetUp dates kS 2024-03-05 and kT 2024-03-12, so a
// range that begins on the 12th keeps one and drops the other.
constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kT = "aaaaaaaa-0000-4000-8000-000000000002";

// Counting, embedding and reranking all split text here, so they agree on what a word is, and
// lower-casing makes "Sleep" in a note match the query "sleep".
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto [from, to] : domain::search::word_spans(text))
    out.push_back(domain::search::lower(text.substr(from, to - from)));
  return out;
}

// Holds no state and ignores the embedding role, so a query and a record containing the same words
// get the same vector.
class WordEngine final : public knowledge::KnowledgeEngine {
 public:
  std::string fingerprint() override { return std::string(64, 'e'); }
  bool ready() override { return true; }
  bool counts_exact() override { return true; }
  // One more than the word count, so even text without words counts as one token. embed reports
  // the same figure for the same text.
  Result<std::size_t> count_tokens(knowledge::EmbeddingRole, std::string_view text) override {
    return words_of(text).size() + 1;
  }
  Result<knowledge::EmbeddingOutcome> embed(knowledge::EmbeddingRole, std::vector<std::string> texts, std::stop_token,
                                            const knowledge::EngineWait&) override {
    knowledge::EmbeddingOutcome out;
    for (const auto& text : texts) {
      std::vector<float> v(dk::kVectorValues, 0.0f);
      auto words = words_of(text);
      // The first element of the word's hash picks the dimension, so a word lands in the same
      // place in every text. Repeats add up, and different words may share a dimension.
      for (const auto& w : words) v[dk::sha256(w)[0] % dk::kVectorValues] += 1.0f;
      // Keeps the norm above zero for text without words, where the division below would otherwise
      // be 0/0. Such text ends up with 1 in this dimension and 0 elsewhere.
      v[511] += 0.01f;
      float norm = 0;
      for (float x : v) norm += x * x;
      // norm is still the sum of squares here, hence the root. Two different words on separate
      // dimensions give 1 + 1 + 0.0001, so each becomes about 0.707 and the vector has length one.
      for (float& x : v) x /= std::sqrt(norm);
      // The result is dereferenced unchecked, which relies on the vector having been normalised
      // just above. Vectors and token counts are pushed in step, so index i of both belongs to
      // text i.
      out.embeddings.vectors.push_back(*dk::EmbeddingVector::try_from(std::move(v)));
      out.embeddings.token_counts.push_back(words.size() + 1);
    }
    return out;
  }
  // A score is the share of query words found as whole words in the document. For the query
  // "sleep", a text with "sleep" scores 1 and one with only "slept" scores 0.
  Result<std::optional<std::vector<double>>> rerank(std::string query, std::vector<std::string> documents,
                                                    std::stop_token) override {
    auto wanted = words_of(query);
    std::vector<double> scores;
    for (const auto& d : documents) {
      auto have = words_of(d);
      std::set<std::string> set(have.begin(), have.end());
      double hits = 0;
      for (const auto& w : wanted) hits += set.contains(w);
      // A query without words scores 0 for every document instead of dividing by zero.
      scores.push_back(wanted.empty() ? 0.0 : hits / static_cast<double>(wanted.size()));
    }
    return std::optional(std::move(scores));
  }
};

// The time limit's seam: the limit passes while the search runs (when `expires`) or never; the
// limit asked for and whether it was disarmed are recorded.
class ScriptedTimer final : public SearchTimer {
 public:
  explicit ScriptedTimer(bool expires) : expires_(expires) {}
  std::unique_ptr<ArmedLimit> arm(std::chrono::milliseconds limit, std::move_only_function<void()> expire) override {
    limits.push_back(limit);
    // The callback runs inside arm, before the caller even has its handle, so the expiring case
    // depends on no clock or thread.
    if (expires_) expire();
    return std::make_unique<Armed>(disarmed);
  }
  std::vector<std::chrono::milliseconds> limits;
  int disarmed = 0;

 private:
  // Disarming means destroying the handle, and that is what gets counted. The count is a reference
  // into the timer, so the timer must outlive its handles.
  struct Armed final : ArmedLimit {
    explicit Armed(int& count) : count(count) {}
    ~Armed() override { ++count; }
    int& count;
  };
  bool expires_;
};

class RecordSearchTest : public vault::testing::TranscriptsTest {
 protected:
  // The order matters: sessions, notes and speakers are written first so that the ticks index
  // them, and the turn is made last.
  void SetUp() override {
    TranscriptsTest::SetUp();
    session(kS, "2024-03-05", {"I", "slept", "badly", "last", "night", "about", "4", "hours"});
    session(kT, "2024-03-12", {"work", "stress", "keeps", "me", "awake", "sleep", "has", "been", "poor"});
    // Gives kS the word "sleep", since its transcript only says "slept". kT has the word in its
    // transcript.
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Sleep hygiene plan agreed.' WHERE id='") + kS + "'"));
    ASSERT_TRUE(exec("UPDATE session_speakers SET name='Ana', role='Client'"));
    knowledge = knowledge::KnowledgeService::create(vault_, std::make_shared<WordEngine>());
    // Indexing advances one pass per tick until a pass reports idle. The bound keeps a service
    // that always finds more work from hanging the suite.
    for (int i = 0; i < 100; ++i) {
      auto outcome = knowledge->tick();
      ASSERT_TRUE(outcome) << outcome.error().message();
      if (*outcome == knowledge::PassOutcome::Idle) break;
    }
    // The turn takes its token from the fixture's stop source, so a test that calls request_stop
    // cancels searches made through this turn.
    turn = std::make_unique<TurnSources>(vault_, stop.get_token());
  }
  // A search answers before its refinement ends; that runs on in the background holding the
  // vault. It must be over before the vault's folder goes and before the program exits.
  void TearDown() override {
    // Both were built from the vault, so they go before its use count is watched. The count of 1
    // awaited below is the fixture's own pointer.
    turn.reset();
    knowledge.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls with a deadline, so a search that never lets go fails the check below rather than
    // blocking for good.
    while (vault_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(vault_.use_count(), 1) << "a search still holds the vault";
    TranscriptsTest::TearDown();
  }
  void session(const std::string& id, const std::string& date, const std::vector<std::string>& words) {
    add_session(id, "Audio ready");
    ASSERT_TRUE(exec("UPDATE sessions SET session_date='" + date + "' WHERE id='" + id + "'"));
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, id).has_value());
    // The generation is read after begin_transcription, so the payload carries the one current for
    // that run. The payload is sized to the word list, which keeps the index in the next loop in
    // range.
    auto payload = vault::testing::make_payload(id, generation(id), words.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) payload.words[i].text = words[i];
    ASSERT_TRUE(vault::sessions::persist_transcript(*vault_, payload, dss::TranscriptOrigin::Full, std::nullopt));
  }
  // Runs one search through the fixture's shared turn, so sources registered by earlier calls in a
  // test stay registered. Without a timer argument the real one is used.
  Result<da::ToolResultRecord> search(const std::string& arguments, bool chronological = false,
                                      std::shared_ptr<SearchTimer> timer = std::make_shared<SteadySearchTimer>()) {
    auto call = dg::AssistantToolCall::parse("search_records", arguments);
    EXPECT_TRUE(call.has_value());
    // The expectation above records the failure but does not leave the function, so this return
    // keeps an unparsed call from being dereferenced.
    if (!call) return std::unexpected(WorkspaceError::validation(call.error()));
    return ToolExecutor::with_search(vault_, knowledge, std::move(timer))
        .search_ordered("call", TRY(turn->source_id()), *call, *turn, chronological);
  }

  std::shared_ptr<knowledge::KnowledgeService> knowledge;
  std::stop_source stop;
  std::unique_ptr<TurnSources> turn;
};

TEST_F(RecordSearchTest, HitsBecomeRegisteredEvidence) {
  struct Case {
    const char* name;
    std::string arguments;
    bool chronological;
    // An unset label is simply not checked, while an unset error means the search must succeed.
    std::optional<std::string> label;
    std::optional<std::string> error;
  };
  // The last two cases fail differently: a well-formed id that matches no client is reported as
  // possibly deleted, while a real id with a leading space, which sits just before the raw string
  // closes, is refused as no choice at all.
  const Case cases[] = {
      {"sleep", R"({"query":"sleep"})", false, std::nullopt, std::nullopt},
      {"one result", R"({"query":"sleep","limit":1})", false, "Searched local records \u00B7 1 results", std::nullopt},
      {"nothing in range", R"({"query":"sleep","date_from":"2030-01-01"})", false,
       "Searched local records \u00B7 0 results", std::nullopt},
      {"dates include the last day", R"({"query":"sleep","date_from":"2024-03-12","date_to":"2024-03-12","limit":8})",
       false, std::nullopt, std::nullopt},
      {"preparation order", R"({"query":"sleep","limit":8})", true, std::nullopt, std::nullopt},
      {"unknown client", R"({"query":"sleep","client_id":"2f8fad5b-d9cb-469f-a165-70867728950e"})", false, std::nullopt,
       "This client may have been deleted."},
      {"client with a space", std::string(R"({"query":"sleep","client_id":" )") + kTestClient + "\"}", false,
       std::nullopt, "Choose a client."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = search(c.arguments, c.chronological);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    if (c.label) {
      EXPECT_EQ(result->label, *c.label);
    }
    EXPECT_LE(result->content.size(), dg::kToolResultBytes);
    // The leading space matters: "10 results" also ends in "0 results", but not in " 0 results".
    if (result->label.ends_with(" 0 results")) {
      EXPECT_TRUE(result->content.ends_with("No records matched this query."));
    } else {
      EXPECT_TRUE(result->content.find("[S") != std::string::npos) << result->content;
    }
  }
  // Every shown hit is registered: an answer may quote each and may cite no other.
  const auto evidence = turn->evidence_list();
  // Read after the loop, so the check covers the hits of every successful case together.
  const auto citations = turn->citations();
  ASSERT_FALSE(citations.empty());
  for (const auto& citation : citations) {
    const std::string quote =
        R"({"kind":"sourced","parts":[{"kind":"quote","source_id":")" + citation.source_id + R"("}]})";
    EXPECT_TRUE(dg::validate_response("", {"c", "submit_grounded_answer", quote}, evidence, citations, {}).has_value());
  }
  // Same shape as the accepted quotes and differing only in its id, so the refusal comes from the
  // unregistered source.
  const std::string forged = R"({"kind":"sourced","parts":[{"kind":"quote","source_id":"S777"}]})";
  EXPECT_FALSE(dg::validate_response("", {"c", "submit_grounded_answer", forged}, evidence, citations, {}).has_value());
}

TEST_F(RecordSearchTest, DateRangeKeepsOnlyItsSessions) {
  auto result = search(R"({"query":"sleep","date_from":"2024-03-12","date_to":"2024-03-12","limit":8})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content.find("2024-03-05"), std::string::npos);
  // Also shows that the one-day range is not empty, without which the check above would pass on no
  // hits.
  EXPECT_NE(result->content.find("2024-03-12"), std::string::npos);
}

TEST_F(RecordSearchTest, StoppedTurnStopsTheSearch) {
  // The stop is requested before the search begins, and it surfaces as a cancellation with the
  // same message as a passed time limit.
  stop.request_stop();
  auto result = search(R"({"query":"sleep"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "The record search stopped. Try a narrower question.");
  EXPECT_EQ(result.error().code(), WorkspaceErrorCode::Cancelled);
}

TEST_F(RecordSearchTest, TimeLimitStopsTheSearch) {
  struct Case {
    const char* name;
    bool expires;
    bool stopped;
  };
  // Both cases share one turn, so the second also shows that an expired limit cancels only its own
  // search and leaves the turn usable.
  const Case cases[] = {{"the limit passes during the search", true, true}, {"the search ends first", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case: a stopped search must leave the number of citations as it was, a
    // finished one must raise it.
    const std::size_t registered = turn->citations().size();
    auto timer = std::make_shared<ScriptedTimer>(c.expires);
    auto result = search(R"({"query":"sleep"})", false, timer);
    // One entry means the limit was armed once per search, and the handle must be gone by the time
    // the search returns, whether it finished or was stopped.
    EXPECT_EQ(timer->limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
    EXPECT_EQ(timer->disarmed, 1);
    if (!c.stopped) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_GT(turn->citations().size(), registered);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), WorkspaceErrorCode::Cancelled);
    EXPECT_EQ(result.error().message(), "The record search stopped. Try a narrower question.");
    EXPECT_EQ(turn->citations().size(), registered);
  }
}

TEST(SteadySearchTimer, ExpiresOnceWhenTheLimitPassesAndNeverOnceDisarmed) {
  SteadySearchTimer timer;
  std::promise<void> expired;
  int calls = 0;
  {
    auto limit = timer.arm(std::chrono::milliseconds(0), [&] {
      ++calls;
      expired.set_value();
    });
    // Blocks until the callback has run, so the handle is not destroyed before the limit passes.
    // The count is read only after the block has disarmed the timer.
    expired.get_future().wait();
  }
  EXPECT_EQ(calls, 1);
  bool late = false;
  // The handle is destroyed at once, long before the hour is up, so the callback must not run.
  timer.arm(std::chrono::hours(1), [&] { late = true; }).reset();
  EXPECT_FALSE(late);
}

TEST_F(RecordSearchTest, RefusalsBeforeSearching) {
  auto list = dg::AssistantToolCall::parse("list_sessions", "{}");
  ASSERT_TRUE(list.has_value());
  // The call parses as a valid tool call but is not a record search, so the executor itself has to
  // turn it down.
  auto declared = ToolExecutor::with_search(vault_, knowledge).search_ordered("c", "S1", *list, *turn, false);
  EXPECT_EQ(declared.error().message(), "Choose a declared record search.");
  auto query = dg::AssistantToolCall::parse("search_records", R"({"query":"sleep"})");
  ASSERT_TRUE(query.has_value());
  // An executor built without with_search has no knowledge service, so even a valid query is
  // refused.
  auto without = ToolExecutor(vault_).search_ordered("c", "S1", *query, *turn, false);
  EXPECT_EQ(without.error().message(), "Record search is unavailable.");
}

}  // namespace
}  // namespace talvorin::services::assistant::grounding
