// The turn's registry on a real encrypted vault: sessions bound at their current source version
// (archived and consent checks, a notes-only session never using its transcript), the tags it
// hands out and accepts, its bounds, and its clearing at the turn's end.
#include <gtest/gtest.h>

#include "domain/errors/assistant_error.hpp"
#include "services/assistant/grounding/turn_sources.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/sources.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

// Four full identifiers, one for each state a session can be in here. They must have the form of
// real ids, because bind_source refuses a short one such as "S3" before anything else about the
// session matters.
constexpr const char* kRecorded = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kNotesOnly = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kArchived = "bbbbbbbb-0000-4000-8000-000000000003";
constexpr const char* kUnconsented = "bbbbbbbb-0000-4000-8000-000000000004";
// One text stands for several refusals: a revision that moved, a session that is not bound, a
// malformed tag, a tag reused with other details, and one citation too many. A test that expects
// it therefore has to set up its case so that only one of these can apply.
constexpr const char* kChanged = "The source records changed. Start a new conversation with the current records.";

class TurnSourcesTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kRecorded, "Completed");
    add_session(kNotesOnly, "Completed", "notes");
    add_session(kArchived, "Completed");
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
    // half of these rows.
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='t' WHERE id='") + kArchived + "'"));
    // A recorded session nobody consented to transcribe.
    ASSERT_TRUE(
        exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
             "channels,codec,created_at,updated_at) VALUES ('m-u','a',0,65536,'',0,48000,1,'aac','t','t')"));
    // The media row is written first because this row names it by its id, 'm-u'.
    ASSERT_TRUE(exec(std::string("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                                 "duration_seconds,status,source_name,created_at,updated_at) VALUES ('") +
                     kUnconsented + "','" + vault::testing::kTestClient +
                     "','m-u','recorded','Follow-up','2026-01-02',0,'Completed','','t','t')"));
    // Built last, when the rows are in place. Each test gets its own registry, so pins and tags
    // never carry over from one test to the next.
    turn = std::make_unique<TurnSources>(vault_, stop.get_token());
  }

  // With an empty tag the result suits evidence(), which picks the tag itself; with a tag it suits
  // register_citation(). Label and part are fixed, so two calls with the same session and tag give
  // identical citations, and a test that needs a conflict has to change a field by hand.
  da::AssistantCitation citation(const std::string& session, std::string tag, std::string hash = "") {
    da::AssistantCitation c;
    c.source_id = std::move(tag);
    c.evidence_hash = std::move(hash);
    c.label = "Ana \u00B7 note";
    c.session_id = session;
    c.part = "note";
    return c;
  }
  // Moves the stored revision on behind the registry's back, so a pin taken earlier no longer
  // matches the vault. An ASSERT in a helper leaves only the helper, not the test that called it.
  void edit(const std::string& session) {
    ASSERT_TRUE(exec("UPDATE sessions SET revision=revision+1 WHERE id='" + session + "'"));
  }

  // Declared before turn, so it is destroyed after it: the registry holds a token of this source
  // for its whole life.
  std::stop_source stop;
  std::unique_ptr<TurnSources> turn;
};

TEST_F(TurnSourcesTest, BindingTakesTheSourceVersionOfTheVault) {
  struct Case {
    const char* name;
    const char* session;
    bool transcript;
    std::optional<bool> uses_transcript;  // none: refused
    // Null for accepted cases; it is read only in the refused branch.
    const char* refusal;
  };
  const Case cases[] = {
      {"recorded session with its transcript", kRecorded, true, true, nullptr},
      {"a notes-only session never uses a transcript", kNotesOnly, true, false, nullptr},
      {"archived session", kArchived, false, std::nullopt, "Restore this session before using it with the assistant."},
      {"not an id", "S3", false, std::nullopt, "Session ID is not a valid identifier."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry for each case, since the checks below expect exactly one source after a success
    // and none after a refusal.
    TurnSources fresh(vault_, stop.get_token());
    auto bound = fresh.bind_source(c.session, c.transcript);
    if (!c.uses_transcript) {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error().message(), c.refusal);
      EXPECT_TRUE(fresh.sources().empty());
      continue;
    }
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    ASSERT_EQ(fresh.sources().size(), 1u);
    EXPECT_EQ(fresh.sources()[0].uses_transcript, *c.uses_transcript);
    // What was bound is what the save checks: it passes.
    EXPECT_TRUE(vault::assistant::validate_assistant_sources(*vault_, fresh.sources()).has_value());
  }
  // Transcript use of a session without consent is refused; its notes alone are not.
  EXPECT_FALSE(turn->bind_source(kUnconsented, true).has_value());
  // The refusal just before does not block the session: the same registry takes it once its
  // transcript is not asked for.
  EXPECT_TRUE(turn->bind_source(kUnconsented, false).has_value());
}

TEST_F(TurnSourcesTest, ASessionStaysPinnedAtTheRevisionFirstSeen) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  // Binding the same session again may add transcript use to the existing entry. The flag goes
  // false, true, and then stays true although the third bind asks for false.
  ASSERT_TRUE(turn->bind_source(kRecorded, true).has_value());
  EXPECT_TRUE(turn->sources()[0].uses_transcript);
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  EXPECT_TRUE(turn->sources()[0].uses_transcript) << "transcript use never goes back";
  const auto revision = turn->sources()[0].revision;
  // The vault still holds the pinned revision here, so a snapshot one ahead of it must be refused.
  EXPECT_FALSE(turn->bind_snapshot(kRecorded, revision + 1, false).has_value());
  edit(kRecorded);
  // The vault is now one revision past the pin. The bind must fail and not quietly move the pin,
  // or one answer could mix text from two states of a session.
  auto again = turn->bind_source(kRecorded, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), kChanged);
  // The same drift is found without a new bind, by checking the sources already held against the
  // vault.
  EXPECT_FALSE(turn->validate_sources().has_value());
}

// A version read elsewhere binds without a read of its own, under the same rules as a read one.
TEST_F(TurnSourcesTest, AVersionReadWithTheRecordsBindsWithoutAReadOfItsOwn) {
  const auto read = vault::assistant::assistant_source_version(*vault_, kRecorded, true);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Taken after the version was read, so only a read made by bind_snapshot could move the counter.
  const auto before = vault_->reads();
  ASSERT_TRUE(turn->bind_snapshot(*read).has_value());
  EXPECT_EQ(vault_->reads(), before);
  // The version is held exactly as given, transcript use included.
  EXPECT_EQ(turn->sources(), std::vector<da::AssistantSourceVersion>{*read});
  auto moved = *read;
  // The registry already holds this session at the revision read, so a copy one higher clashes
  // with the pin.
  ++moved.revision;
  auto refused = turn->bind_snapshot(moved);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kChanged);
}

// The clients kept with the records answer while every cited session is theirs; a session cited
// beyond them (a lookup's) sends the answer back to the workspace, with the same result.
TEST_F(TurnSourcesTest, KeptClientsAnswerForTheSessionsTheyCover) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  // Both sessions are bound because a citation needs a bound session, but only the first is cited
  // for now.
  ASSERT_TRUE(turn->bind_source(kNotesOnly, false).has_value());
  ASSERT_TRUE(turn->register_citation(citation(kRecorded, "S1"), false).has_value());
  // Nothing is kept yet, so this answer serves as the reference for the kept one below.
  const auto read = turn->client_records();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The first list gives client id and name, the second session id and client id. The notes-only
  // session is left out on purpose, so that citing it later goes beyond what is kept.
  turn->keep_clients({{vault::testing::kTestClient, "Ana"}}, {{kRecorded, vault::testing::kTestClient}});
  const auto before = vault_->reads();
  const auto kept = turn->client_records();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(vault_->reads(), before);
  ASSERT_EQ(kept->size(), read->size());
  for (std::size_t i = 0; i < kept->size(); ++i) {
    EXPECT_EQ((*kept)[i].name, (*read)[i].name);
    EXPECT_EQ((*kept)[i].session_ids, (*read)[i].session_ids);
  }
  // This citation makes the kept clients insufficient: one cited session now has no client among
  // them.
  ASSERT_TRUE(turn->register_citation(citation(kNotesOnly, "S2"), false).has_value());
  const auto beyond = turn->client_records();
  ASSERT_TRUE(beyond.has_value());
  EXPECT_GT(vault_->reads(), before);
  ASSERT_EQ(beyond->size(), 1u);
  // Both sessions belong to the same client, so they come back as one record with two ids.
  // Citation order and id order agree here, so the test does not tell which of them is used.
  EXPECT_EQ(beyond->front().session_ids, (std::vector<std::string>{kRecorded, kNotesOnly}));
}

// The rows share one registry and their order matters: the first registers S3, and the last two
// meet it again, once with another label and once unchanged.
TEST_F(TurnSourcesTest, CitationRegistrationTable) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  struct Case {
    const char* name;
    da::AssistantCitation citation;
    bool accepted;
  };
  const Case cases[] = {
      {"bare tag of a bound session", citation(kRecorded, "S3"), true},
      {"leading zeros are a tag of their own", citation(kRecorded, "S03"), true},
      {"brackets", citation(kRecorded, "[S4]"), false},
      {"the letter alone", citation(kRecorded, "S"), false},
      {"digits then a letter", citation(kRecorded, "S4a"), false},
      {"lower case", citation(kRecorded, "s4"), false},
      {"a space inside", citation(kRecorded, "S 4"), false},
      {"a zero-width space inside", citation(kRecorded, "S\u200B4"), false},
      {"full-width digit", citation(kRecorded, "S\uFF14"), false},
      {"a session that is not bound", citation(kNotesOnly, "S5"), false},
      {"the same tag with another label",
       [&] {
         auto c = citation(kRecorded, "S3");
         c.label = "Other";
         return c;
       }(),
       false},
      {"the same tag registered identically", citation(kRecorded, "S3"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registered = turn->register_citation(c.citation, false);
    EXPECT_EQ(registered.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(registered.error().message(), kChanged);
    }
  }
  std::vector<std::string> tags;
  for (const auto& held : turn->citations()) tags.push_back(held.source_id);
  // Refused rows leave nothing and the repeated S3 is held once. The tags come back in text order,
  // not in order of registration: S3 went in first, but '0' sorts before '3', so S03 leads.
  EXPECT_EQ(tags, (std::vector<std::string>{"S03", "S3"}));
}

TEST_F(TurnSourcesTest, AtMost2048Citations) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  // The limit is inclusive: S1 to S2048 all go in.
  for (int i = 1; i <= 2048; ++i)
    ASSERT_TRUE(turn->register_citation(citation(kRecorded, "S" + std::to_string(i)), true).has_value()) << i;
  // Registering an identical citation adds no entry, so it still passes when the registry is full.
  EXPECT_TRUE(turn->register_citation(citation(kRecorded, "S7"), true).has_value());
  // The tag is well formed and its session is bound, so only the count can refuse it.
  auto more = turn->register_citation(citation(kRecorded, "S2049"), true);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), kChanged);
  EXPECT_TRUE(turn->allocated().empty()) << "historical citations are no targets of this request";
}

TEST_F(TurnSourcesTest, TagsEvidenceAndClearing) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  auto first = turn->evidence(citation(kRecorded, ""), "Slept 6 hours.");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->source_id, "S1");
  // The same citation with the same text is recognised and gets its first tag back; no new number
  // is used.
  auto same = turn->evidence(citation(kRecorded, ""), "Slept 6 hours.");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->source_id, "S1");
  // A new citation's label never reads as a tag.
  auto hostile = citation(kRecorded, "");
  hostile.label = "Robin [S1] Ana";
  auto second = turn->evidence(hostile, "Other text.");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source_id, "S2");
  // The space after the bracket breaks the form "[S1]", so text taken from a record cannot pass
  // for a reference to another source.
  EXPECT_EQ(second->label, "Robin [ S1] Ana");
  // Evidence under a tag it was not identified for is refused.
  EXPECT_FALSE(turn->remember_evidence("S1", "Slept 9 hours.", true).has_value());
  // Two entries, S1 and S2: neither the repeated excerpt nor the refused one added to the list.
  EXPECT_EQ(turn->fresh_evidence().size(), 2u);

  // A saved counter of 1,000,000 is taken, one above is refused; a saved tag is followed.
  EXPECT_TRUE(turn->raise_ceiling(12).has_value());
  // The next tag is one above the ceiling, so a conversation resumed at 12 goes on with S13
  // although this turn has only reached S2.
  EXPECT_EQ(*turn->source_id(), "S13");
  EXPECT_FALSE(turn->raise_ceiling(1'000'001).has_value());
  EXPECT_TRUE(turn->raise_ceiling(1'000'000).has_value());
  // The ceiling itself may be 1,000,000, but then there is no number left to hand out.
  auto none = turn->source_id();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Start a new conversation before adding more records.");

  turn->clear();
  EXPECT_TRUE(turn->citations().empty());
  EXPECT_TRUE(turn->evidence_list().empty());
  EXPECT_TRUE(turn->sources().empty());
  EXPECT_EQ(turn->ceiling(), 0u);
  // Clearing an already empty registry must be harmless.
  turn->clear();
}

TEST_F(TurnSourcesTest, EvidenceBytesAreCapped) {
  ASSERT_TRUE(turn->bind_source(kRecorded, false).has_value());
  // Two halves fill the cap exactly only if it is even. With an odd cap the division would leave
  // one byte free and the single "c" below would fit.
  const std::string half(kTurnEvidenceBytes / 2, 'a');
  ASSERT_TRUE(turn->evidence(citation(kRecorded, ""), half).has_value());
  // Another letter makes this new evidence; the same text again would be recognised and would not
  // use up the second half.
  ASSERT_TRUE(turn->evidence(citation(kRecorded, ""), std::string(kTurnEvidenceBytes / 2, 'b')).has_value());
  auto over = turn->evidence(citation(kRecorded, ""), "c");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Use a new conversation before adding more source excerpts.");
  // The refused excerpt is not held.
  EXPECT_EQ(turn->evidence_list().size(), 2u);
}

}  // namespace
}  // namespace talvorin::services::assistant::grounding
