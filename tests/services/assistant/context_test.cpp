// The attached records as the model reads them, on a real encrypted workspace: one session by
// each of its forms (its clinician notes only, a finalised note, a summary draft, a transcript)
// and a client's history. The text, the sessions bound and every citation registered are held
// byte for byte, so a change in how the records are read cannot change what an answer rests on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/notes/note_format.hpp"
#include "services/assistant/context.hpp"
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dn = domain::notes;
using dn::summary::EditorNode;

constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kRequest = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f21";

// One token for four bytes, rounded down: 7 bytes count as 1 token and 3 bytes as 0. The assembler
// counts with it, so what fits a budget, and with it the digest of a cut text, depends on this
// divisor.
class QuarterTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size() / 4; }
  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tools) const override {
    return (messages.dump().size() + tools.dump().size()) / 4;
  }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size() / 4; }
};

// Makes a heading and a paragraph for each section of the built-in soap format, in the format's
// order. The paragraph repeats the title with the suffix after it, so a section titled T with ":
// 25 mg each morning" reads "T: 25 mg each morning" and text taken from another section would
// show.
EditorNode soap_document(const std::string& suffix) {
  const auto format = dn::builtin_format("soap").value();
  std::vector<EditorNode> nodes;
  for (const auto& section : format.sections) {
    nodes.push_back(EditorNode::heading(3, std::vector<EditorNode>{EditorNode::text_node(section.title)}));
    nodes.push_back(EditorNode::paragraph(std::vector<EditorNode>{EditorNode::text_node(section.title + suffix)}));
  }
  return EditorNode::doc(std::move(nodes));
}

class ContextTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kA, "Audio ready");
    add_session(kB, "Completed");
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET session_date='2024-03-05', notes='Sleep hygiene agreed; 25 mg "
                                 "sertraline each morning.' WHERE id='") +
                     kA + "'"));
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET session_date='2024-03-12' WHERE id='") + kB + "'"));
  }
  // A finalised note takes two writes: the version row with its document, and the session columns
  // that name the version and its time. ASSERT in a helper returns from the helper alone, so a
  // failed write is reported here but the test goes on.
  void finalise(const std::string& session, const std::string& suffix) {
    vault::testing::NoteVersionRow row;
    row.session = session;
    row.document = soap_document(suffix);
    ASSERT_TRUE(exec(row.insert_sql()));
    ASSERT_TRUE(exec("UPDATE sessions SET note_version=1, note_finalised_at='2026-01-02T10:00:00Z' WHERE id='" +
                     session + "'"));
  }
  // The values go in by position with no column list, so their number and order must follow the
  // session_summaries table. source_kind is all that separates the transcript draft from the recap
  // draft, and the two are expected to read differently.
  void draft(const std::string& session, const std::string& source_kind) {
    const auto format = dn::builtin_format("soap").value();
    ASSERT_TRUE(exec("INSERT INTO session_summaries VALUES ('" + session + "','" +
                     dn::summary::to_json_text(soap_document(": 50 mg at night")) + "','{}',NULL,'{}','soap','" +
                     dn::to_json_text(format) + "',0,'" + source_kind + "',0,1,1,'t','t')"));
  }
  void transcript(const std::string& id, std::size_t words) {
    // The run is begun first and its generation read afterwards, so the payload carries the
    // generation that stands when it is persisted.
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, id).has_value());
    auto payload = vault::testing::make_payload(id, generation(id), words, 2);
    // Numbered words make the place of a cut visible. The 4,000 of the long case, word0 to
    // word3999, are 30,890 bytes without spaces, or 7,722 tokens at four bytes each; the twelve of
    // the short case are 62 bytes, or 15 tokens.
    for (std::size_t i = 0; i < words; ++i) payload.words[i].text = "word" + std::to_string(i);
    auto persisted = vault::sessions::persist_transcript(*vault_, payload, domain::session::TranscriptOrigin::Full,
                                                         std::nullopt);
    ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  }

  // What the model is given and what the turn holds after it: the text, the sessions bound and
  // each citation with its evidence.
  std::string assembled(const da::AttachedContextDescriptor& context) {
    auto turn = Turn::create(vault_, jobs_, kRequest);
    EXPECT_TRUE(turn.has_value());
    if (!turn) return {};
    const auto count = counter_of(std::make_shared<QuarterTokenizer>());
    auto text = ContextAssembler(vault_).assemble(context, **turn, count);
    // ordered_json keeps keys in the order they are added, where plain json would sort them, so
    // moving one of the loops below changes the digest. A list without entries leaves its key out
    // altogether.
    nlohmann::ordered_json out;
    out["text"] = text ? *text : "error: " + text.error().message();
    for (const auto& source : (*turn)->sources().sources())
      out["sources"].push_back(
          {{"session", source.session_id}, {"revision", source.revision}, {"transcript", source.uses_transcript}});
    for (const auto& citation : (*turn)->sources().citations()) out["citations"].push_back(da::to_json(citation));
    for (const auto& evidence : (*turn)->sources().evidence_list())
      out["evidence"].push_back({{"id", evidence.source_id}, {"text", evidence.text}});
    (*turn)->finish();
    return out.dump();
  }

  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
};

TEST_F(ContextTest, TheAttachedRecordsReadAsBefore) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    da::AttachedContextDescriptor context;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"clinician notes only", [] {}, da::AttachedContextDescriptor::this_session(kA), "4301396388ff82a1e2c96040d4539fca986928a9d109ae8513001d9ac5391906"},
      {"a finalised note", [this] { finalise(kA, ": 25 mg each morning"); },
       da::AttachedContextDescriptor::this_session(kA), "8a37629eec2b142b8b3c5191610714d534a5ea42a527bc1a522f42b779bb3cc2"},
      {"a summary draft from the transcript", [this] { draft(kA, "transcript"); },
       da::AttachedContextDescriptor::this_session(kA), "1f3bb3acc8bc86050a37179949b9553f6605fab37c72b8d5141cc9989191a98a"},
      {"a summary draft from a recap", [this] { draft(kA, "clinician_recap"); },
       da::AttachedContextDescriptor::this_session(kA), "49000da9e59f7141132c37635adfff5aaf09cb7d0e6f55f7966c3d0239c70160"},
      {"a transcript", [this] { transcript(kA, 12); }, da::AttachedContextDescriptor::this_session(kA),
       "ce2a1218ea91c4ddfa0a91646f92abc4200ba5ac2f0226a0c1323a98a8f3d5f9"},
      {"a transcript longer than its budget", [this] { transcript(kA, 4'000); },
       da::AttachedContextDescriptor::this_session(kA), "b880e695c292f72d20e0766a18365071172b9df6c27d5819fc35f20e627a4e29"},
      {"a client's history",
       [this] {
         finalise(kA, ": 25 mg each morning");
         finalise(kB, ": 50 mg at night");
       },
       da::AttachedContextDescriptor::client_history(vault::testing::kTestClient), "00838f3f13b6fa0493bb02daa4ac6e2c5b562d7ae736edd8857a005bb30d724d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TEST_F has already run SetUp, so each round first undoes the standing workspace and then
    // builds a new one. Without this, a note finalised for kA in one case would still be there
    // when the next case writes only a draft.
    TearDown();
    SetUp();
    c.arrange();
    const std::string read = assembled(c.context);
    // The text is printed on a mismatch because two digests do not say what moved. A new digest
    // belongs here only with an intended change to the text, the sessions bound or the citations.
    EXPECT_EQ(vault::testing::sha256_hex(read), c.digest) << read;
  }
}

// The records, their sessions bound and their text made for the model: one read of the
// workspace, whatever the attachment holds.
TEST_F(ContextTest, TheAttachedRecordsAreReadOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    da::AttachedContextDescriptor context;
  };
  const std::vector<Case> cases = {
      {"a finalised note", [this] { finalise(kA, ": 25 mg each morning"); },
       da::AttachedContextDescriptor::this_session(kA)},
      {"a summary draft", [this] { draft(kA, "transcript"); }, da::AttachedContextDescriptor::this_session(kA)},
      {"a transcript", [this] { transcript(kA, 12); }, da::AttachedContextDescriptor::this_session(kA)},
      {"a client's history",
       [this] {
         finalise(kA, ": 25 mg each morning");
         finalise(kB, ": 50 mg at night");
       },
       da::AttachedContextDescriptor::client_history(vault::testing::kTestClient)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    auto turn = Turn::create(vault_, jobs_, kRequest);
    ASSERT_TRUE(turn.has_value());
    const auto count = counter_of(std::make_shared<QuarterTokenizer>());
    // Read after the turn and the token counter are made, so the difference covers assemble alone
    // and none of the reads spent on arranging the case.
    const auto before = vault_->reads();
    auto text = ContextAssembler(vault_).assemble(c.context, **turn, count);
    const auto reads = vault_->reads() - before;
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // Without this line, an attachment that bound no session could still meet the count of one
    // read and pass.
    EXPECT_FALSE((*turn)->sources().sources().empty());
    EXPECT_EQ(reads, 1U);
    (*turn)->finish();
  }
}

}  // namespace
}  // namespace talvorin::services::assistant
