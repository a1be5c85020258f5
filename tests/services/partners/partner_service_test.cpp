/*
 * Drives PartnerService against a local server whose replies each test scripts, with a real
 * workspace and a real preference file. A call checks the workspace and, where needed, the
 * account's token, makes its exchange, and maps status, size and body to a result or a
 * PartnerFailure. A confirmed submission also marks the invitation as sent in the preference file,
 * which set_preferences() and preferences() share. Tests therefore look at three things: the
 * result, the requests that reached the server, and the bytes on disk. Requests add up over a
 * test, so an unchanged count shows that a call was refused before it was sent.
 */
#include "services/partners/partner_service.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "domain/partners/partners_inputs.hpp"
#include "tests/services/feedback/online_fixture.hpp"

namespace talvorin::services::testing {
namespace {

using domain::partners::PartnerFailure;
using domain::partners::PartnerFailureCode;
using domain::partners::PartnerInvitation;
using domain::partners::PartnerPin;
using domain::partners::PartnerPreferences;
using domain::partners::PartnerStatus;
using partners::PartnerService;
using talvorin::testing::http_reply;

// A failure that carries no status. Where the server's answer names one, the tests use
// PartnerFailure::already_applied() instead.
PartnerFailure code(PartnerFailureCode c) { return {c, std::nullopt}; }

// An envelope that submit() accepts: the key ID is the same in both places, the application ID is
// also the thread, and the author is the signed-in owner. Tests spoil one of these at a time. The
// encrypted fields are filler.
domain::partners::PartnerInput envelope(const std::string& author = vault::testing::test_owner().subject()) {
  domain::partners::PartnerInput input;
  input.id = "application-1";
  input.team_key_id = "team-key-1";
  input.team.key_id = "team-key-1";
  input.team.enc = std::string(1494, 'A');
  input.team.ct = std::string(64, 'B');
  input.team.context = {"application", "application-1", "application-1", author};
  return input;
}

// The defaults agree from pin to pin, so a test varies just the part it is about. The arguments
// run epoch, team, hash, root, while the struct starts with the root.
PartnerPin pin(std::uint32_t epoch, std::string team = "team-1", std::string hash = std::string(43, 'A'),
               std::string root = std::string(partners::kPartnerRoot)) {
  return {std::move(root), epoch, std::move(team), std::move(hash)};
}

const std::string kReceived = R"({"state":"received","createdAt":"2026-12-19T05:00:00Z","decidedAt":null})";

class PartnerServiceTest : public OnlineServiceTest {
 public:
  // Gives a new instance on each call, over the same workspace, account and folder. What the file
  // holds carries over from one to the next; a test about state inside the service, such as the
  // single submission, has to keep one instance.
  std::shared_ptr<PartnerService> service() {
    partners::PartnerServiceOptions options;
    options.origin = origin();
    // The fixture's own certificate is the trust anchor, so the connection to its origin can be
    // verified.
    options.trust_anchors_pem = certificate().pem;
    options.channel = "development";
    options.preferences_dir = dir_ / "partner-preferences";
    return PartnerService::create(vault_, account_, std::move(options));
  }
  // Asks the service's own function for the path, which depends on the owner. Tests that change
  // the owner get another file.
  std::filesystem::path file() {
    return partners::preference_path(dir_ / "partner-preferences", vault::testing::test_owner());
  }
  // Creates the folder itself, so a test can plant a file before the service has saved anything.
  // The stream is a temporary and closes within the statement, so the text is on disk on return.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so tests that expect no file check exists() instead.
  std::string read_file() {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Fills in the owner's subject. An update for another account has to be built by hand.
  PartnerPreferences prefs(std::optional<PartnerInvitation> invitation, std::optional<PartnerPin> p = std::nullopt) {
    return {vault::testing::test_owner().subject(), invitation, std::move(p)};
  }
};

TEST_F(PartnerServiceTest, ExchangesAreClassifiedByStatusAndSize) {
  // Trailing spaces leave the JSON valid, so the size is the one thing that differs from the plain
  // reply. The cap is inclusive.
  const std::string padded = kReceived + std::string(partners::kMaxReplyBytes - kReceived.size(), ' ');
  struct Case {
    const char* name;
    std::string reply;
    std::optional<PartnerFailure> failure;
  };
  // For a GET, 200 is the one status that counts as an answer: 202 and 409 fail even with a good
  // body, since they belong to submissions. 400, 403, 413 and 415 mean refused and 401 means sign
  // in. The other failures read as unavailable, except a 503 whose body names
  // desktop_update_required.
  const Case cases[] = {
      {"200", http_reply(200, "OK", kReceived), std::nullopt},
      {"exactly the cap", http_reply(200, "OK", padded), std::nullopt},
      {"one byte over the cap", http_reply(200, "OK", padded + " "), code(PartnerFailureCode::Unavailable)},
      {"202 to a GET", http_reply(202, "Accepted", kReceived), code(PartnerFailureCode::Unavailable)},
      {"409 to a GET", http_reply(409, "Conflict", kReceived), code(PartnerFailureCode::Unavailable)},
      {"302 is not followed", http_reply(302, "Found", "", "Location: https://localhost:1/\r\n"),
       code(PartnerFailureCode::Unavailable)},
      {"400", http_reply(400, "Bad", "{}"), code(PartnerFailureCode::Refused)},
      {"403", http_reply(403, "No", "{}"), code(PartnerFailureCode::Refused)},
      {"413", http_reply(413, "Large", ""), code(PartnerFailureCode::Refused)},
      {"415", http_reply(415, "Media", ""), code(PartnerFailureCode::Refused)},
      {"401", http_reply(401, "No", ""), code(PartnerFailureCode::SignInRequired)},
      {"404", http_reply(404, "Gone", ""), code(PartnerFailureCode::Unavailable)},
      {"503 desktop_update_required", http_reply(503, "Busy", R"({"error":{"code":"desktop_update_required"}})"),
       code(PartnerFailureCode::DesktopUpdateRequired)},
      {"503 with another code", http_reply(503, "Busy", R"({"error":{"code":"maintenance"}})"),
       code(PartnerFailureCode::Unavailable)},
      {"503 not JSON", http_reply(503, "Busy", "down"), code(PartnerFailureCode::Unavailable)},
      {"a createdAt of 33 bytes",
       http_reply(200, "OK", R"({"state":"received","createdAt":"2026-12-19T05:00:00.0000000000000Z"})"),
       code(PartnerFailureCode::Unavailable)},
      {"a createdAt not RFC 3339", http_reply(200, "OK", R"({"state":"received","createdAt":"2026-12-19 05:00:00"})"),
       code(PartnerFailureCode::Unavailable)},
      {"an unknown key", http_reply(200, "OK", R"({"state":"none","extra":1})"), code(PartnerFailureCode::Unavailable)},
      {"times missing read as null", http_reply(200, "OK", R"({"state":"in_review"})"), std::nullopt},
  };
  // One instance serves all the cases, so a failed exchange must not affect the one after it.
  auto partners = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    auto result = partners->application();
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().to_json().dump();
    }
  }
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  // The first request stands for the rest: the path, the owner's token and the accepted type do
  // not depend on the reply.
  EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET /api/app/v1/application HTTP/1.1");
  EXPECT_TRUE(has_header(seen[0], "Authorization: Bearer token-of-the-owner")) << seen[0];
  EXPECT_TRUE(has_header(seen[0], "Accept: application/json"));
}

TEST_F(PartnerServiceTest, TheRosterIsHandedOnAsTextUpToAMegabyte) {
  auto partners = service();
  const std::string roster = R"({"teamId":"team-1"})";
  answer_with(http_reply(200, "OK", roster));
  EXPECT_EQ(partners->team(), roster);
  // A run of letters is not JSON and is still handed on, so the roster is not parsed here. The
  // size limit includes its last byte.
  const std::string exact(partners::kMaxRosterBytes, 'r');
  answer_with(http_reply(200, "OK", exact));
  EXPECT_EQ(partners->team(), exact);
  answer_with(http_reply(200, "OK", exact + "r"));
  EXPECT_EQ(partners->team().error(), code(PartnerFailureCode::Unavailable));
  // These bytes cannot occur in UTF-8. The roster is returned as text, so they make it unavailable
  // although the status is 200.
  answer_with(http_reply(200, "OK", "\xff\xfe"));
  EXPECT_EQ(partners->team().error(), code(PartnerFailureCode::Unavailable));
  // The roster is fetched without the owner's token, though the account has one to give.
  for (const auto& request : requests()) EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST_F(PartnerServiceTest, TokensAreCheckedBeforeTheyAreSent) {
  auto partners = service();
  answer_with(http_reply(200, "OK", kReceived));
  // A tab is allowed inside a header value. A line feed, tried next, would end the header, so that
  // token is refused before a request is made.
  account_->token = "abc\tdef";
  ASSERT_TRUE(partners->application().has_value());
  account_->token = "abc\ndef";
  EXPECT_EQ(partners->application().error(), code(PartnerFailureCode::SignInRequired));
  EXPECT_EQ(requests().size(), 1u);
  // When the account cannot supply a token, its reason is passed on under the matching partner
  // code, again without a request.
  const std::pair<FeedbackFailureCode, PartnerFailureCode> mapped[] = {
      {FeedbackFailureCode::Offline, PartnerFailureCode::Offline},
      {FeedbackFailureCode::SignInRequired, PartnerFailureCode::SignInRequired},
      {FeedbackFailureCode::Unavailable, PartnerFailureCode::Unavailable},
  };
  for (const auto& [token, want] : mapped) {
    account_->token_failure = token;
    EXPECT_EQ(partners->application().error(), code(want));
  }
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(PartnerServiceTest, AWorkspaceThatMovesOnEndsTheOperation) {
  auto partners = service();
  // The lock falls after the request has arrived and before the reply goes out. The reply is a
  // valid 200, but its result must be dropped because the workspace it was for is closed.
  answer([&](const std::string&) {
    EXPECT_TRUE(vault_->lock().has_value());
    return http_reply(200, "OK", kReceived);
  });
  EXPECT_EQ(partners->application().error(), code(PartnerFailureCode::SignInRequired));
  // With the workspace locked, these calls end before the network, which is why the count stays at
  // 1.
  EXPECT_EQ(partners->team().error(), code(PartnerFailureCode::SignInRequired));
  EXPECT_EQ(partners->preferences().error(), code(PartnerFailureCode::SignInRequired));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(PartnerServiceTest, SubmissionsAreConfirmedAndRecorded) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<PartnerFailure> failure;
    bool recorded;
  };
  // A submission is confirmed in two ways: 202 with the state received, or 409 with a state that
  // shows an earlier application. The second is reported as a failure and still recorded as sent.
  // A 202 in another state, or a 409 with none, confirms nothing and must leave no file.
  const Case cases[] = {
      {"accepted", http_reply(202, "Accepted", kReceived), std::nullopt, true},
      {"already approved", http_reply(409, "Conflict", R"({"state":"approved","createdAt":null,"decidedAt":null})"),
       PartnerFailure::already_applied(PartnerStatus::Approved), true},
      {"202 in review", http_reply(202, "Accepted", R"({"state":"in_review"})"), code(PartnerFailureCode::Unavailable),
       false},
      {"409 none", http_reply(409, "Conflict", R"({"state":"none"})"), code(PartnerFailureCode::Unavailable), false},
      {"409 unreadable", http_reply(409, "Conflict", "no"), code(PartnerFailureCode::Unavailable), false},
      {"200 to a POST", http_reply(200, "OK", kReceived), code(PartnerFailureCode::Unavailable), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before recorded, so the exists() check speaks for this case alone.
    // Removing a file that is not there is no error.
    std::filesystem::remove(file());
    answer_with(c.reply);
    auto result = service()->submit(envelope());
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_json().dump();
      EXPECT_EQ(result->state, PartnerStatus::Received);
    }
    EXPECT_EQ(std::filesystem::exists(file()), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(read_file(), R"({"invitation":"sent","pin":null})");
    }
  }
  const std::string posted = requests().at(0);
  EXPECT_EQ(posted.substr(0, posted.find("\r\n")), "POST /api/app/v1/application HTTP/1.1");
  EXPECT_TRUE(has_header(posted, "Content-Type: application/json"));
  // The envelope goes out exactly as it serialises, with nothing added or reordered.
  EXPECT_EQ(body_of(posted), envelope().to_json().dump());
}

TEST_F(PartnerServiceTest, ALockBetweenTheAnswerAndTheRecordLeavesTheInvitationAlone) {
  // The server accepts, but the workspace locks before the answer is handled. The caller is told
  // to sign in, and no preference file is written for a workspace that is no longer open.
  answer([&](const std::string&) {
    EXPECT_TRUE(vault_->lock().has_value());
    return http_reply(202, "Accepted", kReceived);
  });
  EXPECT_EQ(service()->submit(envelope()).error(), code(PartnerFailureCode::SignInRequired));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PartnerServiceTest, EnvelopesNotTheOwnersAreRefusedBeforeAnyExchange) {
  answer_with(http_reply(202, "Accepted", kReceived));
  // The thread has to match the application's ID. The loop below tries this mismatch and a foreign
  // author.
  auto other_thread = envelope();
  other_thread.team.context.thread = "application-2";
  for (auto input : {envelope("someone-else"), other_thread}) {
    EXPECT_EQ(service()->submit(input).error(), code(PartnerFailureCode::Refused));
  }
  // Not even a token was asked for, so the envelope is checked before anything else that leaves
  // the service.
  EXPECT_EQ(account_->tokens_asked, 0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(PartnerServiceTest, OneSubmissionAtATimeAndItRunsToItsEnd) {
  // Holds the first request at the server. wait_arrived() returns once it is there, so the second
  // submit() is certain to overlap with it without relying on sleeps.
  Gate held;
  answer([&](const std::string&) {
    held.wait();
    return http_reply(202, "Accepted", kReceived);
  });
  auto partners = service();
  auto first = std::async(std::launch::async, [&] { return partners->submit(envelope()); });
  held.wait_arrived();
  // A second submission is refused at once and not queued; the single request counted below
  // confirms it.
  EXPECT_EQ(partners->submit(envelope()).error(), code(PartnerFailureCode::Refused));
  // Must come before first.get(): the server's reply waits on this gate, so the future could not
  // finish otherwise.
  held.open();
  ASSERT_TRUE(first.get().has_value());
  EXPECT_EQ(read_file(), R"({"invitation":"sent","pin":null})");
  EXPECT_EQ(requests().size(), 1u);
  // The permit went with the first one.
  answer_with(http_reply(409, "Conflict", R"({"state":"received"})"));
  // The server's 409 comes back, which shows that this call was sent. A permit still held would
  // have given Refused instead.
  EXPECT_EQ(partners->submit(envelope()).error(), PartnerFailure::already_applied(PartnerStatus::Received));
}

TEST_F(PartnerServiceTest, ADamagedFileAtConfirmationDoesNotChangeTheAnswer) {
  // The root differs from the expected one, so reading this file fails. The application was
  // accepted all the same, and submit() must report that.
  write_file(
      "{\"invitation\":\"dismissed\",\"pin\":{\"root\":\"other\",\"epoch\":1,\"teamId\":\"t\",\"rosterHash\":\"h\"}}");
  answer_with(http_reply(202, "Accepted", kReceived));
  EXPECT_TRUE(service()->submit(envelope()).has_value());
}

TEST_F(PartnerServiceTest, PreferencesFileRules) {
  auto partners = service();
  // No file: the defaults, nothing written.
  auto defaults = partners->preferences();
  ASSERT_TRUE(defaults.has_value());
  // The subject is taken from the signed-in owner. It is not part of the file, which holds the
  // invitation and the pin.
  EXPECT_EQ(defaults->to_json().dump(), R"({"subject":"clinician-1","invitation":null,"pin":null})");
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Stores epoch 2 as the base for the table below, whose cases all run against this file.
  ASSERT_TRUE(partners->set_preferences(prefs(PartnerInvitation::Dismissed, pin(2))).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The length does not depend on the subject: a name of 64 characters and a suffix of five.
  EXPECT_EQ(file().filename().string().size(), 64u + 5u);

  struct Case {
    const char* name;
    PartnerPreferences update;
    std::optional<PartnerFailureCode> failure;
  };
  // The order matters. The first four are refused and must leave epoch 2 as it was. "Another root"
  // uses epoch 3, which would be a step forward, so the root alone is at fault. The fifth replaces
  // the roster hash within the same epoch and team, and the last one must not erase that.
  const Case cases[] = {
      {"a lower epoch", prefs(std::nullopt, pin(1)), PartnerFailureCode::Refused},
      {"the same epoch, another team", prefs(std::nullopt, pin(2, "team-2")), PartnerFailureCode::Refused},
      {"another root", prefs(std::nullopt, pin(3, "team-1", std::string(43, 'A'), std::string(43, 'B'))),
       PartnerFailureCode::Refused},
      {"another subject", {"someone-else", std::nullopt, std::nullopt}, PartnerFailureCode::AccountChanged},
      {"the same epoch and team, another roster", prefs(std::nullopt, pin(2, "team-1", std::string(42, 'B') + "A")),
       std::nullopt},
      {"no pin keeps the stored one", prefs(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = partners->set_preferences(c.update);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *c.failure);
      // A signed-in clinician is never told to sign in: the sentence names what happened.
      if (*c.failure == PartnerFailureCode::AccountChanged) {
        EXPECT_EQ(result.error().to_json().dump(),
                  R"({"code":"account_changed","message":"These partner settings were opened for another account. )"
                  R"(Open Settings again and try again."})");
      }
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().to_json().dump();
    }
  }
  auto stored = partners->preferences();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->pin.has_value());
  // The hash from the fifth case survived the sixth, which had no pin. The invitation behaves
  // differently: the empty one replaced the earlier Dismissed.
  EXPECT_EQ(stored->pin->roster_hash, std::string(42, 'B') + "A");
  EXPECT_EQ(stored->invitation, std::nullopt);

  // Once sent, always sent.
  answer_with(http_reply(202, "Accepted", kReceived));
  ASSERT_TRUE(partners->submit(envelope()).has_value());
  // Dismissed comes after the submission has recorded Sent, and it is accepted without taking
  // effect. Neither step touches the pin.
  ASSERT_TRUE(partners->set_preferences(prefs(PartnerInvitation::Dismissed)).has_value());
  EXPECT_EQ(partners->preferences()->invitation, PartnerInvitation::Sent);
  EXPECT_EQ(partners->preferences()->pin->to_json(), stored->pin->to_json());
}

TEST_F(PartnerServiceTest, DamagedFiles) {
  auto partners = service();
  const std::string valid = R"({"invitation":"dismissed","pin":null})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<PartnerFailureCode> failure;
  };
  // 4096 bytes is the largest file that is read, and the padding of spaces keeps the JSON valid on
  // both sides of that limit. Text that breaks the format reads as unavailable, while a
  // well-formed pin with a foreign root is refused.
  const Case cases[] = {
      {"exactly 4096 bytes", valid + std::string(4096 - valid.size(), ' '), std::nullopt},
      {"4097 bytes", valid + std::string(4097 - valid.size(), ' '), PartnerFailureCode::Unavailable},
      {"an extra key", R"({"invitation":null,"pin":null,"x":1})", PartnerFailureCode::Unavailable},
      {"a repeated key", R"({"invitation":null,"invitation":null})", PartnerFailureCode::Unavailable},
      {"not JSON", "{", PartnerFailureCode::Unavailable},
      {"missing keys read as null", "{}", std::nullopt},
      {"a pin of another root",
       R"({"pin":{"root":")" + std::string(43, 'B') + R"(","epoch":1,"teamId":"t","rosterHash":")" +
           std::string(43, 'A') + R"("}})",
       PartnerFailureCode::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    auto read = partners->preferences();
    if (c.failure) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, *c.failure);
    } else {
      EXPECT_TRUE(read.has_value());
    }
  }
  // A file that cannot be read is replaced by the next save rather than blocking it for good.
  write_file("{");
  ASSERT_TRUE(partners->set_preferences(prefs(PartnerInvitation::Dismissed)).has_value());
  // The save writes the compact form with both keys, which is the same text as `valid`.
  EXPECT_EQ(read_file(), valid);

  // Damage beside the forward-only facts keeps them: the pin cannot go back, the invitation
  // stays sent, and the save writes a clean file with both.
  const std::string pinned = pin(2).to_json().dump();
  struct Damage {
    const char* name;
    std::string text;
  };
  // Both texts have faults that make preferences() fail in the table above. set_preferences()
  // still has to find the invitation and the pin in them.
  const Damage damaged[] = {
      {"an extra key", R"({"invitation":"sent","pin":)" + pinned + R"(,"x":1})"},
      {"a repeated key", R"({"invitation":"sent","pin":)" + pinned + R"(,"invitation":"sent"})"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    write_file(d.text);
    // Epoch 1 is below the 2 that can still be read from the damaged file, so the save is refused
    // and the file stays as it was, byte for byte.
    auto back = partners->set_preferences(prefs(PartnerInvitation::Dismissed, pin(1)));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().code, PartnerFailureCode::Refused);
    EXPECT_EQ(read_file(), d.text);
    // Without a pin in the update the save goes through. It keeps epoch 2, leaves the invitation
    // at sent despite the Dismissed passed in, and drops the damage.
    ASSERT_TRUE(partners->set_preferences(prefs(PartnerInvitation::Dismissed)).has_value());
    EXPECT_EQ(read_file(), R"({"invitation":"sent","pin":)" + pinned + "}");
  }
  // A readable field is kept though its neighbour is damaged; the damaged one reads as none.
  write_file(R"({"invitation":7,"pin":)" + pinned + "}");
  // 7 is not an invitation, so nothing holds Dismissed back and it is stored. Epoch 3 passes
  // because the kept pin has 2.
  ASSERT_TRUE(partners->set_preferences(prefs(PartnerInvitation::Dismissed, pin(3))).has_value());
  EXPECT_EQ(read_file(), R"({"invitation":"dismissed","pin":)" + pin(3).to_json().dump() + "}");
}

TEST_F(PartnerServiceTest, ALongSubjectCannotSave) {
  // The owner changes before the service is built, and the update below names the same subject.
  // The refusal is therefore about the length of 161 and not about another account. Reading still
  // works and gives the defaults.
  account_->set_owner(vault::VaultOwner::create("https://id.example.org", std::string(161, 's')).value());
  auto partners = service();
  EXPECT_TRUE(partners->preferences().has_value());
  EXPECT_EQ(partners->set_preferences({std::string(161, 's'), std::nullopt, std::nullopt}).error().code,
            PartnerFailureCode::Refused);
}

TEST(PartnerTimes, Rfc3339) {
  // Covers the less common valid forms: 29 February in a leap year, second 60 with a fraction, a
  // lower-case t, and an offset with half an hour.
  for (const char* good : {"2026-12-19T05:00:00Z", "2024-02-29T23:59:60.5+01:00", "2026-01-01t00:00:00-12:30"}) {
    EXPECT_TRUE(partners::is_rfc3339(good)) << good;
  }
  // Each string has one fault: no time, a space for the T, 29 February in a common year, month 13,
  // no zone, a point without digits, and an offset without its colon.
  for (const char* bad : {"2026-12-19", "2026-12-19 05:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-12-19T05:00:00", "2026-12-19T05:00:00.Z", "2026-12-19T05:00:00+0100"}) {
    EXPECT_FALSE(partners::is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvorin::services::testing
