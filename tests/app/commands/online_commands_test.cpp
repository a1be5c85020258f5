/*
 * Runs the feedback and partner commands through the command path against an HTTPS server on the
 * loopback interface. SetUp starts that server with a self-signed certificate, then builds both
 * services on its origin with the same certificate as trust anchor, so a command travels through
 * its service to a canned reply and back. The tests compare replies as serialized text, which
 * fixes member order as well as values. Each test locks the vault near its end, because the
 * successful calls before that need it open.
 */
#include <csignal>

#include "services/feedback/feedback_service.hpp"
#include "services/partners/partner_service.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "tests/services/feedback/online_fixture.hpp"

namespace talvorin::app::commands::testing {
namespace {

using talvorin::testing::http_reply;

class OnlineCommandsTest : public WorkspaceCommandsTest {
 protected:
  // The base class goes first because the services below use its vault, application and folder.
  // The server must exist before the origin is formed, since its port is known only then.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // By default, writing to a connection the other side has closed raises SIGPIPE and ends the
    // process; ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    server_ = std::make_unique<talvorin::testing::LoopbackHttpsServer>(
        cert(), "X25519:P-256", [](const std::string& request) {
          // The space after the path ends the match, so "/team/x" or "/team?x" would fall through
          // to the feedback reply with status 202.
          if (request.starts_with("GET /api/app/v1/team ")) return http_reply(200, "OK", R"({"teamId":"team-1"})");
          return http_reply(202, "Accepted", R"({"status":"sent","replyTo":null})");
        });
    // The host must be "localhost", the name the certificate was made for; an IP address would not
    // match it.
    const std::string origin = "https://localhost:" + std::to_string(server_->port());
    app_.state().manage(services::feedback::FeedbackService::create(
        vault_, account_, {origin, cert().pem, "development", "Debian GNU/Linux 12"}));
    services::partners::PartnerServiceOptions options;
    options.origin = origin;
    options.trust_anchors_pem = cert().pem;
    options.channel = "development";
    options.preferences_dir = dir_ / "partner-preferences";
    app_.state().manage(services::partners::PartnerService::create(vault_, account_, std::move(options)));
  }
  void TearDown() override {
    server_.reset();
    WorkspaceCommandsTest::TearDown();
  }
  // Made once and then reused, so the server and both services hold the same certificate.
  static const talvorin::testing::TestCertificate& cert() {
    static const auto made = talvorin::testing::make_self_signed({"localhost"});
    return made;
  }

  std::shared_ptr<services::testing::ScriptedAccount> account_ = [] {
    auto account = std::make_shared<services::testing::ScriptedAccount>();
    return account;
  }();
  std::unique_ptr<talvorin::testing::LoopbackHttpsServer> server_;
};

// Valid as it stands; the test of an extra member starts from a copy.
const Json kMessage = {{"kind", "feedback"}, {"subject", "Hello"}, {"message", "It works."}, {"allowContact", false}};

TEST_F(OnlineCommandsTest, FeedbackCommands) {
  auto context = call("feedback_context");
  ASSERT_TRUE(context.ok) << context.value;
  EXPECT_EQ(context.value.dump(),
            R"({"version":"0.1.4","channel":"development","os":"Debian GNU/Linux 12","available":true})");
  expect_refused(call("feedback_context", Json::object(), "splash"), "unauthorized_window",
                 "Workspace commands are only available from the main window.");

  auto sent = input("send_feedback", kMessage);
  ASSERT_TRUE(sent.ok) << sent.value;
  // The server's reply supplies replyTo but has no activityRecorded, so that member is added on
  // this side.
  EXPECT_EQ(sent.value.dump(), R"({"replyTo":null,"activityRecorded":true})");

  // Each row breaks a single rule, such as 121 characters against a limit of 120, yet all get the
  // same sentence.
  const std::pair<const char*, Json> invalid[] = {
      {"a blank subject", {{"kind", "bug"}, {"subject", "  "}, {"message", "m"}, {"allowContact", false}}},
      {"a subject of 121 characters",
       {{"kind", "bug"}, {"subject", std::string(121, 's')}, {"message", "m"}, {"allowContact", false}}},
      {"a carriage return", {{"kind", "bug"}, {"subject", "s"}, {"message", "a\rb"}, {"allowContact", false}}},
  };
  for (const auto& [name, value] : invalid) {
    SCOPED_TRACE(name);
    auto refused = input("send_feedback", value);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(
        refused.value.dump(),
        R"({"code":"invalid","message":"Give a subject of up to 120 characters and a message of up to 5,000, without special control characters."})");
  }
  Json extra = kMessage;
  extra["clientId"] = "x";
  // An unknown member is an argument error, not the "invalid" code that bad values get.
  EXPECT_TRUE(input("send_feedback", extra).argument_error());

  // From the wrong window this command answers "unavailable", where feedback_context answers with
  // the window refusal.
  auto from_splash = call("send_feedback", {{"input", kMessage}}, "splash");
  EXPECT_EQ(from_splash.value.dump(),
            R"({"code":"unavailable","message":"Feedback can't be sent right now. Try again later."})");
  // Counted before locking: an equal count afterwards shows that the refusal came without a new
  // connection.
  const std::size_t before = server_->connections().size();
  ASSERT_TRUE(vault_->lock().has_value());
  auto locked = input("send_feedback", kMessage);
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.value.dump(),
            R"({"code":"unavailable","message":"Feedback can't be sent right now. Try again later."})");
  EXPECT_EQ(server_->connections().size(), before);
  // The context can still be read while the vault is locked.
  EXPECT_TRUE(call("feedback_context").ok);
}

TEST_F(OnlineCommandsTest, PartnerCommands) {
  auto team = call("partner_team");
  ASSERT_TRUE(team.ok) << team.value;
  // The server's JSON is handed on as one string, not as a parsed object.
  ASSERT_TRUE(team.value.is_string());
  EXPECT_EQ(team.value.get<std::string>(), R"({"teamId":"team-1"})");

  auto preferences = call("partner_preferences");
  ASSERT_TRUE(preferences.ok) << preferences.value;
  EXPECT_EQ(preferences.value.dump(), R"({"subject":"clinician-1","invitation":null,"pin":null})");
  auto saved = input("set_partner_preferences", {{"subject", "clinician-1"}, {"invitation", "dismissed"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_TRUE(input("set_partner_preferences", {{"subject", "clinician-1"}, {"extra", 1}}).argument_error());

  // The same list serves two refusals, first from another window and then with the vault locked.
  // The input is acceptable, so the state alone is to blame.
  const std::pair<std::string, Json> commands[] = {
      {"partner_team", Json::object()},
      {"partner_application", Json::object()},
      {"partner_preferences", Json::object()},
      {"set_partner_preferences", {{"input", {{"subject", "clinician-1"}}}}},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    auto refused = call(command, args, "settings");
    EXPECT_EQ(
        refused.value.dump(),
        R"({"code":"sign_in_required","message":"Open your workspace while signed in to take part in the partner programme."})");
  }
  ASSERT_TRUE(vault_->lock().has_value());
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    auto refused = call(command, args);
    EXPECT_EQ(
        refused.value.dump(),
        R"({"code":"sign_in_required","message":"Open your workspace while signed in to take part in the partner programme."})");
  }
}

}  // namespace
}  // namespace talvorin::app::commands::testing
