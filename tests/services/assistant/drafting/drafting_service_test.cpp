// Drafting client documents and preparing session briefs on a real encrypted vault with
// finalised notes, the model replaced at the engine seam by a scripted engine that answers
// from the records it was given: each draft kind, the refusals before the model runs, the
// model's answers the checks refuse, the correction round, stopping, and briefs with their
// fingerprint.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "domain/assistant/grounding/source_text.hpp"
#include "services/assistant/drafting/draft_workflow.hpp"
#include "services/assistant/drafting/drafting_service.hpp"
#include "services/assistant/drafting/prepare_workflow.hpp"
#include "services/assistant/history.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/briefs.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/assistant/drafts.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace eng = ondevice::engine;
namespace ds = domain::notes::summary;
using nlohmann::json;
using vault::testing::kTestClient;

// Ids are fixed so that SQL text, inputs and expectations can name the same rows. This session
// holds the finalised note that most tests draft from.
constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";
// A second session that SetUp leaves out; a test that needs it adds it and decides its date, note
// and headings.
constexpr const char* kOlder = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kChat = "33333333-3333-4333-8333-333333333333";
// Names a chat created through the assistant's private chats instead of the vault's chat table, so
// that a draft into it can be refused.
constexpr const char* kPrivateChat = "66666666-6666-4666-8666-666666666666";
constexpr const char* kRequest = "44444444-4444-4444-8444-444444444444";

// The source id the records show for the entry whose label ends with `suffix` ("· Between
// sessions"): each record reaches the model as a data block whose middle line is a JSON object.
std::string source_of(const json& messages, const std::string& suffix) {
  // Group 1 is the id and group 2 the rest of that line. With "[S3] Ana · Between sessions" and
  // the suffix "· Between sessions", the function returns "S3". Stopping at the newline lets one
  // string hold several entries.
  const std::regex entry(R"(\[(S\d+)\] ([^\n]*))");
  for (const auto& message : messages) {
    std::istringstream lines(message.value("content", ""));
    for (std::string line; std::getline(lines, line);) {
      // Parsing with exceptions off turns a line that is not JSON into a discarded value, which is
      // not an object. Prompt prose and block delimiters are skipped this way instead of throwing.
      const auto block = json::parse(line, nullptr, false);
      if (!block.is_object()) continue;
      for (const char* key : {"label", "text"}) {
        // Keep this a named local: the regex iterator and its matches point into the string, so
        // iterating over a temporary would leave them dangling. An absent key reads as an empty
        // string and gives no match.
        const std::string shown = block.value(key, "");
        for (std::sregex_iterator it(shown.begin(), shown.end(), entry), end; it != end; ++it) {
          // The first match in message order wins, so the suffix has to be specific enough to pick
          // one entry.
          if (std::string((*it)[2]).ends_with(suffix)) return (*it)[1];
        }
      }
    }
  }
  // A suffix that matches nothing still gives an id and raises no error here. A mistyped section
  // title therefore shows up later, in what the test expects of the draft or brief.
  return "S0";
}

// Builds one part of a reply that cites a single source, in the shape the answer tool takes as
// arguments.
json paragraph(const std::string& source, const std::string& text) {
  // json::array states the list type outright; with plain braces nlohmann would have to deduce it
  // from the contents.
  return {{"kind", "paragraph"}, {"source_ids", json::array({source})}, {"text", text}};
}
// Returns text, not a JSON value, because a tool call carries its arguments as a string.
std::string sourced(json parts) { return json{{"kind", "sourced"}, {"parts", std::move(parts)}}.dump(); }

// One scripted model reply, built from the records the request carries.
struct Reply {
  // Runs when the engine is called, not when the reply is queued, because source ids are only
  // known once the request's messages exist.
  std::function<std::string(const json& messages)> arguments;
  // How many identical tool calls the result carries; more than one models a reply that answers
  // twice.
  std::size_t calls = 1;
  // Copied into the result's count of rejected calls, so a reply can hold one usable call and
  // still report a refused one.
  std::uint64_t rejected = 0;
  bool stream = false;  // show the arguments as the call grows
};

// Stands in for the model: replies are used in the order they were added, one for each request,
// and every request is logged. The log and the queue share one mutex; the hook and the stop
// message do not, so set those between requests.
class ScriptedEngine {
 public:
  void add(Reply reply) { replies_.push_back(std::move(reply)); }
  // The returned function holds a pointer to this object, which must outlive any service given it.
  // It answers synchronously on the caller's thread.
  ChatEngine engine() {
    return [this](const eng::ChatInput& input, std::stop_token stop,
                  const eng::ChatEventSink& sink) -> Result<eng::ChatResult> {
      Reply reply;
      {
        // The lock covers only the log and the queue. It is released before the hook and the reply
        // builder run, as a hook that led back into the engine or into seen() would otherwise
        // deadlock on this mutex.
        std::lock_guard lock(mutex_);
        // Logged before the queue is checked, so even a request without a scripted reply leaves a
        // trace. Tests rely on this when an empty log has to prove that the model was not asked.
        seen_.push_back(input);
        // An extra request, such as an unexpected correction round, gets an error instead of
        // reading the front of an empty queue.
        if (replies_.empty()) return std::unexpected(WorkspaceError::model_unavailable("No scripted reply."));
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
      // The hook comes before the stop check so that a cancel made inside it takes effect in this
      // same call. By then the reply has already left the queue.
      if (on_call) on_call();
      if (stop.stop_requested()) return std::unexpected(WorkspaceError::cancelled(stopped_with));
      const std::string arguments = reply.arguments(input.messages);
      if (reply.stream) {
        // The worker shows the whole call as it grows.
        const std::string call = R"({"name":"submit_grounded_answer","arguments":)" + arguments + "}";
        // Sends growing prefixes, not separate pieces: a call of 20 bytes is shown as its first 8
        // and then its first 16. The complete call is left out here and arrives only in the
        // result.
        for (std::size_t end = 8; end < call.size(); end += 8) {
          sink(eng::chat_event::ToolProgress{call.substr(0, end)});
          // Checked after every prefix because the receiver may ask for the stop while handling
          // the one just sent.
          if (stop.stop_requested())
            return std::unexpected(WorkspaceError::cancelled("The assistant request stopped."));
        }
      }
      eng::ChatResult result;
      // Ids run call-0, call-1 and so on, which keeps repeated calls distinct although their
      // arguments are the same.
      for (std::size_t i = 0; i < reply.calls; ++i) {
        result.generation.tool_calls.push_back({"call-" + std::to_string(i), "submit_grounded_answer", arguments});
      }
      result.generation.done.rejected_calls = reply.rejected;
      result.generation.done.generated_tokens = 42;
      return result;
    };
  }
  // Returns a copy taken under the lock, so a test can go on reading it while later requests are
  // logged.
  std::vector<eng::ChatInput> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Called inside each request while the turn is still active, which lets a test cancel it, start
  // a rival or look at files at that moment. It stays set until cleared.
  std::function<void()> on_call;
  // What the model's side answers when it notices a stop.
  std::string stopped_with = "The assistant request stopped.";

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<eng::ChatInput> seen_;
};

// Collects what a request reports through its two callbacks, kept apart so that a test can tell
// answer text from progress steps. The callbacks point back here, so this must outlive the
// request; the mutex allows them to arrive on another thread.
struct Events {
  std::mutex mutex;
  std::vector<da::AssistantStreamEvent> chunks, steps;
  StreamCallback chunk() {
    return [this](const da::AssistantStreamEvent& e) {
      std::lock_guard lock(mutex);
      chunks.push_back(e);
    };
  }
  StreamCallback step() {
    return [this](const da::AssistantStreamEvent& e) {
      std::lock_guard lock(mutex);
      steps.push_back(e);
    };
  }
  // Reduces the steps to their texts in order of arrival, so that one comparison checks wording,
  // order and count together.
  std::vector<std::string> step_texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : steps) out.push_back(e.text);
    return out;
  }
};

// Each pair becomes a level 3 heading followed by one paragraph, so six sections give twelve
// nodes. The headings matter: they end the labels that source_of() searches for and that citations
// carry.
ds::EditorNode summary_note(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::vector<ds::EditorNode> nodes;
  for (const auto& [title, text] : sections) {
    nodes.push_back(ds::EditorNode::heading(3, std::vector{ds::EditorNode::text_node(title)}));
    nodes.push_back(ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(text)}));
  }
  return ds::EditorNode::doc(std::move(nodes));
}

// These titles are the ones a client document accepts; the refusal test swaps one for "Changed
// heading" to be turned away. In a brief, "Between sessions" falls under "Agreed" and "Current
// status" under "Last time".
const std::vector<std::pair<std::string, std::string>> kSections = {
    {"Overview", "Reviewed sleep and the new evening routine."},
    {"Key themes", "Sleep; worry at night."},
    {"Clinical observations", "Calm and engaged."},
    {"Current status", "Sleeping six hours most nights."},
    {"Discussion points", "Whether to add a wind-down walk."},
    {"Between sessions", "Keep the sleep diary every evening."}};

// About four bytes a token, as a chat model's vocabulary counts English.
class QuarterTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  // Integer division plus one: 40 bytes count as 11 tokens, and empty text still counts as 1.
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size() / 4 + 1; }
  // Counts the serialised messages and tools together, so quotes, braces and the tool schema use
  // up budget as well as the prose.
  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tools) const override {
    return (messages.dump().size() + tools.dump().size()) / 4 + 1;
  }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size() / 4 + 1; }
};

// Gives each test a vault with one finalised note, a regular chat and a named clinician, then
// joins the real assistant and drafting services to the scripted engine. Tests queue replies on
// engine_, run a request and read back the result, the events and the tables.
class DraftingServiceTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kSession, "Notes draft", "notes");
    // The session row has to exist first, since finalise() updates it by id.
    finalise(kSession, summary_note(kSections));
    ASSERT_TRUE(vault::assistant::create_assistant_chat(*vault_, kChat, "New conversation").has_value());
    // This name is expected as the last line of every draft, where the letter is signed.
    ASSERT_TRUE(exec("UPDATE workspace_settings SET profile_name='Dr Ana Reyes'"));
    // The coordinator is real but the drafting service gets its answers from engine_, so no reply
    // in these tests comes from a worker.
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_pump_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        ondevice::engine::SidecarClient::create(ondevice::engine::SidecarOptions{}), state);
    // The last argument supplies a tokenizer for any model name, which lets context budgets be
    // worked out without a model file.
    assistant_ =
        AssistantService::create({vault_, coordinator_, jobs_, nullptr, [](const std::string&) {
                                    return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                        std::make_shared<QuarterTokenizer>());
                                  }});
    service_ = std::make_unique<DraftingService>(DraftingDependencies{assistant_, engine_.engine()});
  }
  // Released from the outside in: the drafting service holds the assistant, and the assistant
  // holds the coordinator and the vault. The coordinator is shut down before the base class takes
  // the vault away.
  void TearDown() override {
    service_.reset();
    assistant_.reset();
    coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }
  // Stores the note version and then points the session at it; both are needed for the note to
  // count as finalised. The revision goes up as well. In the brief test, this call is the change
  // that makes a stored brief stale.
  void finalise(const std::string& session, ds::EditorNode document, std::string format = "summary") {
    vault::testing::NoteVersionRow row;
    row.session = session;
    row.document = std::move(document);
    row.format_id = std::move(format);
    ASSERT_TRUE(exec(row.insert_sql()));
    ASSERT_TRUE(
        exec("UPDATE sessions SET note_version=1, note_finalised_at='2026-01-02T10:00:00Z', "
             "revision=revision+1 WHERE id='" +
             session + "'"));
  }
  // A request that is valid for a GP update as it stands. Other kinds adjust it, and a referral
  // also needs a reason.
  static da::GenerateDraftInput draft_input(da::AssistantDraftKind kind,
                                            std::optional<std::string> reason = std::nullopt) {
    da::GenerateDraftInput input;
    input.request_id = kRequest;
    input.chat_id = kChat;
    input.session_id = kSession;
    input.source_note_version = 1;
    input.kind = kind;
    // The empty middle field yields no line in the letter, while the address keeps its line break
    // inside a single line entry.
    input.recipient = {"Dr Lee", "", "1 High St\nTown"};
    input.referral_reason = std::move(reason);
    return input;
  }
  // A body citing the section titled `section`.
  static Reply citing(std::string section, std::string text = "The client is keeping a sleep diary.") {
    // The section is looked up by its separator and title, so the title must match the note's
    // heading exactly. Both strings are moved into the closure because the reply outlives this
    // call.
    return {[section = std::move(section), text = std::move(text)](const json& messages) {
      return sourced(json::array({paragraph(source_of(messages, "\u00B7 " + section), text)}));
    }};
  }
  std::int64_t drafts() { return count("SELECT count(*) FROM assistant_drafts"); }
  // Runs the whole request and returns when it has ended, so events and stored rows can be read
  // straight afterwards.
  Result<da::AssistantDraftRecord> draft(const da::GenerateDraftInput& input) {
    return service_->generate_draft(input, events_.chunk(), events_.step());
  }

  // Declared ahead of service_, and so destroyed after it, because the service's engine function
  // points at this member.
  ScriptedEngine engine_;
  Events events_;
  ondevice::engine::testing::TempFolder models_;
  // Must stay above jobs_, whose initialiser uses it; members are initialised in declaration
  // order.
  std::shared_ptr<workflow::events::WorkspaceEvents> events_pump_ =
      std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_pump_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> assistant_;
  std::unique_ptr<DraftingService> service_;
};

// Reads only the first text node of each top-level block. It expects every block to have content,
// which holds for drafts but not for a document with an empty paragraph.
std::vector<std::string> lines_of(const ds::EditorNode& document) {
  std::vector<std::string> out;
  for (const auto& paragraph : *document.content) out.push_back((*paragraph.content)[0].text);
  return out;
}

// Each case runs a complete request with the same request id, which shows that an id can be used
// again once its request has ended.
TEST_F(DraftingServiceTest, EachKindIsDraftedFromTheChosenNoteAndStoredWithItsCitations) {
  using K = da::AssistantDraftKind;
  struct Case {
    const char* name;
    K kind;
    std::optional<std::string> reason;
    std::string section;
    std::vector<std::string> header;  // after the title and client line
    std::string title;
    std::string reader;
  };
  const std::string clinician = "Reader: another clinician.";
  const std::string client = "Reader: the client.";
  // The same recipient is sent in every case, so the empty headers prove that client documents
  // drop it. The referral's reason has spaces around it to show that the letter trims them.
  const std::vector<Case> cases{
      {"GP update",
       K::GpUpdate,
       std::nullopt,
       "Current status",
       {"Dr Lee", "1 High St\nTown"},
       "GP update letter",
       clinician},
      {"referral",
       K::Referral,
       "  Ongoing insomnia  ",
       "Current status",
       {"Dr Lee", "1 High St\nTown", "Reason for referral: Ongoing insomnia"},
       "Referral letter",
       clinician},
      {"session summary, no recipient lines",
       K::SessionSummary,
       std::nullopt,
       "Between sessions",
       {},
       "Session summary for client",
       client},
      {"between-session sheet",
       K::BetweenSessionSheet,
       std::nullopt,
       "Between sessions",
       {},
       "Between-session sheet",
       client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.add(citing(c.section));
    const auto made = draft(draft_input(c.kind, c.reason));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const auto lines = lines_of(made->document);
    // Title, client line, body and signature are the least a draft can hold; the indexing below
    // depends on it.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], c.title);
    // The model cites only a section. The record citation is added to it and comes last, and it
    // backs the client line under the title.
    const auto& record = made->citations.back();
    EXPECT_EQ(record.part, "record");
    EXPECT_EQ(lines[1], "Ana \u00B7 2026-01-01 [" + record.source_id + "]");
    // Takes off title and client line in front, body and signature behind. A GP update has six
    // lines, which leaves name and address; a session summary has four, which leaves nothing.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2), c.header);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("The client is keeping a sleep diary")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "Dr Ana Reyes");

    ASSERT_EQ(made->citations.size(), 2u);
    EXPECT_EQ(made->citations[0].part, "summary");
    EXPECT_TRUE(made->citations[0].label.ends_with(c.section));
    EXPECT_EQ(record.label, "Ana \u00B7 2026-01-01 \u00B7 finalised note v1");
    EXPECT_EQ(made->created_at, made->updated_at);
    EXPECT_EQ(made->source_note_version, 1u);
    ASSERT_TRUE(made->provenance.has_value());

    // Two layers are checked: whether the read worked, and whether a row was found. The failure
    // message tells them apart.
    const auto stored = vault::assistant::get_assistant_draft(*vault_, made->id);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << (stored ? "none" : stored.error().message());
    EXPECT_EQ((*stored)->document, made->document);

    // The log grows over all cases, so the last entry is the request just made.
    const auto input = engine_.seen().back();
    const std::string system = input.messages[0]["content"];
    EXPECT_TRUE(system.starts_with("You are Talvorin's private local assistant for the therapist.\n"));
    EXPECT_NE(system.find("Current drafting workflow: " + std::string(task_line(c.kind)) + ". " + c.reader),
              std::string::npos);
    const std::string user = input.messages[1]["content"];
    if (c.kind == K::Referral) {
      // The quotes are escaped because the request is JSON held inside a JSON string. The spaces
      // are still there: the model sees the reason as typed, and trimming happens only in the
      // letter.
      EXPECT_NE(user.find(R"(\"reason\":\"  Ongoing insomnia  \")"), std::string::npos) << user;
    } else {
      EXPECT_TRUE(user.ends_with("from the supplied finalised note.\n")) << user;
    }
    ASSERT_EQ(input.tools.size(), 1u);
    EXPECT_EQ(input.tools[0].dump().find("submit_grounded_answer") != std::string::npos, true);
  }
  EXPECT_EQ(drafts(), 4);
  // None of these replies streams, so no partial text may have been reported.
  EXPECT_EQ(events_.chunks.size(), 0u);
}

// Each of these is refused before the model is asked, and nothing is stored.
TEST_F(DraftingServiceTest, RefusalsBeforeTheModelRuns) {
  // This session's note is finalised like the other one but has a changed heading, so only the
  // heading rule can refuse it.
  add_session(kOlder, "Notes draft", "notes");
  finalise(kOlder, summary_note({{"Overview", "Edited."}, {"Changed heading", "Text."}}));
  ASSERT_TRUE(assistant_->private_chats().create(kPrivateChat, "New incognito chat").has_value());
  using K = da::AssistantDraftKind;
  struct Case {
    const char* name;
    std::function<void(da::GenerateDraftInput&)> change;
    std::string message;
  };
  // Every entry makes one departure from a request that would otherwise pass, so the message
  // identifies the rule that caught it.
  const std::vector<Case> cases{
      {"version 0", [](auto& i) { i.source_note_version = 0; }, "Choose a saved finalised note version."},
      {"referral without reason", [](auto& i) { i.kind = K::Referral; }, "Enter the reason for referral."},
      {"referral with a blank reason",
       [](auto& i) {
         i.kind = K::Referral;
         i.referral_reason = "   ";
       },
       "Enter the reason for referral."},
      {"reason on a GP update", [](auto& i) { i.referral_reason = "x"; },
       "Shorten the referral reason and remove unsupported characters."},
      {"no such chat", [](auto& i) { i.chat_id = "55555555-5555-4555-8555-555555555555"; },
       "Start a regular conversation before drafting."},
      {"a private chat", [](auto& i) { i.chat_id = kPrivateChat; }, "End incognito before creating a saved draft."},
      {"no such version", [](auto& i) { i.source_note_version = 2; }, "This note version is unavailable."},
      {"client document from changed headings",
       [](auto& i) {
         i.kind = K::SessionSummary;
         i.session_id = kOlder;
       },
       "Use a finalised note with unchanged section headings for a client document."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that one case's change cannot carry over into the next.
    auto input = draft_input(K::GpUpdate);
    c.change(input);
    const auto refused = draft(input);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // Done after the loop because it changes the shared session: an earlier archive would affect the
  // cases that use it.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='2026-02-01T00:00:00Z' WHERE id='") + kSession + "'"));
  EXPECT_EQ(draft(draft_input(K::GpUpdate)).error().message(), "Choose an active session.");
  // The engine logs a request before it looks for a reply, so an empty log means that no case
  // reached it.
  EXPECT_TRUE(engine_.seen().empty());
  EXPECT_EQ(drafts(), 0);
}

// What the model answers, and what the checks make of it; none is stored.
TEST_F(DraftingServiceTest, AnswersTheChecksRefuse) {
  const std::string unsupported = "The draft could not be supported by its source note. Try again.";
  const std::string unsafe = "The draft included unsupported content. Try again.";
  const std::string unsourced = "The workflow did not return a sourced answer.";
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
  };
  // Replies are filled in field order: arguments, number of calls, rejected count. So a trailing 2
  // sends the call twice, and 1, 1 sends one good call alongside one reported as rejected.
  const std::vector<Case> cases{
      {"cites the note version itself",
       {[](const json& m) {
         // No figure: the record citation's text (its label) states none, and this case is about the citation.
         return sourced(json::array({paragraph(source_of(m, "finalised note v1"), "The finalised note was reviewed.")}));
       }},
       unsupported},
      {"as an AI, in any case", citing("Current status", "As An AI I note six hours of sleep."), unsafe},
      {"a quotation",
       {[](const json& m) {
         // A quote part names one source and carries no words of its own. A draft refuses it even
         // with a valid source, whereas a brief accepts it.
         return sourced(json::array({json{{"kind", "quote"}, {"source_id", source_of(m, "\u00B7 Current status")}}}));
       }},
       unsafe},
      {"two calls", {citing("Current status").arguments, 2}, unsourced},
      {"a rejected call", {citing("Current status").arguments, 1, 1}, unsourced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one reply is queued for each case, so a second model call would find the queue
    // empty.
    engine_.add(c.reply);
    const auto refused = draft(draft_input(da::AssistantDraftKind::GpUpdate));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    // All these refusals share one code, so only the message tells which check spoke.
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::ModelUnavailable);
  }
  EXPECT_EQ(drafts(), 0);
}

// A streamed body that addresses the reader is stopped, cleared from the page and corrected once.
TEST_F(DraftingServiceTest, AStreamedRejectionGetsOneCorrectionRound) {
  // The opening sentence is acceptable and long enough to be streamed in several prefixes before
  // the "you" arrives, so text has been shown by the time the rejection comes.
  Reply addressed = citing(
      "Current status",
      "Sleep has improved to six hours most nights, as recorded in the note. Well done to you for keeping at it.");
  addressed.stream = true;
  engine_.add(addressed);
  // The correction is answered without streaming, so the last chunk recorded still belongs to the
  // rejected attempt.
  engine_.add(citing("Current status", "The client reports sleeping six hours most nights."));
  const auto made = draft(draft_input(da::AssistantDraftKind::GpUpdate));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->provenance->corrective_retries, 1);
  EXPECT_EQ(events_.step_texts(), std::vector<std::string>{"Refining grounded response"});
  ASSERT_FALSE(events_.chunks.empty());
  // An empty text without a preview is what clears the page; it has to come after all the partial
  // text.
  EXPECT_EQ(events_.chunks.back().text, "");
  EXPECT_FALSE(events_.chunks.back().answer_preview.has_value());
  const auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The correction is added as the last message of the second request, so the model is told which
  // rule it broke.
  EXPECT_EQ(seen[1].messages.back()["content"],
            "Native correction: Write in the third person about the client without addressing them as you/your. "
            "Use a quote block for exact client-addressed wording.");
}

TEST_F(DraftingServiceTest, AStoppedOrSecondRequestStoresNothing) {
  // Runs while the first request is still active. The nested draft has to be refused before it
  // reaches the engine, or it would call this hook again. The cancel then stops the outer request.
  engine_.on_call = [&] {
    EXPECT_EQ(draft(draft_input(da::AssistantDraftKind::GpUpdate)).error().message(),
              "Stop the current assistant request before starting another.");
    EXPECT_TRUE(assistant_->cancel(kRequest));
  };
  engine_.add(citing("Current status"));
  const auto stopped = draft(draft_input(da::AssistantDraftKind::GpUpdate));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "The assistant request stopped.");
  EXPECT_EQ(drafts(), 0);
  // Without this the next request would be cancelled by the same hook.
  engine_.on_call = nullptr;
  engine_.add(citing("Current status"));
  // The same id works again, so the stopped request no longer holds the assistant.
  EXPECT_TRUE(draft(draft_input(da::AssistantDraftKind::GpUpdate)).has_value());
}

// The coordinator answers a stopped generation with its own sentence; the request still answers
// the stop, for a draft as for a brief, and stores nothing.
TEST_F(DraftingServiceTest, AStoppedDraftOrBriefAnswersTheStopWhateverTheModelSaid) {
  // A sentence unlike the service's own, so the test can tell whether the model's wording leaked
  // into the answer.
  engine_.stopped_with = "On-device processing cancelled.";
  engine_.on_call = [&] { EXPECT_TRUE(assistant_->cancel(kRequest)); };
  engine_.add(citing("Current status"));
  const auto drafted = draft(draft_input(da::AssistantDraftKind::GpUpdate));
  ASSERT_FALSE(drafted.has_value());
  EXPECT_EQ(drafted.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(drafted.error().message(), "The assistant request stopped.");
  EXPECT_EQ(drafts(), 0);

  // The hook is still set and cancels this request too. Drafts and briefs share the request id
  // used here.
  engine_.add(citing("Current status"));
  const auto prepared = service_->prepare_session({kRequest, kTestClient}, events_.chunk(), events_.step());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "The assistant request stopped.");
  EXPECT_FALSE(vault::assistant::latest_prepared_brief(*vault_, kTestClient)->brief.has_value());
  // A turn left active would block every later request.
  EXPECT_EQ(assistant_->active_turn(), nullptr);
}

// While a draft or a brief is written its request is recorded for the next start's notice; the
// record goes however the request ends.
TEST_F(DraftingServiceTest, ARunningDraftOrBriefIsRecordedUntilItEnds) {
  const auto file = dir_ / "assistant-request";
  // Rebuilt with a record file as the last setting, which SetUp leaves out. The drafting service
  // must be rebuilt after it, since the existing one still holds the previous assistant.
  assistant_ = AssistantService::create({vault_,
                                         coordinator_,
                                         jobs_,
                                         nullptr,
                                         [](const std::string&) {
                                           return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                               std::make_shared<QuarterTokenizer>());
                                         },
                                         {},
                                         file});
  service_ = std::make_unique<DraftingService>(DraftingDependencies{assistant_, engine_.engine()});
  std::vector<std::string> seen;
  // The file is read from inside the model call, the one point at which the test can be sure the
  // request is running.
  engine_.on_call = [&] {
    std::ifstream record(file);
    seen.emplace_back(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>());
  };
  engine_.add(citing("Current status"));
  ASSERT_TRUE(draft(draft_input(da::AssistantDraftKind::GpUpdate)).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "draft\n");

  seen.clear();
  engine_.stopped_with = "On-device processing cancelled.";
  // Reads before cancelling, so the contents are those of a running request. This covers the
  // stopped ending; the draft above covered the successful one.
  engine_.on_call = [&] {
    std::ifstream record(file);
    seen.emplace_back(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>());
    EXPECT_TRUE(assistant_->cancel(kRequest));
  };
  engine_.add(citing("Current status"));
  EXPECT_FALSE(service_->prepare_session({kRequest, kTestClient}, events_.chunk(), events_.step()).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  // One entry shows that the model was called once, and the word differs from the draft's, so the
  // record tells the two kinds apart.
  EXPECT_EQ(seen, std::vector<std::string>{"brief\n"});
}

// The newest session without a note is passed over; the brief is stored as a chat of its own
// and stays current until the client's records change.
TEST_F(DraftingServiceTest, ABriefComesFromTheNewestFinalisedNoteAndGoesStaleWhenRecordsChange) {
  add_session(kOlder, "Notes draft", "notes");
  // Dated after the session that has the note, so choosing by date alone would pick one with
  // nothing to read. Both sessions are still counted in the progress step.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET session_date='2026-02-01' WHERE id='") + kOlder + "'"));
  // The agreed item is cited first on purpose, to show that the order of the brief does not follow
  // the model.
  engine_.add({[](const json& m) {
    return sourced(json::array({paragraph(source_of(m, "\u00B7 Between sessions"), "Keeps a sleep diary."),
                                paragraph(source_of(m, "\u00B7 Current status"), "Sleeps six hours.")}));
  }});
  da::PrepareSessionInput input{kRequest, kTestClient};
  const auto brief = service_->prepare_session(input, events_.chunk(), events_.step());
  ASSERT_TRUE(brief.has_value()) << brief.error().message();
  EXPECT_EQ(events_.step_texts(),
            (std::vector<std::string>{"Gathering the client's records", "Read 1 note across 2 sessions"}));
  for (const auto& step : events_.steps) EXPECT_FALSE(step.chat_id.has_value());
  EXPECT_EQ(brief->first.title, "Session prep \u00B7 Ana");
  const auto& blocks = brief->second.provenance->final_answer->blocks;
  ASSERT_EQ(blocks.size(), 2u);
  // The agreed section's bullet moves after the last-time one, each group headed once.
  EXPECT_EQ(blocks[0].heading, "Last time");
  EXPECT_EQ(blocks[0].text, "Sleeps six hours.");
  EXPECT_EQ(blocks[1].heading, "Agreed");
  const std::string prompt = engine_.seen().back().messages[1]["content"];
  // The headings offered to the model depend on the sections found, and here both groups have one.
  EXPECT_NE(prompt.find("Native code supplies these supported headings: Last time; Agreed."), std::string::npos);

  auto lookup = vault::assistant::latest_prepared_brief(*vault_, kTestClient);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().message();
  ASSERT_TRUE(lookup->brief.has_value());
  EXPECT_EQ(lookup->brief->chat_id, brief->first.id);
  EXPECT_FALSE(lookup->stale);

  // Gives the later session a note, so the brief no longer rests on the client's newest one.
  // Nothing touches the brief itself; staleness shows when it is looked up again.
  finalise(kOlder, summary_note(kSections));
  lookup = vault::assistant::latest_prepared_brief(*vault_, kTestClient);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_TRUE(lookup->stale);
}

TEST_F(DraftingServiceTest, ABriefWithQuotationsCanBeContinuedInItsChat) {
  // Two blocks of one group, the second a quotation: a workflow gives it no label heading, so the
  // saved brief reads back the same when a follow-up question binds the chat's history.
  engine_.add({[](const json& m) {
    return sourced(json::array({paragraph(source_of(m, "\u00B7 Current status"), "Sleeps six hours."),
                                {{"kind", "quote"}, {"source_id", source_of(m, "\u00B7 Overview")}}}));
  }});
  const auto brief = service_->prepare_session({kRequest, kTestClient}, events_.chunk(), events_.step());
  ASSERT_TRUE(brief.has_value()) << brief.error().message();
  const auto& blocks = brief->second.provenance->final_answer->blocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].heading, "Last time");
  EXPECT_TRUE(blocks[1].quotation);
  EXPECT_EQ(blocks[1].heading, std::nullopt);

  auto chat = vault::assistant::get_assistant_chat(*vault_, brief->first.id);
  ASSERT_TRUE(chat.has_value() && chat->has_value());
  // A new id, as for a follow-up question. The turn is begun by hand so that its sources can be
  // inspected before and after it finishes.
  auto turn = assistant_->begin("44444444-4444-4444-8444-444444444445");
  ASSERT_TRUE(turn.has_value()) << turn.error().message();
  auto bound = bind_history(**turn, (*chat)->messages);
  EXPECT_TRUE(bound.has_value()) << bound.error().message();
  // The follow-up keeps the brief's tags and continues after them.
  EXPECT_FALSE((*turn)->sources().citations().empty());
  // The ceiling must not fall below the brief's, or new sources could reuse a tag that the saved
  // text already cites.
  EXPECT_GE((*turn)->sources().ceiling(), brief->second.provenance->source_ceiling);
  (*turn)->finish();
  EXPECT_TRUE((*turn)->sources().citations().empty()) << "a finished turn keeps nothing of the records";
}

// Only the client's own sessions are read: another client's newer finalised note never stands in.
TEST_F(DraftingServiceTest, BriefRefusals) {
  constexpr const char* kOtherClient = "1f8fad5b-d9cb-469f-a165-70867728950e";
  constexpr const char* kOtherSession = "aaaaaaaa-0000-4000-8000-0000000000f1";
  ASSERT_TRUE(exec(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                               "created_at,updated_at) VALUES ('") +
                   kOtherClient + "','Ben','CL-002','','','','','','lilac','t','t')"));
  add_session(kOtherSession, "Notes draft", "notes");
  finalise(kOtherSession, summary_note(kSections));
  // Moves the session to the other client and dates it far ahead, so it would win any choice by
  // date that ignored the client.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET client_id='") + kOtherClient +
                   "', session_date='2030-01-01' WHERE id='" + kOtherSession + "'"));
  // Archiving takes away this client's only finalised note, since an archived session does not
  // count.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='2026-02-01T00:00:00Z' WHERE id='") + kSession + "'"));
  da::PrepareSessionInput input{kRequest, kTestClient};
  EXPECT_EQ(service_->prepare_session(input, {}, {}).error().message(),
            "This client has no finalised note to prepare from.");
  EXPECT_TRUE(engine_.seen().empty());
}

TEST(PrepareChecks, WordLimitAndSources) {
  da::AssistantCitation cited;
  cited.source_id = "S2";
  // Builds a single block with the given number of one-letter words and the given ids, with no
  // heading and not marked as a quotation.
  const auto answer_of = [](std::size_t words, std::vector<std::string> ids) {
    std::string text;
    for (std::size_t i = 0; i < words; ++i) text += (i ? " w" : "w");
    da::AssistantFinalAnswer answer;
    answer.blocks.push_back({std::nullopt, text, std::move(ids), false});
    return answer;
  };
  // The block's text carries its "[S2]" tag as a word of its own.
  EXPECT_TRUE(validate_prepare(answer_of(499, {"S2"}), {cited}).has_value());
  EXPECT_EQ(validate_prepare(answer_of(500, {"S2"}), {cited}).error().message(),
            "The preparation was too long. Try again.");
  // An id missing from the citations is refused, as is a known id when the citation list is empty.
  EXPECT_EQ(validate_prepare(answer_of(3, {"S9"}), {cited}).error().message(),
            "The preparation could not be supported by its sources. Try again.");
  EXPECT_EQ(validate_prepare(answer_of(3, {"S2"}), {}).error().message(),
            "The preparation could not be supported by its sources. Try again.");
}

// A block citing only last-time sources goes to "Last time", and one citing only agreed sources to
// "Agreed". A mix goes to "Recent mentions" unless its text opens with a group's label, as the
// second block does.
TEST(PrepareChecks, BlocksAreGroupedByWhatTheyCite) {
  PrepareContext context;
  context.last_time_ids = {"S1", "S2"};
  context.agreed_ids = {"S3"};
  da::AssistantFinalAnswer answer;
  answer.blocks = {{std::nullopt, "Mixed sources.", {"S3", "S2"}, false},
                   {std::nullopt, "**Agreed**: mixed but labelled.", {"S3", "S2"}, false},
                   {"Old", "Last time only.", {"S1"}, false},
                   {std::nullopt, "Agreed only.", {"S3"}, false}};
  context.arrange_answer(answer);
  std::vector<std::pair<std::optional<std::string>, std::string>> got;
  for (const auto& b : answer.blocks) got.emplace_back(b.heading, b.text);
  using P = std::pair<std::optional<std::string>, std::string>;
  // Groups follow a fixed order and blocks keep their order within a group. Only the first block
  // of a group carries the heading, which replaces "Old" and leaves "Agreed only." without one.
  EXPECT_EQ(got, (std::vector<P>{P{"Last time", "Last time only."}, P{"Agreed", "**Agreed**: mixed but labelled."},
                                 P{std::nullopt, "Agreed only."}, P{"Recent mentions", "Mixed sources."}}));
}

TEST(PrepareChecks, AgreedSectionsShareTheirBudget) {
  // Counting words in place of tokens makes the budgets below easy to check by hand.
  const domain::assistant::grounding::TokenCounter words = [](std::string_view text) {
    return Result<std::size_t>(word_count(text));
  };
  const std::string long_text = "one two three four five six seven eight nine ten";
  EXPECT_EQ(shorten_to_budget(long_text, 20, words).value(), long_text);
  // The marker alone is six words, so a budget of 9 leaves room for three words of the source.
  const auto cut = shorten_to_budget(long_text, 9, words).value();
  EXPECT_TRUE(cut.ends_with("[Source shortened to the context budget]")) << cut;
  EXPECT_LE(word_count(cut), 9u);
  // Three words cannot hold even the marker, so the result is empty and not a cut without notice.
  EXPECT_EQ(shorten_to_budget(long_text, 3, words).value(), "");
}

}  // namespace
}  // namespace talvorin::services::assistant::drafting
