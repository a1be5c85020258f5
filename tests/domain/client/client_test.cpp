/*
 * Covers what happens to client data on its way in and out: text fields are cleaned and checked,
 * ids are brought to one spelling, JSON requests are decoded, stored words are parsed and records
 * are written as JSON. Decoding a request settles only its shape, and a separate validate() call
 * then judges the id and revision. Errors are compared as whole values, so both the kind of error
 * and its sentence are part of what is fixed here. Most tests walk a table of cases, with the case
 * name or input added to the failure trace.
 */
#include "domain/client/client.hpp"

#include <gtest/gtest.h>

#include "domain/client/client_inputs.hpp"
#include "domain/identifier.hpp"
#include "domain/single_line.hpp"

namespace talvorin::domain::client {
namespace {

// Values are given by position: name, reference, pronouns, email, phone, focus, notes. Every one
// must pass validation, because the table below changes a field or two and blames the result on
// that change.
ClientFields valid_fields() {
  return {"Ada Example", "CL-007", "She / her", "a@b.co", "+44 (0)20-7946 0000", "Anxiety", "First line"};
}

TEST(ClientValidation, FieldRules) {
  struct Case {
    const char* name;
    void (*edit)(ClientFields&);
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"valid", [](ClientFields&) {}, nullptr},
      {"blank name", [](ClientFields& f) { f.name = "   "; }, "Enter the client's full name."},
      {"name of 101 characters", [](ClientFields& f) { f.name = std::string(101, 'a'); },
       "Full name must be 100 characters or fewer."},
      {"name of 100 accented letters",
       [](ClientFields& f) {
         // Each é takes two bytes in UTF-8, so this name is 200 bytes long and still accepted: the
         // limit of 100 counts characters. The limit on notes further down counts bytes instead.
         f.name.clear();
         for (int i = 0; i < 100; ++i) f.name += "é";
       },
       nullptr},
      {"name with a tab", [](ClientFields& f) { f.name = "Ada\tExample"; },
       "Full name cannot contain control characters."},
      {"reference with an underscore", [](ClientFields& f) { f.reference = "CL_007"; },
       "Client reference may only use letters, numbers and hyphens."},
      {"reference with an accented letter", [](ClientFields& f) { f.reference = "CLé-1"; },
       "Client reference may only use letters, numbers and hyphens."},
      {"empty reference", [](ClientFields& f) { f.reference = ""; }, nullptr},
      {"reference of 41 characters", [](ClientFields& f) { f.reference = std::string(41, 'A'); },
       "Client reference must be 40 characters or fewer."},
      {"pronouns in lower case", [](ClientFields& f) { f.pronouns = "they / them"; },
       "Choose pronouns from the supported options."},
      {"pronouns without spaces", [](ClientFields& f) { f.pronouns = "They/them"; },
       "Choose pronouns from the supported options."},
      {"empty pronouns", [](ClientFields& f) { f.pronouns = " "; }, nullptr},
      {"implausible email", [](ClientFields& f) { f.email = "@b.co"; },
       "Enter a valid email address or leave email blank."},
      {"empty email", [](ClientFields& f) { f.email = ""; }, nullptr},
      {"phone with letters", [](ClientFields& f) { f.phone = "0800 CALLME"; },
       "Phone number may only contain digits, spaces and +()-."},
      {"focus of 121 characters", [](ClientFields& f) { f.focus = std::string(121, 'x'); },
       "Focus of care must be 120 characters or fewer."},
      {"notes with a control character",
       [](ClientFields& f) {
         // The literal is split because a hex escape takes in every hex digit that follows.
         // Written as one piece, the letter b would become part of the escape and not a character
         // of its own.
         f.notes =
             "a\x07"
             "b";
       },
       "Client notes cannot contain control characters."},
      {"notes of 8193 bytes", [](ClientFields& f) { f.notes = std::string(8193, 'n'); },
       "Client notes must be 8 KB or smaller."},
      {"two failures report the first",
       [](ClientFields& f) {
         // Both fields are wrong here, and the name's message wins because the name is checked
         // before the phone number.
         f.name = "";
         f.phone = "x";
       },
       "Enter the client's full name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields are built afresh for each case, so an edit cannot leak into the next one.
    ClientFields fields = valid_fields();
    c.edit(fields);
    auto result = validate_fields(fields);
    if (c.want == nullptr) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), WorkspaceError::validation(c.want));
    }
  }
}

TEST(ClientValidation, CleansWhatItAccepts) {
  ClientFields fields = valid_fields();
  // Trimming has to know more than ASCII blanks: the no-break space at the end goes as well.
  fields.name = "  Ada Example \u00a0";
  fields.pronouns = "  She / her  ";
  // CR LF and a lone CR both become a single LF, and blanks at either end are removed. The tab
  // inside the last line stays, so tabs are allowed in notes although a name with one is refused.
  fields.notes = "\r\n line one\r\nline two\rline\tthree \n";
  const auto cleaned = validate_fields(fields);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->name, "Ada Example");
  EXPECT_EQ(cleaned->pronouns, "She / her");
  EXPECT_EQ(cleaned->notes, "line one\nline two\nline\tthree");
  EXPECT_TRUE(clean_notes(std::string(8192, 'n')).has_value());
  // The size is measured after trimming. This input has 2 + 8192 + 1 = 8195 bytes, but exactly
  // 8192 remain once the outer blanks are gone.
  EXPECT_TRUE(clean_notes("  " + std::string(8192, 'n') + "\n").has_value());
}

TEST(ClientValidation, EmailPlausibility) {
  struct Case {
    std::string_view email;
    bool plausible;
  };
  const Case cases[] = {
      {"a@b.co", true}, {"x@a.b", true},         {"@b.co", false},    {"a@.bc", false},
      {"a@bc.", false}, {"a@bco", false},        {"a b@c.co", false}, {"a@b@c.co", false},
      {"a@b.", false},  {"a\u00a0@b.co", false}, {"a@b.c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(is_plausible_email(c.email), c.plausible);
  }
}

TEST(ClientReference, NextReference) {
  struct Case {
    const char* name;
    std::vector<std::string> references;
    std::string_view want;
  };
  // The next reference is the largest number found plus one, padded to at least three digits, so
  // CL-999 leads to CL-1000. Only the prefixes CL- and cl- count, and entries without a usable
  // number are skipped. 18446744073709551616 is 2^64 and does not fit 64 bits, so it is ignored.
  // One less does fit, and is returned unchanged where adding one would wrap to zero.
  const Case cases[] = {
      {"none", {}, "CL-001"},
      {"both prefixes", {"CL-009", "cl-010"}, "CL-011"},
      {"short number", {"CL-1"}, "CL-002"},
      {"bare prefix and letters", {"CL-", "CL-x"}, "CL-001"},
      {"leading plus", {"CL-+5"}, "CL-006"},
      {"four digits", {"CL-999"}, "CL-1000"},
      {"surrounding spaces", {"  CL-041 "}, "CL-042"},
      {"mixed case prefix", {"Cl-050"}, "CL-001"},
      {"minus sign", {"CL--5"}, "CL-001"},
      {"overflowing number", {"CL-18446744073709551616"}, "CL-001"},
      {"largest number stays", {"CL-18446744073709551615"}, "CL-18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_client_reference(c.references), c.want);
  }
}

TEST(Identifier, UuidForms) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  // Braces, a urn:uuid: prefix, missing hyphens, capitals and outer blanks are all accepted and
  // lead to the same lower-case hyphenated id. Hyphens must stand in their usual places if
  // present, and an opening brace needs its partner.
  const Case cases[] = {
      {"{6F1C1D3E-2B9A-4C41-8E57-0B8F5D2E9A10}", "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10"},
      {" 6f1c1d3e2b9a4c418e570b8f5d2e9a10\n", "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10"},
      {"urn:uuid:6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10", "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10"},
      {"{6f1c1d3e2b9a4c418e570b8f5d2e9a10}", "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10"},
      {"123", nullptr},
      {"6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a1g", nullptr},
      {"6f1c1d3e2-b9a-4c41-8e57-0b8f5d2e9a10", nullptr},
      {"{6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = validate_uuid_id(c.text, "Client ID");
    if (c.want) {
      EXPECT_EQ(result, std::string(c.want));
    } else {
      EXPECT_EQ(result, std::unexpected(WorkspaceError::validation("Client ID is not a valid identifier.")));
    }
  }
}

TEST(ClientInputs, DecodingAndUpdateRules) {
  const nlohmann::json update = {{"id", "not-a-uuid"},
                                 {"name", "Ada"},
                                 {"reference", ""},
                                 {"pronouns", ""},
                                 {"email", ""},
                                 {"phone", ""},
                                 {"focus", ""},
                                 {"notes", ""},
                                 {"recordingPreference", "NotesOnly"},
                                 {"confirmRecordingAllowed", false},
                                 {"expectedRevision", 0}};
  // Decoding succeeds although the id is no UUID and the revision is 0. Those are left to
  // validate(), which reports the id first and the revision only once the id is good.
  auto decoded = UpdateClientInput::from_json(update);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->recording_preference, RecordingPreference::NotesOnly);
  EXPECT_EQ(decoded->validate().error(), WorkspaceError::validation("Client ID is not a valid identifier."));
  decoded->id = "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10";
  EXPECT_EQ(decoded->validate().error(), WorkspaceError::validation("Client revision must be a positive integer."));
  decoded->expected_revision = 3;
  EXPECT_TRUE(decoded->validate().has_value());

  // Each variant starts from a copy of the object that decoded above, so its single change is the
  // reason for the refusal.
  auto extra = update;
  extra["extra"] = 1;
  EXPECT_FALSE(UpdateClientInput::from_json(extra).has_value());
  auto word = update;
  word["recordingPreference"] = "notes_only";
  EXPECT_FALSE(UpdateClientInput::from_json(word).has_value());
  auto missing = update;
  missing.erase("confirmRecordingAllowed");
  EXPECT_FALSE(UpdateClientInput::from_json(missing).has_value());

  // Unlike the update, this input tolerates an unknown key.
  EXPECT_TRUE(ClientIdInput::from_json({{"id", "x"}, {"extra", 1}}).has_value());
  // An array is read by position: the seven text fields in the order of ClientFields, then the
  // recording preference.
  const auto positional =
      CreateClientInput::from_json(nlohmann::json::array({"Ada", "", "", "", "", "", "", "Allowed"}));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->fields.name, "Ada");
}

TEST(ClientStoredWords, ParseExactly) {
  EXPECT_EQ(parse_stored_color("peach"), ClientColor::Peach);
  EXPECT_EQ(parse_stored_recording_preference("notes_only"), RecordingPreference::NotesOnly);
  // Stored words are matched without trimming or change of case. A mismatch is a vault error, not
  // a validation error, since the word comes from storage and not from the user. Storage spells
  // notes_only where JSON has NotesOnly.
  for (std::string_view bad : {"Peach", " peach", "red"}) {
    EXPECT_EQ(parse_stored_color(bad), std::unexpected(WorkspaceError::vault("Stored client color is invalid.")));
  }
  for (std::string_view bad : {"NotesOnly", "allowed "}) {
    EXPECT_EQ(parse_stored_recording_preference(bad),
              std::unexpected(WorkspaceError::vault("Stored recording preference is invalid.")));
  }
  EXPECT_EQ(color_for_new_client(5), ClientColor::Mint);
}

TEST(ClientRecord, JsonKeysInOrderWithNulls) {
  ClientRecord record;
  record.id = "6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10";
  record.name = "Ada";
  record.recording_preference = RecordingPreference::NotesOnly;
  record.revision = 2;
  record.created_at = record.updated_at = "2026-01-01T00:00:00+00:00";
  const ClientListResponse list{{record}, "CL-001"};
  // Comparing the dumped text fixes the order of the keys as well as their values. Optional fields
  // that were not set must appear as null and not be left out.
  EXPECT_EQ(list.to_json().dump(),
            R"({"clients":[{"id":"6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10","name":"Ada","reference":"","pronouns":"",)"
            R"("email":"","phone":"","focus":"","notes":"","color":"lilac","recordingPreference":"NotesOnly",)"
            R"("recordingPreferenceUpdatedAt":null,"archivedAt":null,"sessionCount":0,"lastSessionDate":null,)"
            R"("revision":2,"createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00"}],)"
            R"("nextReference":"CL-001"})");
}

}  // namespace
}  // namespace talvorin::domain::client
