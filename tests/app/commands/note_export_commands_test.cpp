// `export_note_pdf` and `copy_note` through the real command path on a real workspace, with a
// note finalised through the notes store, the real speech worker rendering and preparing the
// note, qpdf protecting it and the GTK clipboard under the test display; only the folder
// chooser is scripted. Checked from outside: qpdf and pdftotext with and without the password,
// the clipboard read back through GTK, the chosen folder's entries and the activity log.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/commands/notes/note_export_commands.hpp"
#include "ondevice/document/document_test_support.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "tests/app/commands/scripted_dialogs.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/session_changes.hpp"

namespace talvorin::app::commands {
namespace {

using ondevice::document::testing::command_output;
using ondevice::document::testing::quoted;
using testing::Answer;
using testing::expect_refused;
namespace fs = std::filesystem;

// All three are well-formed ids that differ in the last digit, so they pass the identifier check
// and any refusal comes from the state of the session: one with a finalised note, one with a
// draft, one with no note. The id ending in 9 used further down belongs to no session.
constexpr const char* kFinalised = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr const char* kDraft = "7d444840-9dc0-11d1-b245-5ffdce74fad3";
constexpr const char* kNoNote = "7d444840-9dc0-11d1-b245-5ffdce74fad4";
// Thirteen characters but fourteen bytes in UTF-8. It is placed between single quotes in shell
// commands below, so it must not contain one.
const std::string kPassword = "sl\u00E9ep-diary-7";  // non-ASCII on purpose
// Goes into an SQL string unescaped, so it must not contain an apostrophe. It is also searched for
// as one piece in pdftotext's output, where a wrapped line would break it, so keep it short.
const std::string kFinalisedNotes = "Slept better this week. Plan: keep a sleep diary.";

// Gives an empty string when the file cannot be opened, so callers should compare against expected
// content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tool's output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  // Stays -1 unless the helper sets it, so a tool that never ran does not look like a success.
  // Standard error is merged into the output because the tests search the tools' error messages
  // too.
  int status = -1;
  auto out = command_output(command + " 2>&1", &status);
  return {out, status};
}

// GTK returns null when the clipboard offers no text, which becomes an empty string here. The
// returned text belongs to the caller, and g_free accepts null.
std::string clipboard_text() {
  gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// Keeps "no HTML offered" (nullopt) apart from HTML that is empty, which the plain-copy test
// relies on.
std::optional<std::string> clipboard_html() {
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern("text/html", FALSE));
  if (!data) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  // GTK reports a length of -1 when the data could not be fetched. Cast directly, that would
  // become an enormous size; clamped, it gives an empty string. The bytes are copied before the
  // selection data that owns them is freed.
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(length, 0)));
  gtk_selection_data_free(data);
  return out;
}

// Prepares three sessions and an empty output folder, and replaces only the file chooser. Tests
// script dialogs_, send a command, then look at out_, the clipboard and the activity log for what
// really happened.
class NoteExportCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // The interface is named explicitly so the scripted dialogs are registered under the type the
    // commands ask for, not under their own.
    app_.state().manage<desktop::api::FileDialogs>(dialogs_);
    clipboard_ = std::make_shared<::talvorin::platform::clipboard::GtkClipboardWriter>();
    // The worker is passed as a callable that returns its program path, here the real one.
    app_.state().manage(std::make_shared<notes::NoteExports>(
        [] { return Result<fs::path>(ondevice::document::testing::real_worker().program); }, clipboard_));
    out_ = dir_ / "out";
    fs::create_directories(out_);

    add_session(kFinalised, "Notes draft", "notes");
    ASSERT_TRUE(exec("UPDATE sessions SET notes='" + kFinalisedNotes + "' WHERE id='" + kFinalised + "'"));
    // Finalising takes the revision the caller last saw, so it is read from the row after the
    // notes were written. This makes version 1, the only finalised version in these tests.
    const auto finalised = vault::notes::versions::finalise_note(*vault_, {kFinalised, revision_of(kFinalised)});
    ASSERT_TRUE(finalised.has_value()) << finalised.error().message();
    add_session(kDraft, "Notes draft", "notes");
    // The markup is there for the plain-text copy, which must hand it over unchanged.
    ASSERT_TRUE(
        exec(std::string("UPDATE sessions SET notes='Still drafting: <b>not</b> bold.' WHERE id='") + kDraft + "'"));
    add_session(kNoNote, "Audio ready");
  }
  std::int64_t revision_of(const std::string& id) {
    return count("SELECT revision FROM sessions WHERE id='" + id + "'");
  }
  // A null version asks for the current note, a number for that finalised version. Without a
  // password the key is left out altogether instead of being sent as null.
  static nlohmann::json pdf_request(const std::string& id, std::optional<std::string> password = std::nullopt,
                                    nlohmann::json version = nullptr) {
    nlohmann::json input{{"sessionId", id}, {"version", std::move(version)}};
    if (password) input["password"] = *password;
    return {{"input", std::move(input)}};
  }
  static nlohmann::json copy_request(const std::string& id, const std::string& format,
                                     nlohmann::json version = nullptr) {
    return {{"input", {{"sessionId", id}, {"version", std::move(version)}, {"format", format}}}};
  }
  // Directory order is unspecified, hence the sort. Every entry is listed, so a temporary file
  // left behind would fail the comparisons too.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // Counts over the whole test, so a second export of the same note is expected to give 2, not 1.
  std::int64_t recorded(const std::string& kind, const std::string& session = kFinalised) {
    return count("SELECT count(*) FROM audit_events WHERE kind='" + kind + "' AND object_id='" + session + "'");
  }
  // gtk_init_check returns false where gtk_init would end the process, so a machine without a
  // display skips the test.
  bool has_display() { return std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr); }

  // Created with the fixture object, so it exists before SetUp registers it.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<::talvorin::platform::clipboard::GtkClipboardWriter> clipboard_;
  fs::path out_;
};

// Each row breaks one rule, except the first, which breaks two to show which check comes first.
TEST_F(NoteExportCommandsTest, InputIsCheckedInOrderBeforeAnyChooserOrWorker) {
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string code, message;
  };
  const std::string bad_password = "Use a password of 8 to 128 characters without control characters.";
  // "bad id" also has a five-character password, and the id is the one reported. The lengths 7 and
  // 129 sit just outside the allowed 8 to 128. The tab row has nine characters, so only the
  // control character can be at fault. Version 5 is well formed, but only version 1 exists.
  const std::vector<Case> cases{
      {"bad id", "export_note_pdf", pdf_request("nope", "short"), "validation",
       "Session ID is not a valid identifier."},
      {"version 0", "export_note_pdf", pdf_request(kFinalised, std::nullopt, 0), "validation",
       "Choose an existing note version."},
      {"version -1", "copy_note", copy_request(kFinalised, "text", -1), "validation",
       "Choose an existing note version."},
      {"7 characters", "export_note_pdf", pdf_request(kFinalised, "1234567"), "validation", bad_password},
      {"129 characters", "export_note_pdf", pdf_request(kFinalised, std::string(129, 'a')), "validation", bad_password},
      {"a tab", "export_note_pdf", pdf_request(kFinalised, "1234\t5678"), "validation", bad_password},
      {"bad copy id", "copy_note", copy_request("nope", "text"), "validation", "Session ID is not a valid identifier."},
      {"no such version", "export_note_pdf", pdf_request(kFinalised, std::nullopt, 5), "not_found",
       "This note version is unavailable."},
      {"no note yet", "export_note_pdf", pdf_request(kNoNote), "conflict",
       "Create a progress note before finalising it."},
      {"no such session", "export_note_pdf", pdf_request("7d444840-9dc0-11d1-b245-5ffdce74fad9"), "not_found",
       "This session could not be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(call(c.command, c.args), c.code, c.message);
  }
  // These fail while the arguments are decoded, so they are argument errors without the codes of
  // the table above. Only the start of the message is compared, because a detail may follow it.
  for (const auto& args : {copy_request(kFinalised, "rtf"),
                           nlohmann::json{{"input", {{"sessionId", kFinalised}, {"format", "text"}, {"x", 1}}}}}) {
    const auto refused = call("copy_note", args);
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.argument_error()) << refused.value;
    EXPECT_TRUE(refused.message().starts_with("invalid args `input` for command `copy_note`")) << refused.value;
  }
  // No chooser was opened for any row, so every refusal above came before the user would have been
  // asked for a location.
  EXPECT_TRUE(dialogs_->asked().empty());
  // Both requests are valid for a note that exists, so a refusal can only come from the gate.
  const std::pair<std::string, nlohmann::json> gated[] = {{"export_note_pdf", pdf_request(kFinalised)},
                                                          {"copy_note", copy_request(kFinalised, "text")}};
  expect_gated(gated);
  EXPECT_TRUE(dialogs_->asked().empty());
}

// A protected PDF opens with its password only and reads as the note; the next export saved under
// the same name (the dialog asked before replacing it) replaces it in place.
TEST_F(NoteExportCommandsTest, APasswordProtectedPdfOpensOnlyWithItsPasswordAndTheNextReplacesIt) {
  // Set before the call, because call waits for the command's result and the command waits for the
  // chooser.
  dialogs_->answer_with((out_ / "Progress note.pdf").string());
  const auto saved = call("export_note_pdf", pdf_request(kFinalised, kPassword));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, "saved");
  ASSERT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_EQ(dialogs_->asked()[0].title, "Export progress note");
  // A save dialog for PDF files, which asks before a taken name is replaced. The offered name
  // leaves the client's name out of the folder's listing.
  EXPECT_TRUE(dialogs_->asked()[0].save);
  EXPECT_FALSE(dialogs_->asked()[0].folder);
  EXPECT_TRUE(dialogs_->asked()[0].confirm_overwrite);
  EXPECT_EQ(dialogs_->asked()[0].suggested_name, "Progress note.pdf");
  ASSERT_EQ(dialogs_->asked()[0].filters.size(), 1u);
  EXPECT_EQ(dialogs_->asked()[0].filters[0].name, "PDF");
  EXPECT_EQ(dialogs_->asked()[0].filters[0].patterns, std::vector<std::string>{"*.pdf"});
  const fs::path first = out_ / "Progress note.pdf";
  ASSERT_EQ(written(), std::vector<std::string>{"Progress note.pdf"});
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: readable and writable by the
  // owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A non-zero status could have other causes, such as a damaged file, so the message has to name
  // the password as well.
  const auto [locked_check, locked_status] = run("qpdf --check " + quoted(first));
  EXPECT_NE(locked_status, 0) << locked_check;
  EXPECT_NE(locked_check.find("invalid password"), std::string::npos) << locked_check;
  const auto [check, check_status] = run("qpdf --check --password=" + ("'" + kPassword + "'") + " " + quoted(first));
  EXPECT_EQ(check_status, 0) << check;
  const auto [encryption, shown] =
      run("qpdf --show-encryption --password=" + ("'" + kPassword + "'") + " " + quoted(first));
  // Revision 6 with AESv3 is the 256-bit AES encryption of PDF 2.0, which is why the header below
  // must say 2.0.
  EXPECT_NE(encryption.find("R = 6"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("stream encryption method: AESv3"), std::string::npos) << encryption;
  EXPECT_TRUE(read_file(first).starts_with("%PDF-2.0")) << read_file(first).substr(0, 8);

  const auto [unreadable, unreadable_status] = run("pdftotext " + quoted(first) + " -");
  EXPECT_NE(unreadable_status, 0) << unreadable;
  EXPECT_EQ(unreadable.find("Slept better"), std::string::npos);
  const auto [text, text_status] = run("pdftotext -upw " + ("'" + kPassword + "'") + " " + quoted(first) + " -");
  EXPECT_EQ(text_status, 0) << text;
  EXPECT_NE(text.find(kFinalisedNotes), std::string::npos) << text;
  EXPECT_NE(text.find("Ana"), std::string::npos) << text;
  EXPECT_EQ(recorded("note_exported"), 1);

  // Without a password the rendered file is saved as it is, over the first one.
  struct stat first_info {};
  // Taken before the second export, so the inode can be compared afterwards.
  ASSERT_EQ(::stat(first.c_str(), &first_info), 0);
  // Version 1 is asked for by number this time; the first export left the version null.
  const auto again = call("export_note_pdf", pdf_request(kFinalised, std::nullopt, 1));
  ASSERT_TRUE(again.ok) << again.value;
  ASSERT_EQ(dialogs_->asked().size(), 2u);
  EXPECT_EQ(dialogs_->asked()[1].suggested_name, "Progress note.pdf");
  EXPECT_TRUE(dialogs_->asked()[1].confirm_overwrite);
  EXPECT_EQ(written(), std::vector<std::string>{"Progress note.pdf"});
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  // The same inode means the existing file was rewritten. Moving a new file over the name would
  // have changed it.
  EXPECT_EQ(info.st_ino, first_info.st_ino);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto [plain_check, plain_status] = run("qpdf --check " + quoted(first));
  EXPECT_EQ(plain_status, 0) << plain_check;
  // Nothing of the first export's protection may survive the overwrite.
  EXPECT_NE(plain_check.find("File is not encrypted"), std::string::npos) << plain_check;
  const auto [plain_text, plain_text_status] = run("pdftotext " + quoted(first) + " -");
  EXPECT_EQ(plain_text_status, 0);
  EXPECT_NE(plain_text.find(kFinalisedNotes), std::string::npos) << plain_text;
  EXPECT_EQ(recorded("note_exported"), 2);
}

TEST_F(NoteExportCommandsTest, ADismissedChooserOrABadFolderWritesNothing) {
  // Keeps the chooser open until close_with. The command is routed with its own resolver because
  // call would block this thread, and the test has to act while the chooser is open.
  dialogs_->hold();
  auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
  ASSERT_TRUE(router_->route(app_, {"export_note_pdf", pdf_request(kFinalised, kPassword), "main", resolver}));
  ASSERT_TRUE(dialogs_->wait_open());
  // Asks for a different note and is still refused: only one export may be under way, whichever
  // note it is for.
  expect_refused(call("export_note_pdf", pdf_request(kDraft)), "conflict",
                 "A PDF is already being exported. Finish or cancel it first.");
  // No path means the user dismissed the chooser. That is a successful call answering "cancelled",
  // not an error.
  dialogs_->close_with(std::nullopt);
  const auto dismissed = resolver->wait();
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_TRUE(dismissed->ok);
  EXPECT_EQ(dismissed->value, "cancelled");

  dialogs_->answer_with("relative/folder");
  expect_refused(call("export_note_pdf", pdf_request(kFinalised)), "internal", "Choose a local location for the PDF.");
  // The parent folder does not exist, and the export does not create it.
  dialogs_->answer_with((out_ / "missing" / "note.pdf").string());
  expect_refused(call("export_note_pdf", pdf_request(kFinalised)), "internal",
                 "The PDF could not be saved. Choose another location.");
  EXPECT_TRUE(written().empty());
  // Covers the dismissal and both failures: an export is recorded only once a file has been saved.
  EXPECT_EQ(recorded("note_exported"), 0);
}

// A note deleted while the chooser is open is refused by the export itself: nothing is written
// and nothing recorded.
TEST_F(NoteExportCommandsTest, ANoteGoneWhileTheChooserIsOpenIsRefusedByTheExport) {
  dialogs_->hold();
  auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
  ASSERT_TRUE(router_->route(app_, {"export_note_pdf", pdf_request(kFinalised), "main", resolver}));
  ASSERT_TRUE(dialogs_->wait_open());
  // By now the chooser is open, so the checks made before it have passed. The refusal has to come
  // from a second look at the note after the answer.
  ASSERT_TRUE(vault::sessions::delete_session(*vault_, kFinalised).has_value());
  dialogs_->close_with((out_ / "Progress note.pdf").string());
  const auto answer = resolver->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value.value("code", ""), "not_found") << answer->value;
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(recorded("note_exported"), 0);
}

// Opening the workspace again does not revive the export: it belongs to the session in which it
// was started, so the two rows differ only in the refusal they get.
TEST_F(NoteExportCommandsTest, ALockWhileTheChooserIsOpenWritesNothing) {
  struct Case {
    const char* name;
    bool reopen;
    std::string code, message;
  };
  const std::vector<Case> cases{
      {"opened again meanwhile", true, "cancelled", "The workspace changed. Export the note again."},
      {"still locked", false, "vault_locked", "The workspace is locked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->hold();
    auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
    ASSERT_TRUE(router_->route(app_, {"export_note_pdf", pdf_request(kFinalised), "main", resolver}));
    ASSERT_TRUE(dialogs_->wait_open());
    ASSERT_TRUE(vault_->lock().has_value());
    if (c.reopen) {
      ASSERT_TRUE(open().has_value());
    }
    // The expected refusals are about the workspace, not the location, so the lock is noticed
    // before the chosen path matters.
    dialogs_->close_with(out_.string());
    const auto answer = resolver->wait();
    ASSERT_TRUE(answer.has_value());
    expect_refused({answer->ok, answer->value}, c.code, c.message);
    EXPECT_TRUE(written().empty());
    // Leaves the workspace open after either row, so each round starts the same way and the order
    // of the rows does not matter.
    if (!c.reopen) {
      ASSERT_TRUE(open().has_value());
    }
  }
}

// Formatted copies offer plain text and HTML; plain copies plain text only. Both read back
// through GTK as a pasting application would.
TEST_F(NoteExportCommandsTest, CopiesReachTheClipboardInBothFlavours) {
  if (!has_display()) GTEST_SKIP() << "no display";
  const auto formatted = call("copy_note", copy_request(kFinalised, "formatted"));
  ASSERT_TRUE(formatted.ok) << formatted.value;
  EXPECT_TRUE(formatted.value.is_null());
  EXPECT_NE(clipboard_text().find(kFinalisedNotes), std::string::npos) << clipboard_text();
  const auto html = clipboard_html();
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find(kFinalisedNotes), std::string::npos) << *html;
  // Finding the text alone would also pass for plain text offered as HTML, so some markup is
  // required.
  EXPECT_NE(html->find('<'), std::string::npos) << *html;
  EXPECT_EQ(recorded("note_copied"), 1);

  // The current note of a draft, as plain text: its markup is text, not HTML.
  const auto plain = call("copy_note", copy_request(kDraft, "text"));
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_NE(clipboard_text().find("Still drafting: <b>not</b> bold."), std::string::npos) << clipboard_text();
  // The formatted copy had put HTML on the clipboard. Its absence now shows that a copy replaces
  // everything there, not just the text.
  EXPECT_FALSE(clipboard_html().has_value());
  EXPECT_EQ(recorded("note_copied", kDraft), 1);

  expect_refused(call("copy_note", copy_request(kNoNote, "text")), "conflict",
                 "Create a progress note before finalising it.");
  // A refused copy leaves no entry in the activity log.
  EXPECT_EQ(recorded("note_copied", kNoNote), 0);
}

}  // namespace
}  // namespace talvorin::app::commands
