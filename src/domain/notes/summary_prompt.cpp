#include "domain/notes/summary_prompt.hpp"

#include "core/base/try.hpp"
#include "domain/notes/output_schema.hpp"
#include "domain/notes/prompt_texts.hpp"
#include "domain/notes/recap.hpp"
#include "domain/unicode_text.hpp"
#include "protocol/summary_instruction.hpp"

namespace talvorin::domain::notes::summary {

using notes::NoteFormat;

namespace {

constexpr std::string_view kTooLong = "This session is too long to draft on this computer.";

Status too_long() { return std::unexpected(WorkspaceError::validation(std::string(kTooLong))); }

std::string_view target_words(notes::NoteLength length) {
  switch (length) {
    case notes::NoteLength::Brief:
      return "150";
    case notes::NoteLength::Standard:
      return "300";
    case notes::NoteLength::Detailed:
      return "550";
  }
  return "300";
}

std::string_view person_word(notes::PersonTerm term) {
  switch (term) {
    case notes::PersonTerm::Client:
      return "client";
    case notes::PersonTerm::Patient:
      return "patient";
    case notes::PersonTerm::ServiceUser:
      return "service user";
  }
  return "client";
}

// Byte length of the leading White_Space characters.
std::size_t leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!domain::is_white_space(domain::decode_at(text, next))) break;
    i = next;
  }
  return i;
}

bool looks_like_label(std::string_view rest) {
  if (rest.empty() || (rest[0] != 'L' && rest[0] != 'R')) return false;
  std::size_t i = 1;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == 1) return false;
  if (i == rest.size()) return true;
  const char next = rest[i];
  if (next == ':' || next == '-' || next == '.') return true;
  std::size_t at = i;
  return domain::is_white_space(domain::decode_at(rest, at));
}

std::string role_letter(const session::SessionRecord& session, std::string_view speaker, std::string_view selected) {
  if (speaker == selected) return "C";
  if (session.self_speaker_id && *session.self_speaker_id == speaker) return "T";
  for (const auto& s : session.speakers) {
    if (s.id == speaker && s.role == session::SpeakerRole::Therapist) return "T";
  }
  for (std::size_t i = 0; i < session.speakers.size(); ++i) {
    if (session.speakers[i].id == speaker) return "S" + std::to_string(i + 1);
  }
  return "S" + std::to_string(session.speakers.size() + 1);
}

void trim_trailing_space(std::string& text) {
  // White space at the end: drop whole characters while the last one is White_Space.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    if (!domain::is_white_space(domain::decode_at(text, at))) break;
    text.resize(start);
  }
}

}  // namespace

void write_prompt_text(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const char32_t c = domain::decode_at(text, i);
    switch (c) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'<':
        out += "\\u003c";
        break;
      case U'>':
        out += "\\u003e";
        break;
      case 0x85:
        out += "\\u0085";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        out.append(text.substr(begin, i - begin));
    }
  }
}

void write_row_text(std::string& out, std::string_view text) {
  const std::size_t lead = leading_space(text);
  if (looks_like_label(text.substr(lead))) {
    write_prompt_text(out, text.substr(0, lead));
    out.push_back('\\');
    write_prompt_text(out, text.substr(lead));
  } else {
    write_prompt_text(out, text);
  }
}

Result<std::string> prompt_header(const NoteFormat& format) {
  TRY_VOID(format.validate());
  return std::string(::talvorin::protocol::kDraftInstruction);
}

std::string format_section_checklist(const NoteFormat& format, std::size_t total_statements) {
  std::string out = "<output-format>\n";
  write_row_text(out, format.name);
  out += ": ~";
  out += target_words(format.length);
  out += " words; max " + std::to_string(total_statements) + " statements; person ";
  out += person_word(format.person_term);
  out += ".\n";
  for (const auto& section : format.sections) {
    out += "- \"" + section.key + "\" (";
    write_row_text(out, section.title);
    out += ", max " + std::to_string(generation::section_statement_cap(format, section)) + "): ";
    write_row_text(out, section.guidance);
    out.push_back('\n');
  }
  return out;
}

Result<std::string> build_prompt(const session::SessionRecord& session,
                                 const std::vector<session::TranscriptLineRecord>& lines,
                                 std::string_view selected_person, const NoteFormat& format) {
  TRY_VOID(format.validate());
  bool known = false;
  for (const auto& s : session.speakers) known = known || s.id == selected_person;
  if (!known) return std::unexpected(WorkspaceError::validation("Choose a speaker from this session."));
  const std::size_t total = generation::total_statements(format);
  std::string prompt(::talvorin::protocol::kTranscriptDraftPrefix);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    prompt += "L" + std::to_string(n + 1) + " ";
    write_prompt_text(prompt, role_letter(session, lines[n].speaker, selected_person));
    prompt += ": ";
    write_row_text(prompt, lines[n].text);
    prompt.push_back('\n');
    if (prompt.size() > kPromptByteLimit) return std::unexpected(too_long().error());
  }
  prompt.push_back('\n');
  prompt += format_section_checklist(format, total);
  prompt += kClosingInstructions;
  if (prompt.size() > kPromptByteLimit) return std::unexpected(too_long().error());
  trim_trailing_space(prompt);
  return prompt;
}

Result<std::string> build_recap_prompt(std::string_view recap_text, const NoteFormat& format) {
  const auto sentences = notes::split_recap(recap_text);
  if (!sentences) return std::unexpected(WorkspaceError::validation(std::string(notes::message(sentences.error()))));
  const std::size_t total = generation::total_statements(format);
  std::string prompt = TRY(prompt_header(format));
  prompt += kRecapSourceKey;
  for (const auto& sentence : *sentences) {
    prompt += "R" + std::to_string(sentence.index + 1) + ": ";
    write_row_text(prompt, sentence.text);
    prompt.push_back('\n');
  }
  prompt.push_back('\n');
  prompt += format_section_checklist(format, total);
  prompt += kClosingInstructions;
  trim_trailing_space(prompt);
  return prompt;
}

std::string with_optional_guidance(std::string_view prompt, std::string_view guidance) {
  if (guidance.empty()) return std::string(prompt);
  if (prompt.ends_with(kClosingInstructions)) {
    std::string out(prompt.substr(0, prompt.size() - kClosingInstructions.size()));
    out += guidance;
    out.push_back('\n');
    out += kClosingInstructions;
    return out;
  }
  return std::string(prompt) + std::string(guidance);
}

Status check_context_budget(std::size_t tokens) {
  if (tokens > kPromptTokenLimit) return too_long();
  return {};
}

}  // namespace talvorin::domain::notes::summary
