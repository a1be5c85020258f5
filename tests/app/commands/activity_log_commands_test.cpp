// The activity-log commands through the real command path on a real audited workspace: the
// cursor rule, full and partial pages, windows and locks, an altered chain, and the export
// through a scripted save dialog (the one seam) into real files.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/app/commands/scripted_dialogs.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "vault/audited_write.hpp"

namespace talvorin::app::commands {
namespace {

using testing::Answer;
using testing::expect_refused;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Adds to the workspace fixture an installed audit store, scripted dialogs and an empty export
// folder. The helpers reach the log in two ways: append and alter work on the database directly,
// while head and page ask through the commands, so what they return is what the page would see.
class ActivityLogCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // The order matters: the base opens a workspace, the lock closes it, the store is installed, and
  // the second open runs with the store in place. These steps may themselves leave events in the
  // log, which is why the cases measure head() and don't assume that it is empty.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // The store goes in while the workspace is locked, as the workspace open installs it.
    ASSERT_TRUE(vault_->lock().has_value());
    ASSERT_TRUE(vault_->install_audit_store(vault::testing::test_owner(), anchors_).has_value());
    ASSERT_TRUE(open().has_value());
    app_.state().manage<desktop::api::FileDialogs>(dialogs_);
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  // Events appended in one audited write, so the log can be grown to an exact length.
  void append(std::int64_t count) {
    // One transaction carries the whole batch, so a failing append fails the write and the
    // assertion reports its error.
    auto done =
        vault::with_audited_transaction(*vault_, [&](vault::Connection& tx, domain::audit::AuditHead& head) -> Status {
          for (std::int64_t i = 0; i < count; ++i) {
            // Each event is chained to the head returned by the one before it. Passing the old
            // head again would break the chain, so the result replaces head on every turn of the
            // loop.
            head = TRY(vault::append_audit_event(tx, head, domain::audit::AuditEventKind::Unlocked, std::nullopt));
          }
          return Status{};
        });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // Asks the verify command for the newest sequence, which arrives as decimal text. A reply
  // without that field, such as the one for an altered log, counts as 0.
  std::int64_t head() {
    auto verified = call("verify_audit_log");
    EXPECT_TRUE(verified.ok) << verified.value;
    return std::stoll(verified.value.value("headSequence", "0"));
  }
  Answer page(std::optional<std::string> before = std::nullopt) {
    // Without a cursor the input is an empty object, which asks for the newest page; leaving out
    // the input altogether is an argument error.
    nlohmann::json input = nlohmann::json::object();
    if (before) input["beforeSequence"] = *before;
    return call("list_activity_log", {{"input", input}});
  }
  // Moves the first event's time by one outside an audited write. The row stays readable, but its
  // content no longer agrees with the chain, which verification has to notice.
  void alter() { ASSERT_EQ(raw()->exec("UPDATE audit_events SET at = at + 1 WHERE seq = 1"), SQLITE_OK); }
  static std::string read(const fs::path& path) {
    // Binary mode keeps CR LF as it is on disk. A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Everything in the export folder, hidden temporary files included.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  fs::path out_;
};

TEST_F(ActivityLogCommandsTest, CursorsMustNameAnAvailablePage) {
  const std::string args = "invalid args `input` for command `list_activity_log`";
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string code;  // empty: the framework's argument error
  };
  // Two kinds of refusal are covered. A wrong shape, such as a number for the cursor, fails while
  // the arguments are decoded. A string decodes, and is then refused unless it is a plain positive
  // decimal without sign, space or leading zero that fits a signed 64-bit integer.
  const Case cases[] = {
      {"input missing", nlohmann::json::object(), ""},
      {"input not an object", {{"input", "12"}}, ""},
      {"cursor as a number", {{"input", {{"beforeSequence", 12}}}}, ""},
      {"unknown key", {{"input", {{"beforeSequence", "12"}, {"filter", "unlocked"}}}}, ""},
      {"zero", {{"input", {{"beforeSequence", "0"}}}}, "validation"},
      {"leading zeros", {{"input", {{"beforeSequence", "007"}}}}, "validation"},
      {"plus sign", {{"input", {{"beforeSequence", "+12"}}}}, "validation"},
      {"minus sign", {{"input", {{"beforeSequence", "-1"}}}}, "validation"},
      {"space", {{"input", {{"beforeSequence", " 1"}}}}, "validation"},
      {"empty", {{"input", {{"beforeSequence", ""}}}}, "validation"},
      {"control character", {{"input", {{"beforeSequence", "1\x01"}}}}, "validation"},
      {"twenty digits", {{"input", {{"beforeSequence", "12345678901234567890"}}}}, "validation"},
      {"above the largest", {{"input", {{"beforeSequence", "9223372036854775808"}}}}, "validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(call("list_activity_log", c.args), c.code,
                   c.code.empty() ? args : "Choose an available activity log page.");
  }
  // This is the largest signed 64-bit value, one below the last refused case. No event needs to
  // have that number: a cursor beyond the head simply gives the newest page.
  auto largest = page("9223372036854775807");
  ASSERT_TRUE(largest.ok) << largest.value;
  EXPECT_EQ(largest.value.at("verification").at("state"), "verified");
  // An explicit null decodes like a missing cursor.
  auto explicit_null = call("list_activity_log", {{"input", {{"beforeSequence", nullptr}}}});
  EXPECT_TRUE(explicit_null.ok) << explicit_null.value;
}

TEST_F(ActivityLogCommandsTest, PagesAreNewestFirstAndTheCursorLeadsOn) {
  // Fills the log up to exactly one page whatever opening the workspace has recorded: with a head
  // of 2, for example, 198 events are appended.
  append(200 - head());
  auto full = page();
  ASSERT_TRUE(full.ok) << full.value;
  EXPECT_EQ(full.value.at("rows").size(), 200u);
  EXPECT_TRUE(full.value.at("nextCursor").is_null()) << "exactly one page: nothing older";

  // One event more than a page: the first page now holds 201 down to 2 and its cursor is "2". The
  // second page asks for events before 2 and gets event 1 alone.
  append(1);
  auto first = page();
  ASSERT_TRUE(first.ok) << first.value;
  const auto& rows = first.value.at("rows");
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().at("sequence"), "201");
  // The cursor is the sequence of the last row shown and excludes that row, so consecutive pages
  // neither repeat nor skip an event.
  EXPECT_EQ(first.value.at("nextCursor"), rows.back().at("sequence"));
  EXPECT_EQ(first.value.at("verification").at("headSequence"), "201");
  // The check time must lie within the last minute, which leaves room for a slow machine but rules
  // out a zero or a time in seconds.
  const auto checked = first.value.at("verification").at("checkedAtMs").get<std::int64_t>();
  EXPECT_GT(checked, vault::testing::now_ms() - 60'000);

  auto second = page(first.value.at("nextCursor").get<std::string>());
  ASSERT_TRUE(second.ok) << second.value;
  ASSERT_EQ(second.value.at("rows").size(), 1u);
  EXPECT_EQ(second.value.at("rows")[0].at("sequence"), "1");
  EXPECT_TRUE(second.value.at("nextCursor").is_null());

  // Nothing comes before event 1. The cursor is still valid, so the reply is an empty page with a
  // verified log and not a refusal.
  auto below = page("1");
  ASSERT_TRUE(below.ok);
  EXPECT_TRUE(below.value.at("rows").empty());
  EXPECT_TRUE(below.value.at("nextCursor").is_null());
  EXPECT_EQ(below.value.at("verification").at("state"), "verified");
  EXPECT_EQ(head(), 201) << "listing and verifying record nothing";
}

TEST_F(ActivityLogCommandsTest, OnlyTheMainWindowAndAnOpenWorkspaceRunThem) {
  append(1);
  // The dialog has a usable answer ready, so an export that slipped past the gate would show up as
  // a recorded question and a written file.
  dialogs_->answer_with((out_ / "log.csv").string());
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"list_activity_log", {{"input", nlohmann::json::object()}}},
      {"verify_audit_log", nlohmann::json::object()},
      {"export_activity_log", nlohmann::json::object()},
  };
  expect_gated(commands);
  EXPECT_TRUE(dialogs_->asked().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(ActivityLogCommandsTest, WithoutTheLogsAnchorTheWorkspaceMustBeOpenedAgain) {
  // The same database opened by a vault that never had the log's anchor store installed.
  ASSERT_TRUE(vault_->lock().has_value());
  auto other = make_vault();
  ASSERT_TRUE(vault::testing::open_audited(*other, vault::testing::fixed_key(1), vault::testing::test_owner(), anchors_)
                  .has_value());
  // The fixture's call goes to app_, so this case needs its own app state holding the other vault,
  // and the ask helper below that routes to it through the same router.
  talvorin::testing::RecordingApp bare;
  bare.state().manage(other);
  bare.state().manage<desktop::api::FileDialogs>(dialogs_);
  dialogs_->answer_with((out_ / "log.csv").string());
  const auto ask = [&](const std::string& command, nlohmann::json args) {
    auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
    EXPECT_TRUE(router_->route(bare, {command, std::move(args), "main", resolver}));
    auto answer = resolver->wait();
    return answer ? Answer{answer->ok, answer->value} : Answer{};
  };
  const std::string unavailable = "The activity log is unavailable. Open the workspace again.";
  expect_refused(ask("list_activity_log", {{"input", nlohmann::json::object()}}), "vault_locked", unavailable);
  expect_refused(ask("verify_audit_log", nlohmann::json::object()), "vault_locked", unavailable);
  expect_refused(ask("export_activity_log", nlohmann::json::object()), "vault_locked", unavailable);
  // The cursor is checked before the anchor is asked for.
  expect_refused(ask("list_activity_log", {{"input", {{"beforeSequence", "0"}}}}), "validation",
                 "Choose an available activity log page.");
  EXPECT_TRUE(files().empty());
}

TEST_F(ActivityLogCommandsTest, AnAlteredLogIsShownAsAlteredAndNeverExported) {
  append(3);
  const fs::path target = out_ / "log.csv";
  {
    // The inner block closes the stream, so the bytes are on disk before the export could touch
    // the file.
    std::ofstream existing(target, std::ios::binary);
    existing << "earlier export\n";
  }
  alter();
  auto listed = page();
  ASSERT_TRUE(listed.ok) << listed.value;
  // The comparison covers the whole reply: an altered log gives no rows, no cursor, and a
  // verification without head or check time.
  EXPECT_EQ(listed.value,
            (Json{{"rows", Json::array()}, {"nextCursor", nullptr}, {"verification", {{"state", "altered"}}}}));
  auto verified = call("verify_audit_log");
  ASSERT_TRUE(verified.ok);
  EXPECT_EQ(verified.value, (Json{{"state", "altered"}}));
  // The chosen file already exists, so a refusal has to leave its old content in place; reading it
  // back shows that it was neither truncated nor replaced.
  dialogs_->answer_with(target.string());
  expect_refused(call("export_activity_log"), "vault_error", "This activity log has been altered.");
  EXPECT_EQ(read(target), "earlier export\n");
  EXPECT_EQ(files(), std::vector<std::string>{"log.csv"}) << "no temporary file is left";
}

TEST_F(ActivityLogCommandsTest, TheExportReplacesTheChosenFileWithAPrivateCsv) {
  append(2);
  const std::int64_t newest = head();
  const fs::path target = out_ / "log.csv";
  {
    std::ofstream existing(target, std::ios::binary);
    // The old file is far longer than the new export. Any tail left behind would be x's without a
    // CR LF, and the line split below would fail on it.
    existing << std::string(100000, 'x');
  }
  ::chmod(target.c_str(), 0644);
  dialogs_->answer_with(target.string());
  auto saved = call("export_activity_log");
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, "saved");

  const std::string csv = read(target);
  ASSERT_TRUE(csv.starts_with("sequence,time,event,description,object_kind,object_id\r\n")) << csv.substr(0, 80);
  std::vector<std::string> lines;
  // Each turn takes the text up to the next CR LF and steps over both characters, so the loop ends
  // exactly at the end of the file when the last line is terminated too.
  for (std::size_t at = 0; at < csv.size();) {
    const auto end = csv.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(csv.substr(at, end - at));
    at = end + 2;
  }
  // Sequences start at 1 and have no gaps, so the newest number is also the count of events; the
  // header adds one line.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(newest) + 1);
  EXPECT_TRUE(lines[1].starts_with(std::to_string(newest) + ",")) << "newest first";
  EXPECT_TRUE(lines[1].ends_with(",")) << "an event without an object ends with an empty field";
  // Six fields need five commas, so this also shows that the event's description brings no comma
  // of its own.
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 5);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The replaced file was readable by everyone (0644). The mask keeps the permission and special
  // bits and drops the file type, so 0600 means the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(files(), std::vector<std::string>{"log.csv"});

  const auto asked = dialogs_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Export activity log");
  EXPECT_EQ(asked[0].suggested_name, "Talvorin activity log.csv");
  EXPECT_TRUE(asked[0].save);
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "CSV");
  EXPECT_EQ(head(), newest) << "an export records nothing";
}

TEST_F(ActivityLogCommandsTest, ExportChoicesThatWriteNothing) {
  append(1);
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    std::string code;  // empty: the reply "cancelled"
    std::string message;
  };
  // The last two paths are absolute and pass the location check, then fail when the file is to be
  // written: one has no parent folder, the other names an existing folder.
  const Case cases[] = {
      {"dialog dismissed", std::nullopt, "", ""},
      {"relative path", "log.csv", "validation", "Choose a local location for the activity log."},
      {"folder missing", (out_ / "gone" / "log.csv").string(), "internal",
       "The activity log could not be saved. Choose another location."},
      {"a folder as the file", out_.string() + "/", "internal",
       "The activity log could not be saved. Choose another location."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->answer_with(c.chosen);
    auto answer = call("export_activity_log");
    if (c.code.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, "cancelled");
    } else {
      expect_refused(answer, c.code, c.message);
    }
    // Checked after each choice, so a temporary file left by a failed write is noticed in the case
    // that made it.
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(ActivityLogCommandsTest, OneExportAtATimeAndALockDuringTheDialogCancelsIt) {
  append(1);
  const fs::path target = out_ / "log.csv";
  // Holding the dialog keeps the first export unfinished. The case routes it without waiting for
  // its reply, then waits for the dialog to open, so the second call is sure to meet an export in
  // progress.
  dialogs_->hold();
  auto first = std::make_shared<talvorin::testing::RecordingResolver>();
  ASSERT_TRUE(router_->route(app_, {"export_activity_log", nlohmann::json::object(), "main", first}));
  ASSERT_TRUE(dialogs_->wait_open());
  expect_refused(call("export_activity_log"), "conflict",
                 "An activity log is already being exported. Finish or cancel it first.");
  // No share of the workspace is held while the dialog is open, so the lock goes through.
  ASSERT_TRUE(vault_->lock().has_value());
  // The workspace is open again before the dialog closes. The export must therefore notice that a
  // lock happened in between; asking whether the workspace is open now would not be enough.
  ASSERT_TRUE(open().has_value());
  dialogs_->close_with(target.string());
  auto answer = first->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, "cancelled") << "the workspace was locked while the dialog was open";
  EXPECT_TRUE(files().empty());

  // The permit went with the first export.
  dialogs_->answer_with(target.string());
  auto again = call("export_activity_log");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, "saved");
}

}  // namespace
}  // namespace talvorin::app::commands
