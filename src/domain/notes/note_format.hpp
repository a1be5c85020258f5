// Note formats: which sections a note has, in which order, what each holds, the note's length
// and the word for the person in care. The five built-in formats are constants; custom formats
// (UUID ids) are kept by the notes store. "notes" is the reserved id of notes written without a
// format: a valid id that names no definition. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::notes {

inline constexpr std::string_view kNotesFormatId = "notes";
inline constexpr std::string_view kBuiltinFormatIds[] = {"summary", "soap", "dap", "birp", "girp"};
inline constexpr std::size_t kMaxSections = 8;

enum class SectionKind { Prose, List };
enum class NoteLength { Brief, Standard, Detailed };
enum class PersonTerm { Client, Patient, ServiceUser };

std::string_view as_str(SectionKind value);
std::string_view as_str(NoteLength value);
std::string_view as_str(PersonTerm value);
domain::Decoded<SectionKind> section_kind_from_json(const nlohmann::json& value);
domain::Decoded<NoteLength> note_length_from_json(const nlohmann::json& value);
domain::Decoded<PersonTerm> person_term_from_json(const nlohmann::json& value);

struct SectionSpec {
  bool client_shareable = false;
  bool follow_up = false;
  std::string key;
  std::string title;
  SectionKind kind = SectionKind::Prose;
  std::string guidance;

  friend bool operator==(const SectionSpec&, const SectionSpec&) = default;
};

struct NoteFormat {
  std::string id;
  std::string name;
  std::vector<SectionSpec> sections;
  NoteLength length = NoteLength::Standard;
  PersonTerm person_term = PersonTerm::Client;
  std::int64_t revision = 0;

  Status validate() const;
  // The sections that hold between-session tasks, in section order; possibly none.
  std::vector<const SectionSpec*> homework_sections() const;
  const SectionSpec* section(std::string_view key) const;

  friend bool operator==(const NoteFormat&, const NoteFormat&) = default;
};

std::vector<NoteFormat> builtin_formats();
// Exact, case-sensitive, untrimmed.
std::optional<NoteFormat> builtin_format(std::string_view id);
bool is_builtin_id(std::string_view id);

// "notes", a built-in id or any standard UUID text; not trimmed.
Status validate_format_id(std::string_view id);
// At most 300 characters; tab and line feed are the only control characters allowed.
bool valid_guidance(std::string_view text);

nlohmann::ordered_json to_json(const SectionSpec& section);
nlohmann::ordered_json to_json(const NoteFormat& format);
std::string to_json_text(const NoteFormat& format);
domain::Decoded<SectionSpec> section_from_json(const nlohmann::json& value);
domain::Decoded<NoteFormat> format_from_json(const nlohmann::json& value);
domain::Decoded<NoteFormat> format_from_text(std::string_view text);

struct NoteDefaults {
  std::string format_id;

  nlohmann::ordered_json to_json() const;
  // Any other key is refused.
  static domain::Decoded<NoteDefaults> from_json(const nlohmann::json& value);
  friend bool operator==(const NoteDefaults&, const NoteDefaults&) = default;
};

}  // namespace talvorin::domain::notes
