#include "domain/notes/note_format.hpp"

#include <array>
#include <utility>

#include "core/base/try.hpp"
#include "domain/notes/json_text.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/single_line.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"
#include "domain/uuid.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::notes {

using domain::Decoded;
using domain::DecodeError;
using nlohmann::json;

namespace {

constexpr auto kSectionKinds =
    make_word_table<SectionKind>(std::pair{SectionKind::Prose, "prose"}, std::pair{SectionKind::List, "list"});
constexpr auto kLengths =
    make_word_table<NoteLength>(std::pair{NoteLength::Brief, "brief"}, std::pair{NoteLength::Standard, "standard"},
                                std::pair{NoteLength::Detailed, "detailed"});
constexpr auto kPersonTerms =
    make_word_table<PersonTerm>(std::pair{PersonTerm::Client, "client"}, std::pair{PersonTerm::Patient, "patient"},
                                std::pair{PersonTerm::ServiceUser, "serviceUser"});

constexpr std::string_view kSizeRefusal = "Name the format and add one to eight sections.";
constexpr std::string_view kSectionRefusal = "Check the section titles, keys and guidance limits.";
constexpr std::string_view kGuidanceRefusal = "Keep guidance within 300 characters and remove control characters.";
constexpr std::size_t kNameLimit = 80;
constexpr std::size_t kTitleLimit = 60;
constexpr std::size_t kGuidanceLimit = 300;
constexpr std::size_t kKeyLimit = 32;

struct BuiltinSection {
  std::string_view key, title;
  SectionKind kind;
  std::string_view guidance;
};

struct BuiltinFormatDefinition {
  std::string_view id, name;
  std::vector<BuiltinSection> sections;
  std::string_view homework_key;
};

const std::array<BuiltinFormatDefinition, 5>& builtin_table() {
  using enum SectionKind;
  static const std::array<BuiltinFormatDefinition, 5> table{{
      {"summary",
       "Talvorin summary",
       {{"overview", "Overview", Prose, "Briefly describe the conversation and its therapeutic focus."},
        {"keyThemes", "Key themes", List, "Concise themes supported by the conversation."},
        {"clinicalObservations", "Clinical observations", Prose,
         "Spoken therapist observations and stated scores/measures."},
        {"currentStatus", "Current status", Prose,
         "The person's reported current wellbeing, functioning, sleep, energy, and symptoms."},
        {"discussionPoints", "Discussion points", List,
         "Exploratory suggestions or options discussed, separate from an agreed treatment plan."},
        {"betweenSessions", "Between sessions", Prose, "Agreed work, homework, follow-up and next review timing."}},
       "betweenSessions"},
      {"soap",
       "SOAP",
       {{"subjective", "Subjective", Prose,
         "Reported concerns, onset/duration, changes, triggers/context, sleep/energy/appetite/motivation, "
         "thoughts/beliefs, emotions, behaviours/coping, relationships/support and goals."},
        {"objective", "Objective", Prose,
         "Spoken therapist observations, stated scores/measures, therapist-named attendance/engagement."},
        {"assessment", "Assessment", Prose,
         "Spoken formulation linking triggers, thoughts, feelings, bodily sensations and maintenance patterns; "
         "progress and risk as discussed. Attribute self-report to the client."},
        {"plan", "Plan", Prose,
         "Agreed actions, homework, safety/support contacts, referrals and next appointment timing."}},
       "plan"},
      {"dap",
       "DAP",
       {{"data", "Data", Prose,
         "Reported experiences, symptoms, triggers, and explicitly stated observations or measures from the "
         "session."},
        {"assessment", "Assessment", Prose,
         "Spoken formulation linking experiences and maintenance patterns; progress and safety as discussed. "
         "Attribute self-report to the client."},
        {"plan", "Plan", Prose, "Agreed interventions, follow-up, between-session work and next appointment timing."}},
       "plan"},
      {"birp",
       "BIRP",
       {{"behaviour", "Behaviour", Prose,
         "Presenting concern, reported behaviour, symptoms, and observations explicitly stated aloud."},
        {"intervention", "Intervention", Prose,
         "Therapeutic interventions, techniques, and strategies the conversation actually describes."},
        {"response", "Response", Prose, "The person's stated response."},
        {"plan", "Plan", Prose, "Agreed interventions, follow-up, between-session work and next appointment timing."}},
       "plan"},
      {"girp",
       "GIRP",
       {{"goals", "Goals", Prose, "Goals discussed or reviewed; preserve whether proposed, agreed or completed."},
        {"intervention", "Intervention", Prose,
         "Therapeutic interventions and strategies the conversation actually describes."},
        {"response", "Response", Prose, "The person's stated response."},
        {"plan", "Plan", Prose, "Agreed interventions, follow-up, between-session work and next appointment timing."}},
       "plan"},
  }};
  return table;
}

NoteFormat make_builtin(const BuiltinFormatDefinition& row) {
  NoteFormat format{std::string(row.id), std::string(row.name), {}, NoteLength::Standard, PersonTerm::Client, 0};
  for (const BuiltinSection& s : row.sections) {
    const bool homework = s.key == row.homework_key;
    format.sections.push_back(
        {homework, homework, std::string(s.key), std::string(s.title), s.kind, std::string(s.guidance)});
  }
  return format;
}

std::optional<std::string_view> homework_key(std::string_view id) {
  for (const auto& row : builtin_table()) {
    if (row.id == id) return row.homework_key;
  }
  return std::nullopt;
}

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyLimit || key == "evidence" || key == "kind") return false;
  for (char c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

template <class E, std::size_t N>
Decoded<E> read_word(const WordTable<E, N>& table, const json& value) {
  const std::string word = TRY(domain::as_string(value));
  const auto found = table.find(word);
  if (!found) return std::unexpected(domain::unknown_variant(word));
  return *found;
}

Decoded<std::vector<SectionSpec>> read_sections(const json& value) {
  if (!value.is_array()) return std::unexpected(DecodeError("invalid type: `sections` must be an array"));
  std::vector<SectionSpec> sections;
  for (const json& item : value) sections.push_back(TRY(section_from_json(item)));
  return sections;
}

}  // namespace

std::string_view as_str(SectionKind value) { return kSectionKinds.word(value); }
std::string_view as_str(NoteLength value) { return kLengths.word(value); }
std::string_view as_str(PersonTerm value) { return kPersonTerms.word(value); }
Decoded<SectionKind> section_kind_from_json(const json& value) { return read_word(kSectionKinds, value); }
Decoded<NoteLength> note_length_from_json(const json& value) { return read_word(kLengths, value); }
Decoded<PersonTerm> person_term_from_json(const json& value) { return read_word(kPersonTerms, value); }

std::vector<NoteFormat> builtin_formats() {
  std::vector<NoteFormat> formats;
  for (const auto& row : builtin_table()) formats.push_back(make_builtin(row));
  return formats;
}

std::optional<NoteFormat> builtin_format(std::string_view id) {
  for (const auto& row : builtin_table()) {
    if (row.id == id) return make_builtin(row);
  }
  return std::nullopt;
}

bool is_builtin_id(std::string_view id) { return homework_key(id).has_value(); }

Status validate_format_id(std::string_view id) {
  if (id == kNotesFormatId || is_builtin_id(id) || Uuid::parse(id)) return {};
  return std::unexpected(WorkspaceError::validation("Choose an existing note format."));
}

bool valid_guidance(std::string_view text) {
  if (domain::char_count(text) > kGuidanceLimit) return false;
  bool ok = true;
  domain::for_each_code_point(text, [&](char32_t c) {
    if (domain::is_control(c) && c != U'\t' && c != U'\n') ok = false;
  });
  return ok;
}

Status NoteFormat::validate() const {
  TRY_VOID(validate_format_id(id));
  const std::string clean_name = TRY(clean_single_line(name, kNameLimit, "Format name"));
  if (clean_name.empty() || sections.empty() || sections.size() > kMaxSections) {
    return std::unexpected(WorkspaceError::validation(std::string(kSizeRefusal)));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec& section = sections[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || sections[j].key == section.key;
    if (!valid_key(section.key) || repeated) {
      return std::unexpected(WorkspaceError::validation(std::string(kSectionRefusal)));
    }
    const std::string title = TRY(clean_single_line(section.title, kTitleLimit, "Section title"));
    if (title.empty() || !valid_guidance(section.guidance)) {
      return std::unexpected(WorkspaceError::validation(std::string(kSectionRefusal)));
    }
  }
  return {};
}

std::vector<const SectionSpec*> NoteFormat::homework_sections() const {
  std::vector<const SectionSpec*> out;
  const auto key = homework_key(id);
  for (const SectionSpec& section : sections) {
    if (key) {
      if (section.key == *key) out.push_back(&section);
    } else {
      const std::string title = domain::to_lower(domain::trim(section.title));
      if (title == "between sessions" || title == "homework") out.push_back(&section);
    }
  }
  return out;
}

const SectionSpec* NoteFormat::section(std::string_view key) const {
  for (const SectionSpec& s : sections) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

nlohmann::ordered_json to_json(const SectionSpec& section) {
  nlohmann::ordered_json out;
  out["clientShareable"] = section.client_shareable;
  out["followUp"] = section.follow_up;
  out["key"] = section.key;
  out["title"] = section.title;
  out["kind"] = as_str(section.kind);
  out["guidance"] = section.guidance;
  return out;
}

nlohmann::ordered_json to_json(const NoteFormat& format) {
  nlohmann::ordered_json out;
  out["id"] = format.id;
  out["name"] = format.name;
  out["sections"] = nlohmann::ordered_json::array();
  for (const SectionSpec& section : format.sections) out["sections"].push_back(to_json(section));
  out["length"] = as_str(format.length);
  out["personTerm"] = as_str(format.person_term);
  out["revision"] = format.revision;
  return out;
}

std::string to_json_text(const NoteFormat& format) {
  std::string out = R"({"id":)";
  notes::write_string(out, format.id);
  out += R"(,"name":)";
  notes::write_string(out, format.name);
  out += R"(,"sections":[)";
  for (std::size_t i = 0; i < format.sections.size(); ++i) {
    const SectionSpec& s = format.sections[i];
    if (i > 0) out.push_back(',');
    out += s.client_shareable ? R"({"clientShareable":true)" : R"({"clientShareable":false)";
    out += s.follow_up ? R"(,"followUp":true,"key":)" : R"(,"followUp":false,"key":)";
    notes::write_string(out, s.key);
    out += R"(,"title":)";
    notes::write_string(out, s.title);
    out += R"(,"kind":)";
    notes::write_string(out, as_str(s.kind));
    out += R"(,"guidance":)";
    notes::write_string(out, s.guidance);
    out.push_back('}');
  }
  out += R"(],"length":)";
  notes::write_string(out, as_str(format.length));
  out += R"(,"personTerm":)";
  notes::write_string(out, as_str(format.person_term));
  out += R"(,"revision":)";
  notes::write_integer(out, format.revision);
  out.push_back('}');
  return out;
}

Decoded<SectionSpec> section_from_json(const json& value) {
  const auto r = TRY(domain::FieldReader::open(
      value, {{"clientShareable"}, {"followUp"}, {"key"}, {"title"}, {"kind"}, {"guidance"}}));
  return SectionSpec{TRY(r.boolean("clientShareable")),
                     TRY(r.boolean("followUp")),
                     TRY(r.string("key")),
                     TRY(r.string("title")),
                     TRY(section_kind_from_json(*TRY(r.required("kind")))),
                     TRY(r.string("guidance"))};
}

Decoded<NoteFormat> format_from_json(const json& value) {
  const auto r =
      TRY(domain::FieldReader::open(value, {{"id"}, {"name"}, {"sections"}, {"length"}, {"personTerm"}, {"revision"}}));
  return NoteFormat{TRY(r.string("id")),
                    TRY(r.string("name")),
                    TRY(read_sections(*TRY(r.required("sections")))),
                    TRY(note_length_from_json(*TRY(r.required("length")))),
                    TRY(person_term_from_json(*TRY(r.required("personTerm")))),
                    TRY(r.int64("revision"))};
}

Decoded<NoteFormat> format_from_text(std::string_view text) {
  const json value = TRY(domain::parse_text(text));
  return format_from_json(value);
}

nlohmann::ordered_json NoteDefaults::to_json() const {
  nlohmann::ordered_json out;
  out["formatId"] = format_id;
  return out;
}

Decoded<NoteDefaults> NoteDefaults::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"formatId"}}));
  return NoteDefaults{TRY(reader.string("formatId"))};
}

Decoded<NoteSectionInput> NoteSectionInput::from_json(const json& value) {
  const auto r =
      TRY(domain::FieldReader::open(value, {{"clientShareable"}, {"followUp"}, {"title"}, {"kind"}, {"guidance"}}));
  return NoteSectionInput{TRY(r.boolean("clientShareable")), TRY(r.boolean("followUp")), TRY(r.string("title")),
                          TRY(section_kind_from_json(*TRY(r.required("kind")))), TRY(r.string("guidance"))};
}

Decoded<SaveNoteFormatInput> SaveNoteFormatInput::from_json(const json& value) {
  const auto r = TRY(domain::FieldReader::open(
      value, {{"id", true}, {"name"}, {"sections"}, {"length"}, {"personTerm"}, {"expectedRevision", true}}));
  SaveNoteFormatInput input;
  input.id = TRY(r.optional_string("id"));
  input.name = TRY(r.string("name"));
  const json* sections = TRY(r.required("sections"));
  if (!sections->is_array()) return std::unexpected(DecodeError("invalid type: `sections` must be an array"));
  for (const json& item : *sections) input.sections.push_back(TRY(NoteSectionInput::from_json(item)));
  input.length = TRY(note_length_from_json(*TRY(r.required("length"))));
  input.person_term = TRY(person_term_from_json(*TRY(r.required("personTerm"))));
  if (const json* revision = r.find("expectedRevision")) input.expected_revision = TRY(domain::as_int64(*revision));
  return input;
}

Result<NoteFormat> SaveNoteFormatInput::definition(std::string format_id, std::int64_t revision) const {
  for (const NoteSectionInput& section : sections) {
    if (!valid_guidance(section.guidance)) {
      return std::unexpected(WorkspaceError::validation(std::string(kGuidanceRefusal)));
    }
  }
  NoteFormat format{
      std::move(format_id), TRY(clean_single_line(name, kNameLimit, "Format name")), {}, length, person_term, revision};
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const NoteSectionInput& in = sections[i];
    format.sections.push_back({in.client_shareable, in.follow_up, "s" + std::to_string(i + 1),
                               TRY(clean_single_line(in.title, kTitleLimit, "Section title")), in.kind,
                               std::string(domain::trim(in.guidance))});
  }
  TRY_VOID(format.validate());
  return format;
}

Decoded<DeleteNoteFormatInput> DeleteNoteFormatInput::from_json(const json& value) {
  const auto r = TRY(domain::FieldReader::open(value, {{"id"}, {"expectedRevision"}}));
  return DeleteNoteFormatInput{TRY(r.string("id")), TRY(r.int64("expectedRevision"))};
}

}  // namespace talvorin::domain::notes
