#include "domain/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include "domain/single_line.hpp"
#include "domain/speech/setup.hpp"
#include "domain/workspace/workspace_inputs.hpp"

namespace talvorin::domain::workspace {
namespace {

nlohmann::json save_input() {
  return {{"role", "Counsellor"},
          {"sessionDefaults", {{"type", "Follow-up"}, {"language", "en"}, {"speakers", "auto"}}},
          {"noteDefaults", {{"formatId", "soap"}}},
          {"expectedRevision", 4}};
}

TEST(WorkspaceSettings, SaveRules) {
  struct Case {
    const char* name;
    void (*edit)(nlohmann::json&);
    const char* want_error;
    const char* want_role;
  };
  const Case cases[] = {
      {"valid", [](nlohmann::json&) {}, nullptr, "Counsellor"},
      {"blank role", [](nlohmann::json& j) { j["role"] = "  "; }, nullptr, "Therapist"},
      {"role of 81 characters", [](nlohmann::json& j) { j["role"] = std::string(81, 'r'); },
       "Role must be 80 characters or fewer.", nullptr},
      {"role with a tab", [](nlohmann::json& j) { j["role"] = "Lead\tcounsellor"; },
       "Role cannot contain control characters.", nullptr},
      {"revision 0 before the role",
       [](nlohmann::json& j) {
         j["expectedRevision"] = 0;
         j["role"] = "\t";
       },
       "Settings revision must be a positive integer.", nullptr},
      {"negative revision", [](nlohmann::json& j) { j["expectedRevision"] = -3; },
       "Settings revision must be a positive integer.", nullptr},
      {"unknown format", [](nlohmann::json& j) { j["noteDefaults"]["formatId"] = "SOAP"; },
       "Choose an existing note format.", nullptr},
      {"custom format", [](nlohmann::json& j) { j["noteDefaults"]["formatId"] = "6F1C1D3E2B9A4C418E570B8F5D2E9A10"; },
       nullptr, "Counsellor"},
      {"reserved notes", [](nlohmann::json& j) { j["noteDefaults"]["formatId"] = "notes"; }, nullptr, "Counsellor"},
      {"extra profile key ignored",
       [](nlohmann::json& j) {
         j["profile"] = {{"name", "X"}};
       },
       nullptr, "Counsellor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = save_input();
    c.edit(input);
    const auto decoded = SaveWorkspaceSettings::from_json(input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const auto validated = decoded->validate();
    if (c.want_error) {
      EXPECT_EQ(validated, std::unexpected(WorkspaceError::validation(c.want_error)));
    } else {
      ASSERT_TRUE(validated.has_value());
      EXPECT_EQ(validated->role, c.want_role);
      EXPECT_EQ(validated->session_defaults.speakers, ExpectedSpeakers::Auto);
    }
  }
}

TEST(WorkspaceSettings, UndecodableInputs) {
  const std::pair<const char*, void (*)(nlohmann::json&)> cases[] = {
      {"speakers as a number", [](nlohmann::json& j) { j["sessionDefaults"]["speakers"] = 2; }},
      {"unknown session type", [](nlohmann::json& j) { j["sessionDefaults"]["type"] = "follow-up"; }},
      {"other language", [](nlohmann::json& j) { j["sessionDefaults"]["language"] = "de"; }},
      {"missing revision", [](nlohmann::json& j) { j.erase("expectedRevision"); }},
      {"missing speakers", [](nlohmann::json& j) { j["sessionDefaults"].erase("speakers"); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    nlohmann::json input = save_input();
    edit(input);
    EXPECT_FALSE(SaveWorkspaceSettings::from_json(input).has_value());
  }
}

TEST(WorkspaceSettings, StoredWords) {
  EXPECT_EQ(parse_stored_expected_speakers("auto"), ExpectedSpeakers::Auto);
  for (std::string_view bad : {"Auto", "2 ", "4"}) {
    EXPECT_EQ(parse_stored_expected_speakers(bad),
              std::unexpected(WorkspaceError::vault("Stored speaker count preference is invalid.")));
  }
}

TEST(WorkspaceSettings, JsonShapes) {
  WorkspaceSettings settings{{"Dr Ada", "Therapist"},
                             {SessionType::CheckIn, SpeechLanguage::English, ExpectedSpeakers::Three},
                             {"summary"},
                             7,
                             "2026-01-01T00:00:00+00:00"};
  const auto settings_json =
      R"({"profile":{"name":"Dr Ada","role":"Therapist"},"sessionDefaults":{"type":"Check-in","language":"en",)"
      R"("speakers":"3"},"noteDefaults":{"formatId":"summary"},"revision":7,"updatedAt":"2026-01-01T00:00:00+00:00"})";
  EXPECT_EQ(settings.to_json().dump(), settings_json);
  EXPECT_EQ(WorkspaceEvent::settings_changed(settings).to_json().dump(),
            std::string(R"({"type":"settings_changed","settings":)") + settings_json + "}");
  EXPECT_EQ(WorkspaceEvent::jobs_changed(nlohmann::ordered_json::array()).to_json().dump(),
            R"({"type":"jobs_changed","jobs":[]})");
  EXPECT_EQ((VaultStatus{VaultStateKind::KeyMissing, std::nullopt, std::nullopt}.to_json().dump()),
            R"({"state":"key_missing","message":null,"schemaVersion":null})");
}

TEST(ClinicianProfile, StoredText) {
  EXPECT_EQ(ClinicianProfile::from_stored_text(R"({"role":"R","name":"N","other":1}  )"), (ClinicianProfile{"N", "R"}));
  for (std::string_view bad : {R"({"name":"N"})", R"({"name":"N","role":"R"} x)", R"({"name":1,"role":"R"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ClinicianProfile::from_stored_text(bad).has_value());
  }
}

TEST(AccountProfileName, Cases) {
  struct Case {
    const char* name;
    std::string display;
    std::optional<std::string> want;
  };
  std::string long_name;
  for (int i = 0; i < 15; ++i) long_name += "abcdefghi ";  // 150 characters
  const Case cases[] = {
      {"line break and double spaces", "  Ada\nLovelace   King ", "Ada Lovelace King"},
      {"control characters", "Ada\x01Lovelace", "Ada Lovelace"},
      {"spaces only", "   \t ", std::nullopt},
      {"150 characters", long_name, long_name.substr(0, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_profile_name(c.display), c.want);
  }
}

TEST(SingleLine, LengthCountsCharactersAndComesFirst) {
  EXPECT_TRUE(clean_single_line(std::string(100, 'a'), 100, "X").has_value());
  EXPECT_EQ(clean_single_line(std::string(101, 'a') + "\t", 100, "X"),
            std::unexpected(WorkspaceError::validation("X must be 100 characters or fewer.")));
  EXPECT_EQ(clean_single_line("a\nb", 100, "X"),
            std::unexpected(WorkspaceError::validation("X cannot contain control characters.")));
  EXPECT_EQ(clean_single_line("\u3000 a b \u2029", 3, "X"), std::string("a b"));
}

TEST(SetupRows, States) {
  const speech::setup::SetupCapabilityInput caps[] = {
      {"Transcription", true}, {"MoodAnalysis", false}, {"Summary", false}};
  struct Case {
    std::string_view model_state;
    std::string_view want;
  };
  const Case cases[] = {{"failed", "error"},
                        {"unsupported", "error"},
                        {"preparing", "preparing"},
                        {"downloading", "active"},
                        {"checking", "active"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_state);
    const auto rows = speech::setup::setup_capability_rows(caps, "MoodAnalysis", c.model_state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].to_json().dump(),
              R"({"id":"Transcription","label":"Transcription and speakers","state":"ready","progress":1.0})");
    EXPECT_EQ(speech::setup::as_str(rows[1].state), c.want);
    EXPECT_EQ(rows[2].to_json().dump(),
              R"({"id":"Summary","label":"Note drafting","state":"waiting","progress":null})");
  }
}

}  // namespace
}  // namespace talvorin::domain::workspace
