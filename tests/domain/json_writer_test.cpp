// The text writer gives the desktop's reply text byte for byte: the library's `dump` of the same
// tree with invalid UTF-8 replaced. Scalars at the edges of each encoding, nested forms, and
// the page forms written both ways.
#include "domain/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "domain/client/client.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_transcript.hpp"

namespace talvorin::domain {
namespace {

using nlohmann::ordered_json;

std::string library_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class V>
std::string written(const V& value) {
  return write_text([&](JsonWriter& out) { put(out, value); });
}

TEST(JsonWriter, StringsAreWrittenAsTheLibraryDumpsThem) {
  const std::vector<std::string> cases = {
      "",
      "plain words",
      "quote \" and backslash \\ and slash /",
      std::string("controls \x01\x08\t\n\x0b\x0c\r\x1f end", 20),
      std::string("nul \0 inside", 12),
      "delete \x7f kept",
      "two bytes \xc3\xa9, three \xe2\x82\xac, four \xf0\x9f\x98\x80",
      "edges \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
      "overlong \xc0\x80 and \xc1\xbf",
      "overlong three \xe0\x80\x80",
      "surrogate \xed\xa0\x80 here",
      "above the range \xf4\x90\x80\x80",
      "lead without tail \xe2\x82",
      "lone tail \x80 byte",
      "truncated at end \xf0\x9f\x98",
      "\xff\xfe",
      "mixed \xc3\xa9\"\n\xe2\x82",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(written(text), library_text(ordered_json(text))) << ::testing::PrintToString(text);
  }
}

TEST(JsonWriter, NumbersAreWrittenAsTheLibraryDumpsThem) {
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     1.5,
                                     0.1,
                                     7200.0,
                                     0.324,
                                     1e-7,
                                     1e21,
                                     123456789012345678.0,
                                     -2.5e-300,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity()};
  for (double real : reals) EXPECT_EQ(written(real), library_text(ordered_json(real))) << real;
  EXPECT_EQ(written(std::numeric_limits<std::int64_t>::min()),
            library_text(ordered_json(std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ(written(std::numeric_limits<std::uint64_t>::max()),
            library_text(ordered_json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(written(std::uint16_t{7}), "7");
  EXPECT_EQ(written(0.25f), library_text(ordered_json(0.25f)));
}

TEST(JsonWriter, NestedFormsMatchTheTreeTheBuilderMakes) {
  const auto form = [](auto& out) {
    out.begin_object();
    field(out, "empty", std::optional<std::string>());
    field(out, "name", std::optional<std::string>("Ana"));
    out.key("items");
    out.begin_array();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    put(out, true);
    put(out, -3);
    out.end_array();
    out.key("tree");
    out.tree(ordered_json{{"a", {1, 2}}, {"b", "x\xff"}});
    field(out, "last", false);
    out.end_object();
  };
  const ordered_json tree = build_tree(form);
  EXPECT_EQ(write_text(form), library_text(tree));
  EXPECT_EQ(tree.at("items").size(), 4U);
}

// Every page form written directly is the text of its tree.
TEST(JsonWriter, PageFormsAreTheSameTextWrittenEitherWay) {
  client::ClientListResponse clients;
  clients.clients.push_back(client::ClientRecord{.id = "c1", .name = "Zoë \"Z\"", .archived_at = "2026-01-02"});
  clients.clients.push_back(client::ClientRecord{.id = "c2", .notes = "line\none\xc3"});
  clients.next_reference = "CL-003";
  EXPECT_EQ(write_text([&](JsonWriter& out) { write_json(out, clients); }), library_text(clients.to_json()));

  session::SessionRecord record;
  record.id = "s1";
  record.media_id = "m1";
  record.speakers = {{"sp1", "Therapist", session::SpeakerRole::Therapist, 210}, {"sp2", "Client", {}, {}}};
  record.note_status = session::NoteFinalised{3, "2026-02-01T10:00:00Z"};
  EXPECT_EQ(write_text([&](JsonWriter& out) { write_json(out, record); }), library_text(session::to_json(record)));

  session::SessionTranscript transcript;
  transcript.session_id = "s1";
  transcript.lines.push_back(session::TranscriptLineRecord{
      .id = "l1", .time = "00:01", .start_seconds = 1.08, .end_seconds = 4.5, .speaker = "sp1", .text = "Hello"});
  transcript.lines.back().vocabulary_marks.push_back({.start = 0, .end = 5, .original = "helo", .term = "Hello"});
  transcript.vocabulary_replacements.push_back({.word_index = 3, .original = "a", .replacement = "b", .term = "b"});
  transcript.revision = 4;
  EXPECT_EQ(write_text([&](JsonWriter& out) { write_json(out, transcript); }),
            library_text(session::to_json(transcript)));
}

}  // namespace
}  // namespace talvorin::domain
