/*
 * Pins down how note inputs are read from JSON and validated, and how note records are written out
 * again. Reading and validating are separate stages: from_json decides whether shape and types
 * fit, and validate then judges the values of an input that was read. The writing half compares
 * dumped text instead of parsed values, so member order counts as part of the result.
 */
#include "domain/notes/note_records.hpp"

#include "domain/notes/notes_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes {
namespace {

using json = nlohmann::json;

// Well formed, so validate gets past its session check and the version and password cases fail for
// their own reasons.
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PdfPassword, CountsCharactersAndRefusesControls) {
  // Lengths 8 and 128 pass while 7 and 129 are refused. A missing password passes but an empty one
  // does not. The spaced case has 10 characters and would drop to 6, too few, if its ends were
  // trimmed.
  const std::pair<std::optional<std::string>, bool> kCases[] = {
      {std::nullopt, true},      {repeat("a", 7), false}, {repeat("a", 8), true},        {repeat("a", 128), true},
      {repeat("a", 129), false}, {"abc\tdefg", false},    {repeat("\xc3\xa9", 8), true}, {"", false},
      {"  spaced  ", true},
  };
  for (const auto& [password, ok] : kCases) {
    SCOPED_TRACE(password.value_or("<none>"));
    const auto result = validate_pdf_password(password);
    EXPECT_EQ(result.has_value(), ok);
    if (!result) {
      EXPECT_EQ(result.error().message(), "Use a password of 8 to 128 characters without control characters.");
    }
  }
}

TEST(ExportNoteInput, ReadsOptionalsAndChecksInOrder) {
  // Dereferences the result unchecked, so it suits only text that from_json accepts; the shapes
  // refused below call from_json directly.
  const auto read = [](const std::string& text) { return *ExportNoteInput::from_json(json::parse(text)); };
  // Left without its closing brace so that a case can add members before closing the object.
  const std::string head = std::string(R"({"sessionId":")") + kSession + "\"";
  EXPECT_TRUE(read(head + "}").validate());
  EXPECT_TRUE(read(head + R"(,"password":null})").validate());
  EXPECT_EQ(read(head + R"(,"version":0})").validate().error().message(), "Choose an existing note version.");
  EXPECT_EQ(read(head + R"(,"version":-1})").validate().error().message(), "Choose an existing note version.");
  EXPECT_FALSE(read(head + R"(,"password":"short"})").validate());
  // Session and version are both wrong here; the session message shows which check comes first.
  EXPECT_EQ(read(R"({"sessionId":"x","version":0})").validate().error().message(),
            "Session ID is not a valid identifier.");
  EXPECT_FALSE(ExportNoteInput::from_json(json::parse(head + R"(,"x":1})")));
  // The array form is positional: session, version, password. One or four elements are refused,
  // and an absent optional is written as null, whereas the object form may leave it out. "s" gets
  // through because the identifier check belongs to validate.
  EXPECT_TRUE(ExportNoteInput::from_json(json::parse(R"(["s",2,"password1"])")));
  EXPECT_FALSE(ExportNoteInput::from_json(json::parse(R"(["s",2,"p",4])")));
  EXPECT_FALSE(ExportNoteInput::from_json(json::parse(R"(["s"])")));
  EXPECT_TRUE(ExportNoteInput::from_json(json::parse(R"(["s",null,null])")));
}

TEST(CopyNoteInput, ReadsTheFormatWord) {
  // The format is either a plain word or an object with the word as key and null as value. It has
  // no default, so leaving it out is refused.
  const std::pair<const char*, bool> kCases[] = {
      {R"({"sessionId":"s","format":"text"})", true},
      {R"({"sessionId":"s","version":null,"format":"formatted"})", true},
      {R"({"sessionId":"s","format":{"formatted":null}})", true},
      {R"(["s",2,"text"])", true},
      {R"(["s",2])", false},
      {R"({"sessionId":"s","format":"html"})", false},
      {R"({"sessionId":"s","version":2.5,"format":"text"})", false},
      {R"({"sessionId":"s"})", false},
  };
  for (const auto& [text, ok] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CopyNoteInput::from_json(json::parse(text)).has_value(), ok);
  }
  EXPECT_TRUE(NoteMutationInput::from_json(json::parse(R"({"sessionId":"s","expectedRevision":3})")));
  EXPECT_FALSE(NoteVersionInput::from_json(json::parse(R"({"sessionId":"s"})")));
}

TEST(NoteRecords, WriteTheirMembersInOrder) {
  EXPECT_EQ(to_json(NoteExportResult::Cancelled).dump(), R"("cancelled")");
  const NoteVersionInfo info{2, "2026-01-01T10:00:00Z", {"Alex", "Counsellor"}, std::string(64, 'f')};
  EXPECT_EQ(
      info.to_json().dump(),
      R"({"version":2,"finalisedAt":"2026-01-01T10:00:00Z","finalisedBy":{"name":"Alex","role":"Counsellor"},"sha256":")" +
          std::string(64, 'f') + "\"}");
  const NoteVersion version{info, *notes::builtin_format("dap"), notes::summary::EditorNode::doc()};
  const auto written = version.to_json();
  // Reading through a const value matters: operator[] on a non-const object would insert null for
  // a missing key, and the check would pass without the member being written.
  EXPECT_TRUE(written["sourceRevision"].is_null());
  EXPECT_TRUE(written["sourceKind"].is_null());
  DocumentHeader header;
  header.clinician = {"Alex", "Counsellor"};
  header.finalised = DocumentFinalisation{3, "1 January 2026"};
  header.source_kind = notes::summary::SummarySourceKind::ClinicianRecap;
  const NoteDocument doc{header, notes::summary::EditorNode::doc()};
  // Header members the test leaves unset are still written with their defaults, such as null, ""
  // or "Follow-up".
  EXPECT_EQ(doc.to_json().dump(),
            R"({"header":{"assistantSourceNoteVersion":null,"clinician":{"name":"Alex","role":"Counsellor"},)"
            R"("personLabel":"","personName":"","reference":"","sessionDate":"","sessionType":"Follow-up",)"
            R"("durationSeconds":0,"formatName":"","finalised":{"version":3,"date":"1 January 2026"},)"
            R"("sourceKind":"ClinicianRecap"},"document":{"type":"doc","content":[]}})");
}

}  // namespace
}  // namespace talvorin::domain::notes
