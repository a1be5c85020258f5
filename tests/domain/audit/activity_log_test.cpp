#include "domain/audit/activity_log.hpp"

#include "domain/audit/audit_inputs.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain::audit::activity_log {
namespace {

using audit::AuditEventKind;
using audit::AuditRecord;

const Uuid kNote = *Uuid::parse("6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10");

TEST(ActivityLogPage, AlteredLogShape) {
  EXPECT_EQ(ActivityLogPage::altered().to_json().dump(),
            R"({"rows":[],"nextCursor":null,"verification":{"state":"altered"}})");
}

TEST(ActivityLogRow, Shapes) {
  struct Case {
    const char* name;
    AuditRecord record;
    std::optional<std::string> object_name;
    std::string_view want;
  };
  const Case cases[] = {
      {"workspace event",
       {0, std::nullopt, AuditEventKind::Unlocked, 1, {}, {}},
       std::nullopt,
       R"({"sequence":"1","atMs":0,"event":"unlocked","label":"Unlocked","objectKind":"workspace","objectId":null,"objectName":null})"},
      {"time beyond the shown range",
       {8640000000000001, kNote, AuditEventKind::NoteEdited, 2, {}, {}},
       "Note",
       R"({"sequence":"2","atMs":null,"event":"note_edited","label":"Note edited","objectKind":"note",)"
       R"("objectId":"6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10","objectName":"Note"})"},
      {"largest time and sequence",
       {8640000000000000, std::nullopt, AuditEventKind::Locked, 9223372036854775807ULL, {}, {}},
       std::nullopt,
       R"({"sequence":"9223372036854775807","atMs":8640000000000000,"event":"locked","label":"Locked","objectKind":"workspace",)"
       R"("objectId":null,"objectName":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActivityLogRow::from_record(c.record, c.object_name).to_json().dump(), c.want);
  }
  EXPECT_EQ(ActivityLogVerification::verified_at(5, 9223372036854775807ULL).to_json().dump(),
            R"({"state":"verified","checkedAtMs":5,"headSequence":"9223372036854775807"})");
  EXPECT_EQ(ActivityLogVerification::verified_at(5, 0).to_json().dump(),
            R"({"state":"verified","checkedAtMs":5,"headSequence":"0"})");
}

// The log shows each event by a label of its own, not its stored name's words.
TEST(ActivityLogRow, Labels) {
  EXPECT_EQ(label(AuditEventKind::FeedbackAnonymousSent), "Anonymous feedback sent");
  EXPECT_EQ(label(AuditEventKind::OtherMessageContactSent), "Message sent with contact details");
  EXPECT_EQ(label(AuditEventKind::AppLockSettingsChanged), "App lock settings changed");
  for (const auto& row : kAuditEventKinds) {
    SCOPED_TRACE(row.name);
    const auto shown = label(row.kind);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown[0] >= 'A' && shown[0] <= 'Z');
    EXPECT_FALSE(shown.ends_with('.'));
  }
}

TEST(ActivityLogCsv, Lines) {
  EXPECT_EQ(csv_line({1700000000000, std::nullopt, AuditEventKind::Unlocked, 7, {}, {}}),
            "7,2023-11-14T22:13:20.000Z,unlocked,The workspace was unlocked.,workspace,\r\n");
  EXPECT_EQ(csv_line({1700000000123, std::nullopt, AuditEventKind::AuditRecovered, 8, {}, {}}),
            "8,2023-11-14T22:13:20.123Z,audit_recovered,The log was recovered after an interrupted anchored "
            "commit.,workspace,\r\n");
  EXPECT_EQ(csv_line({-1, std::nullopt, AuditEventKind::Locked, 9, {}, {}}),
            "9,,locked,The workspace was locked.,workspace,\r\n");
  // Every event has its sentence, and none breaks the line's columns.
  for (const auto& row : kAuditEventKinds) {
    SCOPED_TRACE(row.name);
    const auto sentence = describe(row.kind);
    EXPECT_TRUE(sentence.ends_with('.'));
    EXPECT_EQ(sentence.find_first_of(",\"\r\n"), std::string_view::npos);
  }
  std::string written;
  const ByteWriter<int> writer = [&](std::string_view bytes) -> std::expected<void, int> {
    written += bytes;
    return {};
  };
  ASSERT_TRUE(write_csv_record(writer, {3, kNote, AuditEventKind::NoteExported, 2, {}, {}}));
  EXPECT_EQ(
      written,
      "2,1970-01-01T00:00:00.003Z,note_exported,A note was exported.,note,6f1c1d3e-2b9a-4c41-8e57-0b8f5d2e9a10\r\n");
  const ByteWriter<int> failing = [](std::string_view) -> std::expected<void, int> { return std::unexpected(5); };
  EXPECT_EQ(write_csv_record(failing, {3, kNote, AuditEventKind::NoteExported, 2, {}, {}}), std::unexpected(5));
}

TEST(ActivityLogInput, Reading) {
  EXPECT_EQ(ActivityLogInput::from_json(nlohmann::json::object())->before_sequence, std::nullopt);
  EXPECT_EQ(ActivityLogInput::from_json({{"beforeSequence", nullptr}})->before_sequence, std::nullopt);
  EXPECT_EQ(ActivityLogInput::from_json({{"beforeSequence", "41"}})->before_sequence, "41");
  EXPECT_FALSE(ActivityLogInput::from_json({{"beforeSequence", 41}}).has_value());
  EXPECT_FALSE(ActivityLogInput::from_json({{"before", "41"}}).has_value());
  EXPECT_FALSE(domain::parse_text(R"({"beforeSequence":"1","beforeSequence":"2"})").has_value());
  EXPECT_TRUE(domain::parse_text(R"({"a":{"b":1},"c":{"b":2}})").has_value());
}

}  // namespace
}  // namespace talvorin::domain::audit::activity_log
