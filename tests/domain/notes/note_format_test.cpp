/*
 * Pins down the note formats: the built-in ones, the rules a custom one must meet, and the way a
 * save request becomes a format. Validation stops at the first failed rule, so the tests compare
 * the exact message as well as the refusal. A save request is trimmed and given section keys
 * before it yields a format, and a format can name the sections that hold homework. The last test
 * fixes the JSON shapes that are written and accepted.
 */
#include "domain/notes/note_format.hpp"

#include "domain/notes/notes_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes {
namespace {

constexpr std::string_view kChoose = "Choose an existing note format.";
// This message also answers a blank name, not only a wrong number of sections.
constexpr std::string_view kSize = "Name the format and add one to eight sections.";
constexpr std::string_view kSection = "Check the section titles, keys and guidance limits.";
// Guidance limits have two messages: this one comes from the save request, and the section message
// above from validating a finished format.
constexpr std::string_view kGuidance = "Keep guidance within 300 characters and remove control characters.";

// Success becomes an empty string, so a table can hold either the expected message or nothing.
std::string error_of(const Status& status) { return status ? "" : status.error().message(); }

TEST(BuiltinFormats, AreTheFiveConstantsInOrder) {
  const auto formats = builtin_formats();
  ASSERT_EQ(formats.size(), 5u);
  const std::pair<const char*, const char*> kNames[] = {
      {"summary", "Talvorin summary"}, {"soap", "SOAP"}, {"dap", "DAP"}, {"birp", "BIRP"}, {"girp", "GIRP"}};
  const std::size_t kSections[] = {6, 4, 3, 4, 4};
  for (std::size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(kNames[i].first);
    EXPECT_EQ(formats[i].id, kNames[i].first);
    EXPECT_EQ(formats[i].name, kNames[i].second);
    EXPECT_EQ(formats[i].sections.size(), kSections[i]);
    EXPECT_EQ(formats[i].revision, 0);
    EXPECT_EQ(formats[i].length, NoteLength::Standard);
    EXPECT_EQ(formats[i].person_term, PersonTerm::Client);
    EXPECT_TRUE(formats[i].validate());
    EXPECT_EQ(builtin_format(formats[i].id), formats[i]);
    for (const SectionSpec& s : formats[i].sections) {
      // The homework section has a different key in the summary format than in the other four. It
      // must be the only section with either flag set.
      const bool homework = s.key == (i == 0 ? "betweenSessions" : "plan");
      EXPECT_EQ(s.client_shareable, homework);
      EXPECT_EQ(s.follow_up, homework);
    }
  }
  EXPECT_EQ(formats[0].sections[1].kind, SectionKind::List);
  EXPECT_EQ(formats[1].sections[2].guidance,
            "Spoken formulation linking triggers, thoughts, feelings, bodily sensations and maintenance patterns; "
            "progress and risk as discussed. Attribute self-report to the client.");
  // The lookup is exact, without trimming or ignoring case. The id notes is no built-in format,
  // although validate_format_id accepts it.
  for (const char* id : {"SOAP", " soap", "notes", ""}) EXPECT_FALSE(builtin_format(id)) << id;
}

TEST(FormatId, AcceptsNotesBuiltinsAndUuids) {
  // A UUID may be written with or without hyphens, in braces, in capitals or with the urn prefix,
  // but a leading space is refused. Built-in ids must match in letter case.
  const std::pair<const char*, bool> kCases[] = {
      {"notes", true},
      {"girp", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"", false},
      {"custom", false},
      {"Summary", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const auto& [id, ok] : kCases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(validate_format_id(id)), ok ? "" : kChoose);
  }
}

// The result is valid for one to eight sections, so an edit that breaks one rule is the sole cause
// of the message that follows.
NoteFormat custom(std::size_t sections) {
  NoteFormat f{"0f8fad5b-d9cb-469f-a165-70867728950e", "Mine", {}, NoteLength::Brief, PersonTerm::Patient, 3};
  for (std::size_t i = 0; i < sections; ++i) {
    f.sections.push_back({false, false, "s" + std::to_string(i + 1), "Title", SectionKind::Prose, ""});
  }
  return f;
}

// The unit may take several bytes. With a two-byte letter, 300 units make 600 bytes, which shows
// that the limit on guidance counts characters.
std::string chars(std::size_t n, const char* unit = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(FormatValidate, RefusesWithTheFirstFailedRule) {
  struct Case {
    const char* name;
    void (*edit)(NoteFormat&);
    std::string_view want;
  };
  // Keys hold only ASCII letters and digits, up to 32 of them. The words evidence and kind are
  // reserved in exactly this spelling, so Evidence passes. Guidance may contain tabs and line
  // feeds but no carriage return, whereas names and titles refuse the line feed too.
  const Case kCases[] = {
      {"eight sections", [](NoteFormat& f) { f = custom(8); }, ""},
      {"nine sections", [](NoteFormat& f) { f = custom(9); }, kSize},
      {"no section", [](NoteFormat& f) { f.sections.clear(); }, kSize},
      {"blank name", [](NoteFormat& f) { f.name = "   "; }, kSize},
      {"name of 81", [](NoteFormat& f) { f.name = chars(81); }, "Format name must be 80 characters or fewer."},
      {"name with a line feed", [](NoteFormat& f) { f.name = "a\nb"; },
       "Format name cannot contain control characters."},
      {"bad id", [](NoteFormat& f) { f.id = "custom"; }, kChoose},
      {"key of 32", [](NoteFormat& f) { f.sections[0].key = chars(32); }, ""},
      {"key of 33", [](NoteFormat& f) { f.sections[0].key = chars(33); }, kSection},
      {"key plan2", [](NoteFormat& f) { f.sections[0].key = "plan2"; }, ""},
      {"key plan_2", [](NoteFormat& f) { f.sections[0].key = "plan_2"; }, kSection},
      {"key with umlaut", [](NoteFormat& f) { f.sections[0].key = "pl\xc3\xa4n"; }, kSection},
      {"key evidence", [](NoteFormat& f) { f.sections[0].key = "evidence"; }, kSection},
      {"key kind", [](NoteFormat& f) { f.sections[0].key = "kind"; }, kSection},
      {"key Evidence", [](NoteFormat& f) { f.sections[0].key = "Evidence"; }, ""},
      {"empty key", [](NoteFormat& f) { f.sections[0].key = ""; }, kSection},
      {"repeated key", [](NoteFormat& f) { f.sections[1].key = "s1"; }, kSection},
      {"title of 60", [](NoteFormat& f) { f.sections[0].title = chars(60); }, ""},
      {"title of 61", [](NoteFormat& f) { f.sections[0].title = chars(61); },
       "Section title must be 60 characters or fewer."},
      {"title with line feed", [](NoteFormat& f) { f.sections[0].title = "a\nb"; },
       "Section title cannot contain control characters."},
      {"empty title", [](NoteFormat& f) { f.sections[0].title = ""; }, kSection},
      {"padded title stays", [](NoteFormat& f) { f.sections[0].title = "  Goals "; }, ""},
      {"guidance of 300", [](NoteFormat& f) { f.sections[0].guidance = chars(300, "\xc3\xa9"); }, ""},
      {"guidance of 301", [](NoteFormat& f) { f.sections[0].guidance = chars(301); }, kSection},
      {"guidance with tab and line feed", [](NoteFormat& f) { f.sections[0].guidance = "a\tb\nc"; }, ""},
      {"guidance with carriage return", [](NoteFormat& f) { f.sections[0].guidance = "a\rb"; }, kSection},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh format with the keys s1 and s2, which is why setting the
    // second key to s1 makes a repeat.
    NoteFormat f = custom(2);
    c.edit(f);
    EXPECT_EQ(error_of(f.validate()), c.want);
  }
}

// The request carries no section key, because definition assigns the keys itself.
NoteSectionInput section_input(std::string title, std::string guidance = "") {
  return {true, false, std::move(title), SectionKind::List, std::move(guidance)};
}

TEST(SaveNoteFormatInput, DefinesAFormatFromTheRequest) {
  SaveNoteFormatInput input;
  input.name = "  Mine ";
  input.sections = {section_input(" Goals "), section_input("Work", "  do it \n"), section_input("Plan")};
  // Name, titles and guidance are trimmed, and keys follow the position in the request, so the
  // third section becomes s3 whatever its title is.
  const auto format = input.definition("0f8fad5b-d9cb-469f-a165-70867728950e", 4);
  ASSERT_TRUE(format) << format.error().message();
  EXPECT_EQ(format->name, "Mine");
  ASSERT_EQ(format->sections.size(), 3u);
  EXPECT_EQ(format->sections[0].key, "s1");
  EXPECT_EQ(format->sections[2].key, "s3");
  EXPECT_EQ(format->sections[0].title, "Goals");
  EXPECT_EQ(format->sections[1].guidance, "do it");
  EXPECT_TRUE(format->sections[0].client_shareable);
  EXPECT_EQ(format->revision, 4);

  struct Case {
    const char* name;
    void (*edit)(SaveNoteFormatInput&);
    std::string_view want;
  };
  // Guidance is measured before trimming: 299 characters and two spaces make 301, which is refused
  // although the trimmed text would fit.
  const Case kCases[] = {
      {"guidance of 299 with two spaces",
       [](SaveNoteFormatInput& in) { in.sections[0].guidance = " " + chars(299) + " "; }, kGuidance},
      {"nine sections", [](SaveNoteFormatInput& in) { in.sections.resize(9, section_input("T")); }, kSize},
      {"blank name", [](SaveNoteFormatInput& in) { in.name = "  "; }, kSize},
      {"long title", [](SaveNoteFormatInput& in) { in.sections[1].title = chars(61); },
       "Section title must be 60 characters or fewer."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SaveNoteFormatInput in = input;
    c.edit(in);
    // The id notes passes the id check, so the refusal can come only from the edited member.
    const auto result = in.definition("notes", 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

TEST(HomeworkSections, SelectsByIdOrTitle) {
  const auto summary = *builtin_format("summary");
  ASSERT_EQ(summary.homework_sections().size(), 1u);
  // The result holds pointers into the format's own sections, not copies. They are valid only
  // while that format lives and its section list is not rebuilt.
  EXPECT_EQ(summary.homework_sections()[0], &summary.sections[5]);
  const auto dap = *builtin_format("dap");
  EXPECT_EQ(dap.homework_sections().at(0), &dap.sections[2]);

  NoteFormat mine = custom(3);
  mine.sections[0].title = "Goals";
  // Titles in a custom format are compared after trimming and without regard to case, but as a
  // whole, so Homework tasks below is not selected.
  mine.sections[1].title = "  HOMEWORK ";
  mine.sections[2].title = "Between sessions";
  const auto selected = mine.homework_sections();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0], &mine.sections[1]);
  EXPECT_EQ(selected[1], &mine.sections[2]);
  NoteFormat tasks = custom(1);
  tasks.sections[0].title = "Homework tasks";
  EXPECT_TRUE(tasks.homework_sections().empty());
}

TEST(FormatJson, RoundTripsAndRefusesOtherShapes) {
  const SectionSpec goals{false, false, "s1", "Goals", SectionKind::Prose, ""};
  EXPECT_EQ(to_json(goals).dump(),
            R"({"clientShareable":false,"followUp":false,"key":"s1","title":"Goals","kind":"prose","guidance":""})");
  for (const NoteFormat& f : builtin_formats()) {
    const std::string text = to_json_text(f);
    // The text writer and the JSON object must agree byte for byte, including the order of
    // members.
    EXPECT_EQ(text, to_json(f).dump());
    const auto back = format_from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, f);
  }
  // The rows refuse a missing member, an unknown member and a kind with the wrong letter case, in
  // that order.
  const char* kRefused[] = {
      R"({"clientShareable":false,"key":"s1","title":"Goals","kind":"prose","guidance":""})",
      R"({"clientShareable":false,"followUp":false,"key":"s1","title":"Goals","kind":"prose","guidance":"","order":1})",
      R"({"clientShareable":false,"followUp":false,"key":"s1","title":"Goals","kind":"Prose","guidance":""})",
  };
  for (const char* text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(section_from_json(nlohmann::json::parse(text)));
  }
  const auto fresh = SaveNoteFormatInput::from_json(nlohmann::json::parse(
      R"({"id":null,"name":"N","sections":[{"clientShareable":false,"followUp":true,"title":"T","kind":"list","guidance":""}],"length":"detailed","personTerm":"serviceUser"})"));
  ASSERT_TRUE(fresh) << fresh.error();
  // The id was sent as null and the expected revision was not sent at all, and both read as
  // absent.
  EXPECT_FALSE(fresh->id);
  EXPECT_FALSE(fresh->expected_revision);
  EXPECT_EQ(fresh->person_term, PersonTerm::ServiceUser);
  // The person term is missing here, and there is no default for it.
  EXPECT_FALSE(SaveNoteFormatInput::from_json(nlohmann::json::parse(R"({"name":"N","sections":[],"length":"brief"})")));
  EXPECT_TRUE(DeleteNoteFormatInput::from_json(nlohmann::json::parse(R"({"id":"x","expectedRevision":2})")));
  // Deleting needs the expected revision, unlike saving, where it may be left out.
  EXPECT_FALSE(DeleteNoteFormatInput::from_json(nlohmann::json::parse(R"({"id":"x"})")));
}

}  // namespace
}  // namespace talvorin::domain::notes
