// The assistant draft commands through the real command path on a real workspace: a draft
// stored by the drafts store from a finalised note, edited, listed and deleted through the
// page's commands, exported as a PDF rendered by the real speech worker and protected by qpdf,
// and copied onto the GTK clipboard under the test display. Only the file chooser is
// scripted.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/commands/notes/note_export_commands.hpp"
#include "ondevice/document/document_test_support.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "tests/app/commands/scripted_dialogs.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/notes/note_versions.hpp"

namespace talvorin::app::commands {
namespace {

using ondevice::document::testing::command_output;
using ondevice::document::testing::quoted;
using testing::expect_refused;
namespace fs = std::filesystem;
namespace da = domain::assistant;
namespace ds = domain::notes::summary;

constexpr const char* kSession = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr const char* kDraft = "99999999-9999-4999-8999-999999999991";
constexpr const char* kUnknown = "99999999-9999-4999-8999-999999999992";
const std::string kBody = "The client reports sleeping better since the last session.";

std::pair<std::string, int> run(const std::string& command) {
  int status = -1;
  auto out = command_output(command + " 2>&1", &status);
  return {out, status};
}

class AssistantDraftCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    app_.state().manage<desktop::api::FileDialogs>(dialogs_);
    clipboard_ = std::make_shared<::talvorin::platform::clipboard::GtkClipboardWriter>();
    app_.state().manage(std::make_shared<notes::NoteExports>(
        [] { return Result<fs::path>(ondevice::document::testing::real_worker().program); }, clipboard_));
    out_ = dir_ / "out";
    fs::create_directories(out_);

    add_session(kSession, "Notes draft", "notes");
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Slept better.' WHERE id='") + kSession + "'"));
    const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kSession + "'");
    ASSERT_TRUE(vault::notes::versions::finalise_note(*vault_, {kSession, revision}).has_value());

    da::AssistantDraftRecord draft;
    draft.id = kDraft;
    draft.kind = da::AssistantDraftKind::Referral;
    draft.session_id = kSession;
    draft.source_note_version = 1;
    draft.recipient = {"Dr Lee", "Practice", "1 High St"};
    draft.document =
        ds::EditorNode::doc({ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node("Referral letter")}),
                             ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(kBody + " [S2]")})});
    da::AssistantCitation cited;
    cited.source_id = "S2";
    cited.label = "Plan";
    cited.session_id = kSession;
    cited.part = "summary";
    cited.section_key = "plan";
    cited.note_version = 1;
    draft.citations = {cited};
    draft.created_at = "2026-03-01T10:00:00+00:00";
    draft.updated_at = draft.created_at;
    const auto source = vault::assistant::assistant_source_version(*vault_, kSession, false);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    const auto saved =
        vault::assistant::save_assistant_draft(*vault_, draft, {*source}, vault_->close_generation(), {});
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  static nlohmann::json id_input(const std::string& id) { return {{"input", {{"id", id}}}}; }
  static nlohmann::json document_of(const std::string& text) {
    return {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}};
  }
  static nlohmann::json save_input(const std::string& id, nlohmann::json document,
                                   std::optional<nlohmann::json> recipient = std::nullopt) {
    nlohmann::json input{{"id", id}, {"document", std::move(document)}};
    if (recipient) input["recipient"] = *recipient;
    return {{"input", std::move(input)}};
  }
  nlohmann::json stored() {
    const auto read = call("assistant_get_draft", id_input(kDraft));
    EXPECT_TRUE(read.ok) << read.value;
    return read.value;
  }
  std::int64_t recorded(const std::string& kind) {
    return count("SELECT count(*) FROM audit_events WHERE kind='" + kind + "'");
  }
  bool has_display() { return std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr); }

  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<::talvorin::platform::clipboard::GtkClipboardWriter> clipboard_;
  fs::path out_;
};

TEST_F(AssistantDraftCommandsTest, IdsAndInputsAreCheckedBeforeAnyStoreWorkerOrPermit) {
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string code, message;
  };
  const std::string bad_document = "The draft contains unsupported formatting or is too large.";
  const std::vector<Case> cases{
      {"get, bad id", "assistant_get_draft", id_input("nope"), "validation", "Draft ID is not a valid identifier."},
      {"delete, bad id", "assistant_delete_draft", id_input("nope"), "validation",
       "Draft ID is not a valid identifier."},
      {"save, bad id", "assistant_save_draft", save_input("nope", document_of("x")), "validation",
       "Draft ID is not a valid identifier."},
      {"save, bad id and document: the document first", "assistant_save_draft",
       save_input("nope", {{"type", "paragraph"}}), "validation", bad_document},
      {"save, unknown id", "assistant_save_draft", save_input(kUnknown, document_of("x")), "not_found",
       "This assistant draft is unavailable."},
      {"save, 201-character name", "assistant_save_draft",
       save_input(kDraft, document_of("x"),
                  nlohmann::json{{"name", std::string(201, 'a')}, {"organization", ""}, {"address", ""}}),
       "validation", "Shorten the recipient details and remove unsupported characters."},
      {"copy, bad id", "assistant_copy_draft", id_input("nope"), "validation",
       "Document ID is not a valid identifier."},
      {"export, bad id", "assistant_export_draft_pdf", id_input("nope"), "validation",
       "Document ID is not a valid identifier."},
      {"export, short password",
       "assistant_export_draft_pdf",
       {{"input", {{"id", kDraft}, {"password", "short"}}}},
       "validation",
       "Use a password of 8 to 128 characters without control characters."},
      {"latest brief, bad client",
       "assistant_latest_prepare",
       {{"input", {{"clientId", "nope"}}}},
       "validation",
       "Client ID is not a valid identifier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(call(c.command, c.args), c.code, c.message);
  }
  EXPECT_TRUE(dialogs_->asked().empty());
  EXPECT_EQ(stored()["document"]["content"][1]["content"][0]["text"], kBody + " [S2]");

  const auto missing = call("assistant_get_draft", id_input(kUnknown));
  ASSERT_TRUE(missing.ok);
  EXPECT_TRUE(missing.value.is_null());
  const auto not_deleted = call("assistant_delete_draft", id_input(kUnknown));
  ASSERT_TRUE(not_deleted.ok);
  EXPECT_EQ(not_deleted.value, false);

  const std::pair<std::string, nlohmann::json> gated[] = {
      {"assistant_list_drafts", nlohmann::json::object()},
      {"assistant_get_draft", id_input(kDraft)},
      {"assistant_save_draft", save_input(kDraft, document_of("x"))},
      {"assistant_delete_draft", id_input(kDraft)},
      {"assistant_copy_draft", id_input(kDraft)},
      {"assistant_export_draft_pdf", id_input(kDraft)},
      {"assistant_latest_prepare", {{"input", {{"clientId", kUnknown}}}}}};
  expect_gated(gated);
}

// An edit replaces the document, keeps what the draft was made from and moves it to the top of
// the list; the recipient stays unless one is sent.
TEST_F(AssistantDraftCommandsTest, AnEditKeepsTheDraftsOriginAndReplacesOnlyWhatWasSent) {
  const auto before = stored();
  const auto edited = call("assistant_save_draft", save_input(kDraft, document_of("Edited body.")));
  ASSERT_TRUE(edited.ok) << edited.value;
  EXPECT_TRUE(edited.value.is_null());
  auto after = stored();
  EXPECT_EQ(after["document"], document_of("Edited body."));
  for (const char* kept :
       {"id", "kind", "sessionId", "sourceNoteVersion", "citations", "provenance", "createdAt", "recipient"}) {
    EXPECT_EQ(after[kept], before[kept]) << kept;
  }
  EXPECT_NE(after["updatedAt"], before["updatedAt"]);

  const nlohmann::json recipient{{"name", "Dr Shah"}, {"organization", "Clinic"}, {"address", "2 Low St\nTown"}};
  ASSERT_TRUE(call("assistant_save_draft", save_input(kDraft, document_of("Again."), recipient)).ok);
  EXPECT_EQ(stored()["recipient"], recipient);
  ASSERT_TRUE(call("assistant_save_draft", save_input(kDraft, document_of("Third."), nlohmann::json(nullptr))).ok);
  EXPECT_EQ(stored()["recipient"], recipient);

  const auto listed = call("assistant_list_drafts");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], kDraft);
  EXPECT_EQ(listed.value[0]["recipientName"], "Dr Shah");
  EXPECT_EQ(listed.value[0]["clientName"], "Ana");

  // A session archived since the draft was made refuses the edit and keeps the stored draft.
  ASSERT_TRUE(
      exec(std::string("UPDATE sessions SET archived_at='2026-03-02T10:00:00+00:00' WHERE id='") + kSession + "'"));
  const auto refused = call("assistant_save_draft", save_input(kDraft, document_of("Lost?")));
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at=NULL WHERE id='") + kSession + "'"));
  EXPECT_EQ(stored()["document"], document_of("Third."));

  const auto deleted = call("assistant_delete_draft", id_input(kDraft));
  ASSERT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.value, true);
  EXPECT_TRUE(stored().is_null());
}

// The PDF opens with its password only, reads as the draft without its citation markers, and
// leaves the draft's export in the activity log.
TEST_F(AssistantDraftCommandsTest, AnExportedDraftIsAProtectedPdfOfItsText) {
  const std::string password = "referral-pass-9";
  const fs::path file = out_ / "Assistant draft.pdf";
  dialogs_->answer_with(file.string());
  const auto saved = call("assistant_export_draft_pdf", {{"input", {{"id", kDraft}, {"password", password}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, "saved");
  ASSERT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_EQ(dialogs_->asked()[0].title, "Export assistant draft");
  EXPECT_TRUE(dialogs_->asked()[0].save);
  EXPECT_EQ(dialogs_->asked()[0].suggested_name, "Assistant draft.pdf");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto [locked, locked_status] = run("qpdf --check " + quoted(file));
  EXPECT_NE(locked_status, 0) << locked;
  const auto [text, text_status] = run("pdftotext -upw '" + password + "' " + quoted(file) + " -");
  ASSERT_EQ(text_status, 0) << text;
  EXPECT_NE(text.find("Referral letter"), std::string::npos) << text;
  EXPECT_NE(text.find("sleeping better"), std::string::npos) << text;
  EXPECT_EQ(text.find("[S2]"), std::string::npos) << text;
  EXPECT_EQ(recorded("assistant_draft_exported"), 1);

  // An unknown draft is refused before any chooser opens.
  expect_refused(call("assistant_export_draft_pdf", id_input(kUnknown)), "not_found",
                 "This assistant draft is unavailable.");
  EXPECT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_EQ(recorded("assistant_draft_exported"), 1);
}

TEST_F(AssistantDraftCommandsTest, ACopiedDraftOffersPlainTextAndHtml) {
  if (!has_display()) GTEST_SKIP() << "no display";
  const auto copied = call("assistant_copy_draft", id_input(kDraft));
  ASSERT_TRUE(copied.ok) << copied.value;
  EXPECT_TRUE(copied.value.is_null());
  gchar* plain = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  const std::string text = plain ? plain : "";
  g_free(plain);
  EXPECT_NE(text.find(kBody), std::string::npos) << text;
  EXPECT_EQ(text.find("[S2]"), std::string::npos) << text;
  GtkSelectionData* html =
      gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern("text/html", FALSE));
  ASSERT_NE(html, nullptr);
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(html, &length);
  const std::string markup(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(length, 0)));
  gtk_selection_data_free(html);
  EXPECT_NE(markup.find(kBody), std::string::npos) << markup;
  EXPECT_EQ(recorded("assistant_draft_exported"), 1);

  expect_refused(call("assistant_copy_draft", id_input(kUnknown)), "not_found", "This assistant draft is unavailable.");
}

TEST_F(AssistantDraftCommandsTest, AClientWithoutABriefHasNone) {
  const auto client = count(std::string("SELECT count(*) FROM clients"));
  ASSERT_GE(client, 1);
  const std::string client_id = text("SELECT id FROM clients LIMIT 1");
  const auto lookup = call("assistant_latest_prepare", {{"input", {{"clientId", client_id}}}});
  ASSERT_TRUE(lookup.ok) << lookup.value;
  EXPECT_TRUE(lookup.value["brief"].is_null()) << lookup.value;
  EXPECT_EQ(lookup.value["stale"], false);
}

}  // namespace
}  // namespace talvorin::app::commands
