/*
 * Checks the partner application records in both directions, from JSON to record and back to the
 * exact text sent on. Refusal happens in two stages, and the tests keep them apart: from_json
 * rejects a wrong shape or a malformed field, while validate compares fields with each other and
 * with the expected author. The table tests start from one good envelope or pin and spoil a single
 * thing per row, so that each refusal has one cause. The last tests fix the replies, including
 * which keys appear and which are written as null.
 */
#include "domain/partners/partners.hpp"

#include "domain/partners/partners_inputs.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain::partners {
namespace {

// Rounds up to whole characters without padding: 1120 bytes are 8960 bits, and (8960 + 5) / 6
// gives 1494, while 32 bytes give 43.
std::string b64url_of_length(std::size_t bytes) {
  // 'A' is six zero bits, so any length with a valid remainder decodes with clean trailing bits.
  return std::string((bytes * 8 + 5) / 6, 'A');
}

nlohmann::json context(std::string author = "user-1") {
  return {{"space", "application"}, {"thread", "app-1"}, {"entity", "app-1"},
          {"kind", "application"},  {"author", author},  {"role", "applicant"}};
}

// A valid envelope depends on values that agree: id equals the context's thread and entity,
// teamKeyId equals the inner keyId, and the author is the "user-1" that the tests pass to
// validate. Change one of them here and the Validation rows fail for another reason than their
// name says.
nlohmann::json envelope() {
  return {{"id", "app-1"},
          {"teamKeyId", "key-1"},
          {"team",
           {{"v", 2},
            {"alg", "HPKE-XWING-SHA256-A256GCM"},
            {"keyId", "key-1"},
            {"enc", b64url_of_length(1120)},
            {"ct", std::string(64, 'B')},
            {"context", context()}}}};
}

TEST(PartnerFields, Rules) {
  struct Case {
    const char* name;
    std::string text;
    StringRule rule;
    bool ok;
  };
  // The length rows sit on both sides of each limit. "key with padding" has the right length of
  // 1494 and fails only on its "=". The last row has 66 characters, or 396 bits: 49 bytes and 4
  // bits left over. 'B' is 000001, so those leftover bits are not zero, and the text is refused
  // although its alphabet and length are fine.
  const Case cases[] = {
      {"identifier of 160 bytes", std::string(160, 'a'), StringRule::ValidIdentifier, true},
      {"identifier of 161 bytes", std::string(161, 'a'), StringRule::ValidIdentifier, false},
      {"empty identifier", "", StringRule::ValidIdentifier, false},
      {"identifier with a dot", "a.b", StringRule::ValidIdentifier, false},
      {"identifier with a slash", "a/b", StringRule::ValidIdentifier, false},
      {"identifier with a space", "a b", StringRule::ValidIdentifier, false},
      {"identifier with an accent", "é", StringRule::ValidIdentifier, false},
      {"key of 1494 characters", b64url_of_length(1120), StringRule::EncapsulatedKey, true},
      {"key of 1493 characters", std::string(1493, 'A'), StringRule::EncapsulatedKey, false},
      {"key of 1495 characters", std::string(1495, 'A'), StringRule::EncapsulatedKey, false},
      {"key with padding", std::string(1493, 'A') + "=", StringRule::EncapsulatedKey, false},
      {"ciphertext of 63", std::string(63, 'A'), StringRule::Ciphertext, false},
      {"ciphertext of 64", std::string(64, 'A'), StringRule::Ciphertext, true},
      {"ciphertext of 120000", std::string(120000, 'A'), StringRule::Ciphertext, true},
      {"ciphertext of 120001", std::string(120001, 'A'), StringRule::Ciphertext, false},
      {"ciphertext with a plus", std::string(63, 'A') + "+", StringRule::Ciphertext, false},
      {"ciphertext with leftover bits", std::string(65, 'A') + "B", StringRule::Ciphertext, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_string(nlohmann::json(c.text), c.rule);
    EXPECT_EQ(parsed.has_value(), c.ok);
    // error() may be read only when no value is held.
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), "invalid_envelope");
    }
  }
  EXPECT_TRUE(is_sha256_digest(b64url_of_length(32)));
  // 64 characters is the length of a digest in hex, but the digest is expected as 43 base64url
  // characters.
  EXPECT_FALSE(is_sha256_digest(std::string(64, 'a')));
}

TEST(PartnerEnvelope, ParsingRefusals) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(nlohmann::json&);
    // Empty means that the refusal matters but its text is not pinned. A wrong version number has
    // an error of its own, while the version given as a string is refused without a fixed text.
    std::string_view error;
  };
  const Case cases[] = {
      {"version 1", [](nlohmann::json& j) { j["team"]["v"] = 1; }, "invalid_version"},
      {"version 3", [](nlohmann::json& j) { j["team"]["v"] = 3; }, "invalid_version"},
      {"version as a string", [](nlohmann::json& j) { j["team"]["v"] = "2"; }, ""},
      {"another algorithm", [](nlohmann::json& j) { j["team"]["alg"] = "HPKE"; }, ""},
      {"extra key", [](nlohmann::json& j) { j["team"]["extra"] = 1; }, ""},
      {"missing context key", [](nlohmann::json& j) { j["team"]["context"].erase("role"); }, ""},
      {"another kind", [](nlohmann::json& j) { j["team"]["context"]["kind"] = "note"; }, ""},
      {"bad identifier", [](nlohmann::json& j) { j["id"] = "a.b"; }, "invalid_envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that an edit does not leak into the next.
    nlohmann::json input = envelope();
    c.edit(input);
    auto parsed = PartnerInput::from_json(input);
    ASSERT_FALSE(parsed.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// All these rows have to parse, since each field is well formed by itself. What fails is the
// agreement between fields, which only validate looks at.
TEST(PartnerEnvelope, Validation) {
  struct Case {
    const char* name;
    void (*edit)(nlohmann::json&);
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](nlohmann::json&) {}, true},
      {"thread differs from id", [](nlohmann::json& j) { j["team"]["context"]["thread"] = "app-2"; }, false},
      {"entity differs from id", [](nlohmann::json& j) { j["team"]["context"]["entity"] = "app-2"; }, false},
      {"key id differs", [](nlohmann::json& j) { j["team"]["keyId"] = "key-2"; }, false},
      {"space not application", [](nlohmann::json& j) { j["team"]["context"]["space"] = "notes"; }, false},
      {"another author", [](nlohmann::json& j) { j["team"]["context"]["author"] = "user-2"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = envelope();
    c.edit(input);
    auto parsed = PartnerInput::from_json(input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const auto checked = parsed->validate("user-1");
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      // Each failing rule gives the same code and message, so the reply does not tell which one it
      // was.
      EXPECT_EQ(checked.error().to_json().dump(),
                R"({"code":"refused","message":"The partner programme did not accept this request."})");
    }
  }
}

TEST(PartnerEnvelope, ForwardedSizeLimit) {
  // Parsed envelopes stay far below the limit (the field rules cap them), so the check is
  // exercised on a record built directly.
  PartnerInput input = *PartnerInput::from_json(envelope());
  // The size of everything except ct. 'A' needs no escaping in JSON, so each character put into ct
  // adds exactly one byte, and kMaxForwardedBytes - base fills the record to the limit. That size
  // still passes, and one byte more is refused.
  const std::size_t base = input.to_json().dump().size() - input.team.ct.size();
  input.team.ct.assign(kMaxForwardedBytes - base, 'A');
  EXPECT_EQ(input.to_json().dump().size(), kMaxForwardedBytes);
  EXPECT_TRUE(input.validate("user-1").has_value());
  input.team.ct.push_back('A');
  EXPECT_EQ(input.validate("user-1"), std::unexpected(PartnerFailure::refused()));
  // The forwarded text has a fixed key order. Sorted keys would put "team" before "teamKeyId".
  EXPECT_TRUE(
      PartnerInput::from_json(envelope())
          ->to_json()
          .dump()
          .starts_with(
              R"({"id":"app-1","teamKeyId":"key-1","team":{"v":2,"alg":"HPKE-XWING-SHA256-A256GCM","keyId":"key-1","enc":")"));
}

TEST(PartnerPreferences, ParsingAndValidation) {
  const nlohmann::json pin = {
      {"root", b64url_of_length(32)}, {"epoch", 3}, {"teamId", "team-1"}, {"rosterHash", b64url_of_length(32)}};
  struct Case {
    const char* name;
    nlohmann::json input;
    bool parses;
    // Read only for rows that parse.
    bool valid;
  };
  // Edits a copy of the pin, so the shared one stays valid for the following rows.
  auto with_pin = [&](auto edit) {
    nlohmann::json p = pin;
    edit(p);
    return nlohmann::json{{"subject", "user-1"}, {"pin", p}};
  };
  // Some bad values get through parsing and are stopped by validate: epoch 0, a roster hash in
  // hex, a subject with a space. Others never become a record: 4294967296 is 2^32, one more than
  // 32 bits can hold, and an unknown invitation word or an extra key is refused at once. A null
  // pin or invitation reads like an absent one.
  const Case cases[] = {
      {"no pin", {{"subject", "user-1"}}, true, true},
      {"null pin", {{"subject", "user-1"}, {"pin", nullptr}, {"invitation", nullptr}}, true, true},
      {"with pin", with_pin([](auto&) {}), true, true},
      {"epoch 0", with_pin([](auto& p) { p["epoch"] = 0; }), true, false},
      {"hex roster hash", with_pin([](auto& p) { p["rosterHash"] = std::string(64, 'a'); }), true, false},
      {"epoch beyond 32 bits", with_pin([](auto& p) { p["epoch"] = 4294967296ULL; }), false, false},
      {"bad subject", {{"subject", "a b"}}, true, false},
      {"unknown invitation", {{"subject", "user-1"}, {"invitation", "maybe"}}, false, false},
      {"extra key", {{"subject", "user-1"}, {"x", 1}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PartnerPreferences::from_json(c.input);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(parsed->validate().has_value(), c.valid);
    }
  }
  // An absent pin is written as null and keeps its key.
  EXPECT_EQ((PartnerPreferences{"u", PartnerInvitation::Sent, std::nullopt}.to_json().dump()),
            R"({"subject":"u","invitation":"sent","pin":null})");
}

TEST(PartnerReplies, Shapes) {
  EXPECT_EQ(PartnerFailure::already_applied(PartnerStatus::InReview).to_json().dump(),
            R"({"code":"already_applied","message":"You have already applied.","status":"in_review"})");
  for (auto code : {PartnerFailureCode::Offline, PartnerFailureCode::DesktopUpdateRequired,
                    PartnerFailureCode::SignInRequired, PartnerFailureCode::Refused, PartnerFailureCode::Unavailable}) {
    // Only {code, message}: the status belongs to an application already made.
    const auto json = PartnerFailure{code, PartnerStatus::Approved}.to_json();
    // Approved is passed in above so that a status is there to be left out, and exactly two keys
    // must remain.
    EXPECT_EQ(json.size(), 2u);
    EXPECT_FALSE(json.at("message").get<std::string>().empty());
  }
  // decidedAt is absent from the input and comes back as null in the output.
  auto application = PartnerApplication::from_json({{"state", "received"}, {"createdAt", "2026-01-01T00:00:00Z"}});
  ASSERT_TRUE(application.has_value());
  EXPECT_EQ(application->to_json().dump(),
            R"({"state":"received","createdAt":"2026-01-01T00:00:00Z","decidedAt":null})");
  EXPECT_FALSE(PartnerApplication::from_json({{"state", "received"}, {"other", 1}}).has_value());
  EXPECT_FALSE(PartnerApplication::from_json({{"state", "pending"}}).has_value());
}

}  // namespace
}  // namespace talvorin::domain::partners
