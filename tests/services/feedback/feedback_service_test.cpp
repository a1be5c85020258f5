/*
 * Sends feedback messages to a local HTTPS server with scripted replies and checks what goes over
 * the wire, how the answer is read and what the vault's activity log records. A test builds a
 * service on the fixture's vault and account, sets the server's answer, calls send() and then
 * looks at the result, the requests received and the activity kinds. Messages that allow contact
 * need an account token and an address in the reply; anonymous ones must have neither. The free
 * functions for Retry-After, loopback origins and the operating system text are tested on their
 * own, without a server.
 */
#include "services/feedback/feedback_service.hpp"

#include <thread>

#include "domain/client/client_inputs.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "services/feedback/online_settings.hpp"
#include "tests/services/feedback/online_fixture.hpp"
#include "vault/clients/clients.hpp"

namespace talvorin::services::testing {
namespace {

using domain::feedback::FeedbackKind;
using feedback::FeedbackService;
using talvorin::testing::http_reply;

class FeedbackServiceTest : public OnlineServiceTest {
 public:
  // An empty origin means the fixture's own server. The channel is always "development", which
  // ties the service to loopback origins, and the fixture's certificate is its trust anchor. A
  // null os makes the service unavailable.
  std::shared_ptr<FeedbackService> service(std::optional<std::string> os = "Debian GNU/Linux 12",
                                           std::chrono::milliseconds total = std::chrono::milliseconds(30'000),
                                           std::string origin = "") {
    feedback::FeedbackServiceOptions options;
    options.origin = origin.empty() ? this->origin() : origin;
    options.trust_anchors_pem = certificate().pem;
    options.channel = "development";
    options.os = std::move(os);
    options.total_timeout = total;
    return FeedbackService::create(vault_, account_, std::move(options));
  }
  // The blanks around the subject are intended: the body sent must hold "Export" without them.
  static domain::feedback::FeedbackInput message(bool allow_contact = false, std::string text = "The export froze.") {
    return {FeedbackKind::Bug, "  Export  ", std::move(text), allow_contact};
  }
};

// The argument is raw JSON, so an address needs its own quotes and a missing one is passed as
// null.
std::string sent(const std::string& reply_to) { return R"({"status":"sent","replyTo":)" + reply_to + "}"; }

// One table of raw HTTP replies, each paired with the failure or the delivery it must lead to.
// Anything that is not exactly the expected shape for its status counts as unavailable, so a
// delivery is never reported on a doubtful answer.
TEST_F(FeedbackServiceTest, RepliesAreReadStrictly) {
  struct Case {
    const char* name;
    std::string reply;
    bool contact;
    std::optional<FeedbackFailure> failure;  // none: delivered
    // Compared only on delivery; null for an anonymous message.
    std::optional<std::string> reply_to;
  };
  // For failures without a waiting time. Rate limiting carries seconds, so those rows use
  // FeedbackFailure::rate_limited.
  const auto code = [](FeedbackFailureCode c) { return std::optional(FeedbackFailure{c, 0}); };
  // The object is 32 bytes long, so 4,064 spaces bring it to 4,096. Trailing blanks are valid
  // JSON, which leaves the size as the only thing that can decide; one more space makes the
  // refused 4,097.
  const std::string padded_sent = sent("null") + std::string(4096 - sent("null").size(), ' ');
  // Chunk sizes are hexadecimal: 0x1001 = 4097. With no Content-Length, the excess shows only
  // while the body is being read.
  const std::string chunked_large = "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                    std::string("1001\r\n") + std::string(4097, ' ') + "\r\n0\r\n\r\n";
  // The success status is 202 alone; 200 is refused even with a perfect body. For errors, status
  // and code must fit together: "invalid" counts with 400 but not with 401, while 413 and 415 are
  // decided without a readable body. The long address is "a@" plus 253 letters, 255 bytes without
  // its quotes. A Retry-After given as a date falls back to 60 seconds.
  const Case cases[] = {
      {"anonymous 202", http_reply(202, "Accepted", sent("null")), false, std::nullopt, std::nullopt},
      {"contact 202", http_reply(202, "Accepted", sent(R"("alex@example.test")")), true, std::nullopt,
       "alex@example.test"},
      {"a null address when contact was allowed", http_reply(202, "Accepted", sent("null")), true,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"an address when anonymous", http_reply(202, "Accepted", sent(R"("a@b")")), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"no replyTo", http_reply(202, "Accepted", R"({"status":"sent"})"), false, code(FeedbackFailureCode::Unavailable),
       std::nullopt},
      {"an address of 255 bytes", http_reply(202, "Accepted", sent("\"a@" + std::string(253, 'b') + "\"")), true,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"an address without @", http_reply(202, "Accepted", sent(R"("alex.example.test")")), true,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"an address with a space", http_reply(202, "Accepted", sent(R"("alex @example.test")")), true,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"an extra key", http_reply(202, "Accepted", R"({"status":"sent","replyTo":null,"x":1})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"another status", http_reply(202, "Accepted", R"({"status":"queued","replyTo":null})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"text after the object", http_reply(202, "Accepted", sent("null") + "x"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"a reply of exactly 4096 bytes", http_reply(202, "Accepted", padded_sent), false, std::nullopt, std::nullopt},
      {"a reply of 4097 bytes", http_reply(202, "Accepted", padded_sent + " "), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"4097 bytes without a declared length", chunked_large, false, code(FeedbackFailureCode::Unavailable),
       std::nullopt},
      {"200 is not success", http_reply(200, "OK", sent("null")), false, code(FeedbackFailureCode::Unavailable),
       std::nullopt},
      {"201 is not success", http_reply(201, "Created", R"({"code":"invalid"})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"400 invalid", http_reply(400, "Bad", R"({"code":"invalid"})"), false, code(FeedbackFailureCode::Invalid),
       std::nullopt},
      {"400 send_failed", http_reply(400, "Bad", R"({"code":"send_failed"})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"401 unauthorized", http_reply(401, "No", R"({"code":"unauthorized"})"), false,
       code(FeedbackFailureCode::SignInRequired), std::nullopt},
      {"401 invalid", http_reply(401, "No", R"({"code":"invalid"})"), false, code(FeedbackFailureCode::Unavailable),
       std::nullopt},
      {"413", http_reply(413, "Too large", "not json"), false, code(FeedbackFailureCode::Invalid), std::nullopt},
      {"415", http_reply(415, "Media", ""), false, code(FeedbackFailureCode::Invalid), std::nullopt},
      {"429 with Retry-After", http_reply(429, "Slow", R"({"code":"rate_limited"})", "Retry-After: 120\r\n"), false,
       FeedbackFailure::rate_limited(120), std::nullopt},
      {"429 with a date",
       http_reply(429, "Slow", R"({"code":"rate_limited"})", "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n"), false,
       FeedbackFailure::rate_limited(60), std::nullopt},
      {"503 daily_limit", http_reply(503, "Busy", R"({"code":"daily_limit"})"), false,
       code(FeedbackFailureCode::DailyLimit), std::nullopt},
      {"503 unavailable", http_reply(503, "Busy", R"({"code":"unavailable"})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"an unknown error code", http_reply(400, "Bad", R"({"code":"nope"})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"a repeated code", http_reply(400, "Bad", R"({"code":"invalid","code":"invalid"})"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
      {"a redirect is not followed", http_reply(302, "Found", "", "Location: https://localhost:1/\r\n"), false,
       code(FeedbackFailureCode::Unavailable), std::nullopt},
  };
  // One service handles every row, so a failure must leave nothing behind that affects the next
  // message.
  auto feedback = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    // Whether contact was allowed decides which replies are acceptable: the same null address
    // delivers an anonymous message and fails one that asked for an answer.
    auto result = feedback->send(message(c.contact));
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_json().dump();
      EXPECT_EQ(result->reply_to, c.reply_to);
      EXPECT_TRUE(result->activity_recorded);
    }
  }
  // Nothing is retried, whatever the answer: one request per message.
  EXPECT_EQ(requests().size(), std::size(cases));
}

// A plus sign is accepted. Zero, negative values, a leading blank, trailing letters and a missing
// header all give the default of 60. The upper bound is that of 32 bits: 4294967295 is kept, and
// one more falls back to 60 and does not wrap to 0.
TEST(FeedbackRetryAfter, ReadsWholeSeconds) {
  const std::pair<std::optional<std::string_view>, std::uint32_t> cases[] = {
      {"120", 120},
      {"+120", 120},
      {"0", 60},
      {"-5", 60},
      {"+", 60},
      {"-", 60},
      {"4294967296", 60},
      {"4294967295", 4294967295u},
      {"12a", 60},
      {" 12", 60},
      {"", 60},
      {std::nullopt, 60},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
  };
  for (const auto& [header, want] : cases) {
    // Gives the missing header a visible label, so that its trace differs from the one for the
    // empty string.
    SCOPED_TRACE(std::string(header.value_or("(absent)")));
    EXPECT_EQ(feedback::retry_after_seconds(header), want);
  }
}

TEST_F(FeedbackServiceTest, AnonymousMessagesCarryNoTokenAndNothingFromTheWorkspace) {
  // A word that exists only in the vault must never leave the machine with a message.
  const std::string marker = "Quillfeather";
  domain::client::CreateClientInput client;
  client.fields.name = marker + " Ashdown";
  ASSERT_TRUE(vault::clients::create_client(*vault_, client).has_value());

  // One handler serves both messages by reading allowContact from the request, since a reply with
  // the wrong kind of replyTo would be refused.
  answer([](const std::string& request) {
    const bool contact = request.find("\"allowContact\":true") != std::string::npos;
    return http_reply(202, "Accepted", sent(contact ? R"("alex@example.test")" : "null"));
  });
  auto feedback = service();
  ASSERT_TRUE(feedback->send(message(false)).has_value());
  // The count shows that the account is not even asked for a token, which is stronger than the
  // header being absent.
  EXPECT_EQ(account_->tokens_asked, 0);
  ASSERT_TRUE(feedback->send(message(true)).has_value());
  EXPECT_EQ(account_->tokens_asked, 1);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].find("Authorization"), std::string::npos);
  EXPECT_TRUE(has_header(seen[1], "Authorization: Bearer token-of-the-owner"));
  for (const auto& request : seen) {
    EXPECT_EQ(request.find(marker), std::string::npos);
    // Everything before the first CRLF is the request line.
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/feedback HTTP/1.1");
    EXPECT_TRUE(has_header(request, "Content-Type: application/json"));
    EXPECT_TRUE(has_header(request, "Accept: application/json"));
  }
  // Compared as a whole, so an added field, a changed key order or an untrimmed subject fails the
  // test.
  EXPECT_EQ(body_of(seen[0]), R"({"kind":"bug","subject":"Export","message":"The export froze.","allowContact":false,)"
                              R"("app":{"version":"0.1.4","channel":"development","os":"Debian GNU/Linux 12"}})");
  // The first entry comes from creating the client above; the other two are the deliveries in the
  // order sent.
  EXPECT_EQ(activity_kinds(),
            (std::vector<std::string>{"client_created", "bug_report_anonymous_sent", "bug_report_contact_sent"}));
}

// Four kinds, each with and without contact, give eight deliveries and eight distinct activity
// entries in sending order.
TEST_F(FeedbackServiceTest, EveryKindIsRecordedAsItsOwnEvent) {
  answer([](const std::string& request) {
    const bool contact = request.find("\"allowContact\":true") != std::string::npos;
    return http_reply(202, "Accepted", sent(contact ? R"("a@b")" : "null"));
  });
  auto feedback = service();
  std::vector<std::string> want;
  for (auto kind : {FeedbackKind::Feedback, FeedbackKind::Bug, FeedbackKind::Suggestion, FeedbackKind::Other}) {
    for (bool contact : {false, true}) {
      ASSERT_TRUE(feedback->send({kind, "Subject", "Message", contact}).has_value());
      // The expected names come from delivery_kind() itself, which is why the first and last are
      // also compared with literal text below.
      want.emplace_back(domain::audit::as_str(feedback::delivery_kind(kind, contact)));
    }
  }
  EXPECT_EQ(activity_kinds(), want);
  EXPECT_EQ(want.front(), "feedback_anonymous_sent");
  EXPECT_EQ(want.back(), "other_message_contact_sent");
}

TEST_F(FeedbackServiceTest, TheBodyLimitIsSixteenKilobytes) {
  answer_with(http_reply(202, "Accepted", sent("null")));
  auto feedback = service();
  auto input = message(false, "x");
  // The size with a one-byte message. Taking that byte off again gives the overhead, so the
  // message may have kMaxRequestBytes - base + 1 bytes.
  const std::size_t base = FeedbackService::encode(feedback->context(), *input.validate())->size();
  // Four-byte characters reach the byte limit within the 5,000-character limit.
  const std::size_t wanted = feedback::kMaxRequestBytes - base + 1;
  // The remainder is filled with single bytes and the rest with four-byte characters. If wanted
  // were 10, that would be 2 letters and 2 characters: 2 + 2 × 4 = 10.
  std::string text(wanted % 4, 'x');
  for (std::size_t i = 0; i < wanted / 4; ++i) text += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(feedback->send(message(false, text)).has_value());
  ASSERT_EQ(body_of(requests().back()).size(), feedback::kMaxRequestBytes);

  // A single byte more is refused locally: the server's count stays at one.
  auto over = feedback->send(message(false, text + "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), FeedbackFailure::invalid());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FeedbackServiceTest, RefusalsBeforeAnyRequest) {
  answer_with(http_reply(202, "Accepted", sent("null")));
  struct Case {
    const char* name;
    // Changes to the account or vault are not undone between rows, so the order matters. The bad
    // token and the provider failure stay in place, but the rows after them send anonymously and
    // ask for no token.
    std::function<void()> arrange;
    domain::feedback::FeedbackInput input;
    FeedbackFailureCode want;
  };
  const Case cases[] = {
      {"a blank subject", [] {}, {FeedbackKind::Bug, "   ", "m", false}, FeedbackFailureCode::Invalid},
      {"a carriage return", [] {}, {FeedbackKind::Bug, "s", "a\rb", false}, FeedbackFailureCode::Invalid},
      {"a token with a line feed", [&] { account_->token = "abc\ndef"; }, message(true),
       FeedbackFailureCode::SignInRequired},
      {"the provider unreachable", [&] { account_->token_failure = FeedbackFailureCode::Offline; }, message(true),
       FeedbackFailureCode::Offline},
      {"no owner", [&] { account_->set_owner(std::nullopt); }, message(false), FeedbackFailureCode::Unavailable},
      {"the workspace locked", [&] { ASSERT_TRUE(vault_->lock().has_value()); }, message(false),
       FeedbackFailureCode::Unavailable},
  };
  auto feedback = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The server would accept whatever reached it, so the expected code can only come from the
    // service's own checks, as the empty request list confirms.
    auto result = feedback->send(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.want);
    EXPECT_TRUE(requests().empty());
  }
}

// A tab is allowed inside a header value, whereas a line feed would end the header line. The token
// must arrive unchanged, neither trimmed nor escaped.
TEST_F(FeedbackServiceTest, ATokenWithATabIsSent) {
  answer_with(http_reply(202, "Accepted", sent(R"("a@b")")));
  account_->token = "abc\tdef";
  ASSERT_TRUE(service()->send(message(true)).has_value());
  EXPECT_TRUE(has_header(requests().at(0), "Authorization: Bearer abc\tdef"));
}

// The context reports the missing text as null and the service as unavailable, and send() keeps to
// that by refusing before it connects.
TEST_F(FeedbackServiceTest, WithoutAnOperatingSystemTextNothingIsSent) {
  auto feedback = service(std::nullopt);
  EXPECT_FALSE(feedback->context().available);
  EXPECT_EQ(feedback->context().to_json().dump(),
            R"({"version":"0.1.4","channel":"development","os":null,"available":false})");
  EXPECT_EQ(feedback->send(message()).error().code, FeedbackFailureCode::Unavailable);
  EXPECT_TRUE(requests().empty());
}

TEST_F(FeedbackServiceTest, ADevelopmentBuildNeverTalksToARealService) {
  // Only the origin differs from the default service, which is checked next as available, so the
  // refusal is down to the address.
  EXPECT_FALSE(service("Debian GNU/Linux 12", std::chrono::milliseconds(30'000), "https://feedback.example.com")
                   ->context()
                   .available);
  EXPECT_TRUE(service()->context().available);
}

TEST_F(FeedbackServiceTest, NoAnswerIsOffline) {
  // The server lives just long enough to be given a port. It is gone when the lambda returns, so
  // the address is well formed but nothing listens there.
  const std::string closed = [] {
    talvorin::testing::LoopbackHttpsServer gone(certificate(), "X25519", [](const std::string&) { return ""; });
    return "https://localhost:" + std::to_string(gone.port());
  }();
  auto unreachable = service("Debian GNU/Linux 12", std::chrono::milliseconds(30'000), closed);
  EXPECT_EQ(unreachable->send(message()).error().code, FeedbackFailureCode::Offline);

  // Declared before the handler that refers to it. The handler holds back its reply until the gate
  // opens, so the 500 ms total timeout runs out first.
  Gate slow;
  answer([&](const std::string&) {
    slow.wait();
    return http_reply(202, "Accepted", sent("null"));
  });
  auto feedback = service("Debian GNU/Linux 12", std::chrono::milliseconds(500));
  EXPECT_EQ(feedback->send(message()).error().code, FeedbackFailureCode::Offline);
  // Releases the handler, which would otherwise stay blocked on the server's side.
  slow.open();
  // Neither the refused connection nor the timeout counts as a delivery, so no activity is
  // written.
  EXPECT_TRUE(activity_kinds().empty());
}

TEST_F(FeedbackServiceTest, LockingWhileTheReplyIsInFlightKeepsTheDeliveryButNotItsRecord) {
  // The handler locks the vault after the service's checks have passed and before the reply goes
  // out, which places the lock exactly between sending and recording.
  answer([&](const std::string&) {
    EXPECT_TRUE(vault_->lock().has_value());
    return http_reply(202, "Accepted", sent(R"("alex@example.test")"));
  });
  auto result = service()->send(message(true));
  // The server has accepted the message, so the result stays a success; calling it a failure would
  // invite a second sending. The activity cannot be written to a locked vault, and the address in
  // the reply is held back.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->activity_recorded);
  EXPECT_EQ(result->reply_to, std::nullopt);
}

TEST_F(FeedbackServiceTest, DeliveriesRunSideBySide) {
  answer_with(http_reply(202, "Accepted", sent("null")));
  auto feedback = service();
  std::vector<std::jthread> senders;
  // Atomic because three threads may add to it at once.
  std::atomic<int> delivered{0};
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      if (feedback->send(message()).has_value()) ++delivered;
    });
  }
  // Destroying a jthread joins it, so every delivery and its record are complete before the counts
  // are read.
  senders.clear();
  EXPECT_EQ(delivered.load(), 3);
  EXPECT_EQ(activity_kinds().size(), 3u);
}

TEST(FeedbackOrigins, OnlyLoopbackCountsAsADevelopmentServer) {
  // IPv4, IPv6 and the name localhost are accepted, with or without a port.
  for (const char* yes : {"https://127.0.0.1", "https://127.0.0.1:8443", "https://[::1]:9", "https://localhost:1"}) {
    EXPECT_TRUE(feedback::is_loopback_origin(yes)) << yes;
  }
  // The whole host has to match, so a longer name that merely starts with a loopback one is
  // refused. So are a colon without a port, a path after the port and plain http.
  for (const char* no : {"https://127.0.0.1.example.com", "https://localhost.example.com", "https://localhost:",
                         "https://localhost:1/x", "http://127.0.0.1", "https://feedback.example.com"}) {
    EXPECT_FALSE(feedback::is_loopback_origin(no)) << no;
  }
}

TEST(FeedbackOsText, FromOsRelease) {
  // PRETTY_NAME is preferred to NAME and VERSION_ID, and the code name in brackets is dropped.
  EXPECT_EQ(feedback::os_text_from("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                   "VERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12");
  // Without PRETTY_NAME the text is built from the name and the first two parts of the version:
  // 40.1.7 becomes 40.1.
  EXPECT_EQ(feedback::os_text_from("NAME=Fedora\nVERSION_ID=40.1.7\n"), "Fedora 40.1");
  // A name without a version is not enough, and the result is none, which leaves the service
  // unavailable.
  EXPECT_EQ(feedback::os_text_from("NAME=Arch\n"), std::nullopt);
  // 30 letters, a space and "12" make 33 characters. A text that is too long is refused as a
  // whole, not shortened.
  EXPECT_EQ(feedback::os_text_from("NAME=\"" + std::string(30, 'x') + "\"\nVERSION_ID=12\n"), std::nullopt);
}

}  // namespace
}  // namespace talvorin::services::testing
