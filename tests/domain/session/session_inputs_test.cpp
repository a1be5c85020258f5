/*
 * Tests the session inputs together with the text checks they rest on: identifiers, single-line
 * text, dates and clock text. As with other inputs here, from_json decides whether the JSON has
 * the right shape and validate then cleans the values and reports the first failing rule. Many
 * rows therefore hold several faults at once, so that the expected error also fixes the order of
 * the checks. Values that pass come back cleaned, with ids in one standard form and outer spaces
 * removed.
 */
#include <gtest/gtest.h>

#include "domain/session/session_edit_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/transcript_line.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::session {
namespace {

using nlohmann::json;
constexpr const char* kClient = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kSession = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(TextChecks, UuidFormsAndSingleLines) {
  for (const char* form : {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", " 3f2504e04f8911d39a0c0305e82c3301 ",
                           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301"}) {
    SCOPED_TRACE(form);
    // Upper case, outer spaces, missing hyphens, braces and the urn prefix all come down to the
    // same lower-case hyphenated text, so ids can be compared as plain strings afterwards.
    EXPECT_EQ(*domain::validate_uuid_id(form, "Client ID"), kClient);
  }
  // These are an empty string, one digit too few, an underscore in place of a hyphen, and a brace
  // that is never closed.
  for (const char* bad : {"", "3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e0_4f89-11d3-9a0c-0305e82c3301",
                          "{3f2504e0-4f89-11d3-9a0c-0305e82c3301"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(domain::validate_uuid_id(bad, "Client ID").error(),
              WorkspaceError::validation("Client ID is not a valid identifier."));
  }
  // The no-break space is trimmed like an ordinary one. The limit counts characters, not bytes:
  // "héllo" takes six bytes in UTF-8 and still fits a limit of 5.
  EXPECT_EQ(*domain::clean_single_line("\u00a0 héllo \t", 5, "Name"), "héllo");
  EXPECT_EQ(domain::clean_single_line("héllo!", 5, "Name").error().message(), "Name must be 5 characters or fewer.");
  EXPECT_EQ(domain::clean_single_line("a\u0085b", 5, "Name").error().message(),
            "Name cannot contain control characters.");
  // Length is checked before control characters.
  EXPECT_EQ(domain::clean_single_line("abcdef\x01", 5, "Name").error().message(),
            "Name must be 5 characters or fewer.");
}

TEST(SessionDate, CalendarDatesOnly) {
  // Outer spaces are trimmed, and 29 February passes because 2024 is a leap year; the same day in
  // 2023 is refused below. The other rows break the fixed layout, for instance with a one-digit
  // month or a time after the date.
  EXPECT_EQ(*validate_iso_date(" 2024-02-29 "), "2024-02-29");
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024/01/01", "2024-01-01T00:00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(validate_iso_date(bad).error(),
              WorkspaceError::validation("Session date must be formatted as YYYY-MM-DD."));
  }
}

TEST(ClockText, LineStarts) {
  // Fractions are dropped, so 59.9 stays at 00:59 and doesn't round up to a minute. Hours appear
  // from 3600 seconds on and aren't padded. Negative values and NaN show as 00:00; NaN needs its
  // own check, because converting it to an integer is undefined in C++.
  const std::pair<double, const char*> cases[] = {{59.9, "00:59"},       {65, "01:05"}, {3600, "1:00:00"},
                                                  {36000.5, "10:00:00"}, {-3, "00:00"}, {std::nan(""), "00:00"}};
  for (const auto& [seconds, want] : cases) EXPECT_EQ(clock_text(seconds), want);
}

// How strict a record is depends on its type: SessionIdInput passes over an extra key, while the
// other two refuse one. "ident" fails because the required id is then absent.
TEST(SessionIdInputs, UnknownKeysIgnoredOrRefusedPerRecord) {
  EXPECT_EQ(SessionIdInput::from_json(json{{"id", "x"}, {"extra", 1}})->id, "x");
  EXPECT_FALSE(SessionIdInput::from_json(json{{"ident", "x"}}).has_value());
  EXPECT_FALSE(EndTranscriptEditInput::from_json(json{{"leaseId", "x"}, {"extra", 1}}).has_value());
  EXPECT_FALSE(CreateNotesSessionInput::from_json(
                   json{{"clientId", kClient}, {"type", "Check-in"}, {"date", "2024-01-01"}, {"x", 1}})
                   .has_value());
  // A braced upper-case id gets through from_json and comes back from validate in the standard
  // form.
  const auto notes = CreateNotesSessionInput::from_json(
      json{{"clientId", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"}, {"type", "Check-in"}, {"date", "2024-01-01"}});
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->validate()->client_id, kClient);
}

// Builds one granted consent for a participant and a scope.
json grant(const json& participant, const char* scope) {
  return json{{"participant", participant}, {"scope", scope}, {"decision", "granted"}};
}

TEST(CreateSessionInput, ChecksInOrder) {
  const json therapist{{"kind", "therapist"}};
  const json client{{"kind", "client"}, {"clientId", kClient}};
  // Recording and analysis need separate consents, and both the therapist and the client have to
  // give each, so a complete list has four entries.
  const json all =
      json::array({grant(therapist, "recording"), grant(client, "recording"),
                   grant(therapist, "transcriptionAndAnalysis"), grant(client, "transcriptionAndAnalysis")});
  const json analysis_only =
      json::array({grant(therapist, "transcriptionAndAnalysis"), grant(client, "transcriptionAndAnalysis")});
  struct Case {
    const char* name;
    json consents;
    const char* client_id;
    const char* token;
    const char* date;
    WorkspaceError want;
  };
  // An empty consent list is reported first, even before a bad client, and with the analysis
  // message. Then come the client, the two consent scopes, the audio token and the date. Each row
  // keeps the later fields bad to prove that its own check runs before theirs.
  const Case cases[] = {
      {"no consents", json::array(), "bad", "bad", "bad",
       WorkspaceError::conflict("Record consent for transcription and analysis first.")},
      {"bad client", all, "bad", "bad", "bad", WorkspaceError::validation("Choose an existing client.")},
      {"no recording consent", analysis_only, kClient, "bad", "bad",
       WorkspaceError::conflict("Record consent for the recording first.")},
      {"no analysis consent", json::array({grant(therapist, "recording"), grant(client, "recording")}), kClient, "bad",
       "bad", WorkspaceError::conflict("Record consent for transcription and analysis first.")},
      {"bad token", all, kClient, "bad", "bad", WorkspaceError::validation("Audio token is not a valid identifier.")},
      {"bad date", all, kClient, kSession, "bad",
       WorkspaceError::validation("Session date must be formatted as YYYY-MM-DD.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = CreateSessionInput::from_json(json{{"clientId", c.client_id},
                                                          {"audioToken", c.token},
                                                          {"type", "Follow-up"},
                                                          {"date", c.date},
                                                          {"consents", c.consents}});
    // "bad" is still a string, so parsing must succeed and leave the refusal to validate.
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->validate().error(), c.want);
  }
  const auto ok = CreateSessionInput::from_json(json{{"clientId", kClient},
                                                     {"audioToken", kSession},
                                                     {"type", "Follow-up"},
                                                     {"date", "2024-05-06"},
                                                     {"consents", all}});
  ASSERT_TRUE(ok->validate().has_value());
}

TEST(UpdateSessionSpeakersInput, Refusals) {
  // The padding around the id and name is there to show trimming, and the null colour shows that a
  // speaker may have none.
  const json alex{{"id", " a "}, {"name", " Alex "}, {"role", "Client"}, {"color", nullptr}};
  struct Case {
    const char* name;
    json speakers;
    json self;
    const char* want;
  };
  // Ids are compared after trimming, so " a " and "a" clash. A blank id gets the same message as a
  // duplicate. The numeric limits are tested from just outside: 25 speakers, a name of 61
  // characters and a hue of 360, which is one past the last allowed value.
  const Case cases[] = {
      {"none", json::array(), nullptr, "Session must have between 1 and 24 speakers."},
      {"too many", json(std::vector<json>(25, alex)), nullptr, "Session must have between 1 and 24 speakers."},
      {"duplicate id", json::array({alex, json{{"id", "a"}, {"name", "B"}, {"role", "Other"}, {"color", 3}}}), nullptr,
       "Each speaker must have a unique identifier."},
      {"empty id", json::array({json{{"id", " "}, {"name", "B"}, {"role", "Other"}, {"color", 3}}}), nullptr,
       "Each speaker must have a unique identifier."},
      {"empty name", json::array({json{{"id", "a"}, {"name", " "}, {"role", "Other"}, {"color", 3}}}), nullptr,
       "Speaker name cannot be empty."},
      {"long name", json::array({json{{"id", "a"}, {"name", std::string(61, 'n')}, {"role", "Other"}, {"color", 3}}}),
       nullptr, "Speaker name must be 60 characters or fewer."},
      {"hue", json::array({json{{"id", "a"}, {"name", "B"}, {"role", "Other"}, {"color", 360}}}), nullptr,
       "Speaker colour must be a hue below 360 degrees."},
      {"unknown self", json::array({alex}), "b", "Selected clinician speaker is not part of this session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra key shows that unknown keys are passed over by default; the call at the end of
    // this test asks for UnknownKeys::Refuse and gets the opposite.
    json value{{"sessionId", kSession}, {"speakers", c.speakers}, {"ignored", true}};
    // Without a value the key is left out altogether, so these rows test an absent selfSpeakerId
    // and not a null one.
    if (!c.self.is_null()) value["selfSpeakerId"] = c.self;
    const auto input = UpdateSessionSpeakersInput::from_json(value);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->validate().error(), WorkspaceError::validation(c.want));
  }
  // A blank selfSpeakerId counts as no selection. If it were looked up as an id, it would fail as
  // a speaker who isn't in the session.
  const auto ok = UpdateSessionSpeakersInput::from_json(
      json{{"sessionId", kSession}, {"speakers", json::array({alex})}, {"selfSpeakerId", "  "}});
  const auto validated = ok->validate();
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->speakers[0].id, "a");
  EXPECT_EQ(validated->speakers[0].name, "Alex");
  EXPECT_FALSE(validated->self_speaker_id.has_value());
  EXPECT_FALSE(UpdateSessionSpeakersInput::from_json(
                   json{{"sessionId", kSession}, {"speakers", json::array()}, {"x", 1}}, domain::UnknownKeys::Refuse)
                   .has_value());
}

TEST(SaveTranscriptCorrectionInput, RefusalsInOrder) {
  struct Case {
    const char* name;
    json input;
    const char* want;  // nullptr: accepted
  };
  // A null speaker counts as not given, so that row has nothing to save, while an empty string is
  // an error of its own. The length limit applies after trimming: 32768 letters with a space on
  // each side are 32770 characters and still pass, but 32769 letters don't.
  const Case cases[] = {
      {"session id", json{{"sessionId", "x"}, {"lineId", "l"}, {"text", "t"}}, "Session ID is not a valid identifier."},
      {"empty line", json{{"sessionId", kSession}, {"lineId", " "}, {"text", "t"}}, "Line ID is required."},
      {"empty speaker", json{{"sessionId", kSession}, {"lineId", "l"}, {"speaker", ""}}, "Speaker ID cannot be empty."},
      {"nothing", json{{"sessionId", kSession}, {"lineId", "l"}, {"speaker", nullptr}},
       "Provide a speaker or text change to save."},
      {"blank text", json{{"sessionId", kSession}, {"lineId", "l"}, {"text", "\r\n \n"}},
       "Transcript message cannot be empty."},
      {"control", json{{"sessionId", kSession}, {"lineId", "l"}, {"text", "a\x07z"}},
       "Transcript message cannot contain control characters."},
      {"too long", json{{"sessionId", kSession}, {"lineId", "l"}, {"text", std::string(32769, 'a')}},
       "Transcript message is too long."},
      {"exact limit", json{{"sessionId", kSession}, {"lineId", "l"}, {"text", " " + std::string(32768, 'a') + " "}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a valid shape, so the parsed value is used directly and the refusals all come
    // from validate.
    const auto result = SaveTranscriptCorrectionInput::from_json(c.input)->validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), WorkspaceError::validation(c.want));
    }
  }
  const auto ok = SaveTranscriptCorrectionInput::from_json(
                      json{{"sessionId", kSession}, {"lineId", "l"}, {"text", " a\r\nb\rc\td "}})
                      ->validate();
  // Both "\r\n" and a lone "\r" become "\n" and the outer spaces go. The tab survives, unlike the
  // \x07 refused above, so a message may contain tabs and line breaks but not other control
  // characters such as that one.
  EXPECT_EQ(*ok->text, "a\nb\nc\td");
}

}  // namespace
}  // namespace talvorin::domain::session
