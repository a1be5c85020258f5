/*
 * Checks command registration and routing: first that the catalogue, the known command list and
 * the registered handlers agree, then how live calls are answered. The router tests fill a
 * CommandTable with small handlers, move it into a CommandRouter and send calls through the
 * fixture, which returns the resolver that receives the answer. Handlers are added before that
 * move, since the table is given up to the router. A sync command has answered by the time route
 * returns, while an async one has to be waited for.
 */
#include "app/commands/router.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "app/commands/all_commands.hpp"
#include "app/shell/shell_commands.hpp"
#include "fakes/recording_app.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::commands {
namespace {

using testing::RecordingApp;
using testing::RecordingResolver;

struct CatalogueRow {
  std::string name;
  std::string mode;
  std::vector<std::string> keys;
};

// Rows keep the file's order, which the in-order comparison relies on. The path starts from
// TALVORIN_SOURCE_DIR, so the test run has to set that variable.
std::vector<CatalogueRow> read_catalogue() {
  std::ifstream in(std::string(std::getenv("TALVORIN_SOURCE_DIR")) + "/tests/app/commands/command_catalogue.tsv");
  std::vector<CatalogueRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    CatalogueRow row;
    std::string keys;
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.mode, '\t');
    std::getline(fields, keys, '\t');
    // A lone "-" marks a command without page arguments and leaves keys empty; "open,epoch" would
    // become two keys in that order.
    if (keys != "-") {
      std::istringstream parts(keys);
      for (std::string key; std::getline(parts, key, ',');) row.keys.push_back(key);
    }
    rows.push_back(row);
  }
  return rows;
}

// The ASSERT on the sizes leaves only this helper, so a caller's loop goes on to the next row. It
// must come before the loop, which indexes both key lists by the same i. Key order counts as well
// as content.
void expect_matches_catalogue(const KnownCommand& known, const CatalogueRow& row) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(known.name, row.name);
  EXPECT_EQ(as_str(known.mode), row.mode);
  ASSERT_EQ(known.keys.size(), row.keys.size());
  for (std::size_t i = 0; i < row.keys.size(); ++i) EXPECT_EQ(known.keys[i], row.keys[i]);
}

TEST(CommandCatalogue, KnownCommandsAreTheCataloguesInOrder) {
  auto rows = read_catalogue();
  auto commands = known_commands();
  // The fixed count catches a command dropped from the catalogue and the list together, which the
  // comparison below would not notice. Adding a command means changing this number along with both
  // lists.
  ASSERT_EQ(rows.size(), 178u);
  ASSERT_EQ(commands.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expect_matches_catalogue(commands[i], rows[i]);
}

TEST(CommandCatalogue, EveryRegisteredCommandMatchesTheCatalogue) {
  CommandTable table;
  ASSERT_TRUE(register_service_commands(table).has_value());
  auto rows = read_catalogue();
  for (std::string_view name : table.names()) {
    // Looked up by name because the table's order need not be the catalogue's. The iterator is
    // checked against end before it is dereferenced.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(row, rows.end()) << name;
    expect_matches_catalogue(*table.find(name)->known, *row);
  }
}

// A command the list knows but nothing registers answers the page "not found".
TEST(CommandCatalogue, EveryKnownCommandHasAHandler) {
  CommandTable table;
  ASSERT_TRUE(register_service_commands(table).has_value());
  // Both registrations fill the same table. With the service half alone, the commands handled by
  // the shell would be reported as having no handler.
  ASSERT_TRUE(shell::register_shell_commands(table).has_value());
  for (const KnownCommand& known : known_commands()) {
    // EXPECT rather than ASSERT, so a single run names each command that lacks a handler.
    EXPECT_NE(table.find(known.name), nullptr) << known.name
                                               << " has no handler: table.add it in its area's register_*_commands "
                                                  "(all_commands.cpp; the shell's own in shell_commands.cpp)";
  }
}

// A handler's parameters after the context must fit the argument keys of the known command:
// create_client has an input that no_args does not take, and list_sessions has no key that could
// fill one_arg's parameter.
TEST(CommandTable, RefusesWhatTheCommandListDoesNotAllow) {
  CommandTable table;
  auto no_args = [](const CommandContext&) -> Status { return {}; };
  auto one_arg = [](const CommandContext&, nlohmann::json) -> Status { return {}; };
  ASSERT_TRUE(table.add("list_clients", no_args).has_value());
  EXPECT_FALSE(table.add("list_clients", no_args).has_value()) << "second handler";
  EXPECT_FALSE(table.add("no_such_command", no_args).has_value());
  EXPECT_FALSE(table.add("create_client", no_args).has_value()) << "input not taken";
  EXPECT_FALSE(table.add("list_sessions", one_arg).has_value()) << "takes no page argument";
  // Refused adds leave nothing behind: after four refusals the table still holds the one name
  // accepted first.
  EXPECT_EQ(table.names(), std::vector<std::string_view>{"list_clients"});
}

struct Echo {
  std::string text;
};
// Both lookups throw on bad input: at when the key is absent, get when the value is not a string.
// The router has to turn either into a refusal, so tests can provoke both with {} and {"text": 4}.
void from_json(const nlohmann::json& j, Echo& e) { e.text = j.at("text").get<std::string>(); }

class RouterTest : public ::testing::Test {
 protected:
  RecordingApp app;
  // Atomic because handlers of async commands can run on another thread than the test's.
  std::atomic<int> handler_runs{0};

  // Sends one call from the window "main" and returns its resolver without waiting. Callers use
  // wait() when the answer may come later and answer() to see what is there already. known, when
  // given, receives route's result: whether the name was taken on, not whether the command
  // succeeded.
  std::shared_ptr<RecordingResolver> call(const CommandRouter& router, std::string name,
                                          nlohmann::json args = nlohmann::json::object(), bool* known = nullptr) {
    auto resolver = std::make_shared<RecordingResolver>();
    bool handled = router.route(app, {std::move(name), std::move(args), "main", resolver});
    if (known != nullptr) *known = handled;
    return resolver;
  }
};

TEST_F(RouterTest, UnknownNamesAreDeclinedUnanswered) {
  CommandTable table;
  ASSERT_TRUE(table
                  .add("search",
                       [&](const CommandContext&, nlohmann::json) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  CommandRouter router(std::move(table));
  // Names match exactly: a different case, a trailing space, a shortened or lengthened name and
  // the empty name are each declined. A name on the command list is declined too while the table
  // has no handler for it.
  const char* cases[] = {
      "Search", "search ", "searc", "unlock_with_system_authenticationx", "list_clients" /* known, no handler */, ""};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    // Starts as true, so the false expected below must have come from route.
    bool known = true;
    auto resolver = call(router, name, {{"input", 1}}, &known);
    EXPECT_FALSE(known);
    // A declined call leaves the resolver untouched, so the caller still has to answer it;
    // not_found_text supplies the sentence for that.
    EXPECT_FALSE(resolver->answer().has_value());
  }
  EXPECT_EQ(handler_runs, 0);
  EXPECT_EQ(not_found_text("Search"), "Command Search not found");
}

TEST_F(RouterTest, UndecodableArgumentsNeverReachTheHandler) {
  CommandTable table;
  // The handler's parameter type decides how the argument is decoded: Echo goes through from_json
  // above, std::string is read directly.
  ASSERT_TRUE(table
                  .add("create_client",
                       [&](const CommandContext&, Echo) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("open_website",
                       [&](const CommandContext&, std::string) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  CommandRouter router(std::move(table));
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string prefix;
  };
  // Prefixes that end in a colon leave the detail open. In the last case the arguments are null
  // instead of an object, which is refused just like an object without the url key.
  const Case cases[] = {
      {"create_client", nlohmann::json::object(),
       "invalid args `input` for command `create_client`: missing required key input"},
      {"create_client", {{"input", {{"text", 4}}}}, "invalid args `input` for command `create_client`: "},
      {"open_website", {{"url", 7}}, "invalid args `url` for command `open_website`: "},
      {"open_website", nullptr, "invalid args `url` for command `open_website`: missing required key url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    bool known = false;
    auto answer = call(router, c.command, c.args, &known)->wait();
    // Bad arguments differ from an unknown name: route reports the call as handled, and the
    // resolver gets a refusal.
    EXPECT_TRUE(known);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // Must hold before the lookups below, since value() throws on JSON that is not an object.
    ASSERT_TRUE(answer->value.is_object());
    EXPECT_EQ(answer->value.value("code", ""), "invalid_args");
    EXPECT_TRUE(answer->value.value("message", "").starts_with(c.prefix)) << answer->value;
  }
  EXPECT_EQ(handler_runs, 0);
}

// The page's malformed arguments, each refused as {code, message} in our own words: the JSON
// library's text never reaches the page, and the message names the key that was wrong.
TEST_F(RouterTest, MalformedArgumentsAreRefusedInOneShapeWithoutLibraryText) {
  CommandTable table;
  auto echo = [this](const CommandContext&, Echo) -> Status {
    ++handler_runs;
    return {};
  };
  ASSERT_TRUE(table.add("create_client", echo).has_value());
  // Two parameters are filled from two keys, open and then epoch. The cases below spoil one at a
  // time and expect the message to name that one.
  ASSERT_TRUE(table
                  .add("set_license_window",
                       [this](const CommandContext&, bool, std::uint32_t) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("set_recording_focus",
                       [this](const CommandContext&, bool) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("open_website",
                       [this](const CommandContext&, std::string) -> Status {
                         ++handler_runs;
                         return {};
                       })
                  .has_value());
  CommandRouter router(std::move(table));
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string message;
  };
  // A key that is present but null is "got nothing", which is not the same as a missing key.
  // Values are not converted either: the string "1" is no number and "yes" is no boolean. For a
  // record, the refusal tells a missing field, a field of the wrong kind and a value that is no
  // record apart.
  const Case cases[] = {
      {"set_license_window",
       {{"open", nullptr}, {"epoch", 1}},
       "invalid args `open` for command `set_license_window`: expected true or false, got nothing"},
      {"set_license_window",
       {{"open", true}, {"epoch", "1"}},
       "invalid args `epoch` for command `set_license_window`: expected a number, got string"},
      {"set_recording_focus",
       {{"focused", "yes"}},
       "invalid args `focused` for command `set_recording_focus`: expected true or false, got string"},
      {"set_recording_focus",
       {{"focused", nullptr}},
       "invalid args `focused` for command `set_recording_focus`: expected true or false, got nothing"},
      {"open_website", {{"url", nullptr}}, "invalid args `url` for command `open_website`: expected text, got nothing"},
      {"open_website", {{"url", {1, 2}}}, "invalid args `url` for command `open_website`: expected text, got array"},
      {"create_client",
       {{"input", nlohmann::json::object()}},
       "invalid args `input` for command `create_client`: missing field `text`"},
      {"create_client",
       {{"input", {{"text", 4}}}},
       "invalid args `input` for command `create_client`: a field holds the wrong kind of value"},
      {"create_client",
       {{"input", "text"}},
       "invalid args `input` for command `create_client`: expected a record, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(router, c.command, c.args)->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // Compares the whole object, so an additional key in the refusal would fail here too.
    EXPECT_EQ(answer->value, (nlohmann::ordered_json{{"code", "invalid_args"}, {"message", c.message}}));
  }
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(RouterTest, RepliesCarryTheHandlersValueOrErrorForm) {
  // One handler for each way to finish: a value, a WorkspaceError, a TextRefusal, an empty Status
  // and an exception.
  CommandTable table;
  ASSERT_TRUE(table
                  .add("create_client",
                       [](const CommandContext& ctx, Echo e) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"text", e.text}, {"window", ctx.window_label}};
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("list_clients",
                       [](const CommandContext&) -> Result<std::vector<int>> {
                         return std::unexpected(WorkspaceError::conflict("Busy."));
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("read_system_info",
                       [](const CommandContext&) -> TextResult<int> {
                         return std::unexpected(
                             TextRefusal{WorkspaceError::internal("System information could not be read.")});
                       })
                  .has_value());
  ASSERT_TRUE(table.add("complete_startup", [](const CommandContext&) -> Status { return {}; }).has_value());
  ASSERT_TRUE(table.add("list_sessions", [](const CommandContext&) -> Status { throw std::runtime_error("boom"); })
                  .has_value());
  CommandRouter router(std::move(table));
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::ordered_json value;
  };
  // An empty Status arrives as a successful null. The exception's own text, "boom", does not reach
  // the page; a fixed internal message takes its place. The {} arguments are JSON null, which
  // commands without keys accept.
  const Case cases[] = {
      {"create_client", {{"input", {{"text", "hi"}}}}, true, {{"text", "hi"}, {"window", "main"}}},
      {"list_clients", {}, false, {{"code", "conflict"}, {"message", "Busy."}}},
      {"read_system_info", {}, false, {{"code", "internal"}, {"message", "System information could not be read."}}},
      {"complete_startup", {}, true, nullptr},
      {"list_sessions", {}, false, {{"code", "internal"}, {"message", "A background task stopped unexpectedly."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(router, c.command, c.args)->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.value);
  }
}

// A refusal may quote what the page sent, never all of it: a 10 MiB value comes back as at most
// kMaxRefusalMessageBytes, cut between characters; and every refusal has its message.
TEST_F(RouterTest, RefusalsEchoABoundedPartOfTheInputAndAlwaysCarryAMessage) {
  // Starts with a two-byte character, so the test also sees that text before the cut comes through
  // whole.
  const std::string huge = "\u00e9" + std::string(10 << 20, 'x');
  CommandTable table;
  ASSERT_TRUE(table
                  .add("set_app_lock",
                       [](const CommandContext&, nlohmann::json input) -> Status {
                         return std::unexpected(WorkspaceError::validation("unknown variant `" +
                                                                           input.value("method", std::string()) + "`"));
                       })
                  .has_value());
  ASSERT_TRUE(table
                  .add("open_website",
                       [](const CommandContext&, std::string) -> Status {
                         return std::unexpected(WorkspaceError::validation(std::string(3000, 'y') + "\u00e9"));
                       })
                  .has_value());
  CommandRouter router(std::move(table));
  {
    auto answer = call(router, "set_app_lock", {{"input", {{"method", huge}}}})->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value.value("code", ""), "validation");
    const auto message = answer->value.value("message", "");
    // size() counts bytes, not characters, which is the unit of the limit.
    EXPECT_LE(message.size(), kMaxRefusalMessageBytes);
    EXPECT_TRUE(message.starts_with("unknown variant `\u00e9xxx")) << message.substr(0, 40);
    // The closing backtick was cut away with the rest of the value, and the ellipsis stands in its
    // place.
    EXPECT_TRUE(message.ends_with("xxx\u2026"));
  }
  {
    // Cut before a character that would not fit whole.
    auto answer = call(router, "open_website", {{"url", "u"}})->wait();
    ASSERT_TRUE(answer.has_value());
    const auto message = answer->value.value("message", "");
    // The ellipsis takes three bytes in UTF-8 and counts towards the limit, so
    // kMaxRefusalMessageBytes - 3 letters plus the ellipsis fill it exactly.
    EXPECT_EQ(message, std::string(kMaxRefusalMessageBytes - 3, 'y') + "\u2026");
  }
  // Called directly: a refusal without a message keeps its code and gains a general sentence,
  // while one that has a message passes through unchanged, extra keys included.
  EXPECT_EQ(bounded_refusal({{"code", "refused"}}),
            (nlohmann::ordered_json{{"code", "refused"}, {"message", "Talvorin could not complete this. Try again."}}));
  EXPECT_EQ(
      bounded_refusal({{"code", "already_applied"}, {"message", "You have already applied."}, {"status", "x"}}),
      (nlohmann::ordered_json{{"code", "already_applied"}, {"message", "You have already applied."}, {"status", "x"}}));
}

TEST_F(RouterTest, SyncAnswersInsideTheCallWhileAsyncMayAnswerLater) {
  std::latch release(1);
  CommandTable table;
  ASSERT_TRUE(table
                  .add("list_clients",
                       [&](const CommandContext&) -> Result<int> {
                         // Holds the async handler until the test releases it. If it ran inside
                         // route, the call below would never return, because count_down comes
                         // later on the same thread.
                         release.wait();
                         return 1;
                       })
                  .has_value());
  ASSERT_TRUE(table.add("get_dictation", [](const CommandContext&) -> Result<int> { return 2; }).has_value());
  CommandRouter router(std::move(table));

  // The slow call goes first, so the second answer also shows that a held async command does not
  // block a sync one. Neither add call states a mode; it comes from the command list.
  auto slow = call(router, "list_clients");
  auto fast = call(router, "get_dictation");
  // The sync command answered before route returned; the async one is still held.
  ASSERT_TRUE(fast->answer().has_value());
  EXPECT_EQ(fast->answer()->value, 2);
  EXPECT_FALSE(slow->answer().has_value());
  release.count_down();
  auto late = slow->wait();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->value, 1);
}

}  // namespace
}  // namespace talvorin::app::commands
