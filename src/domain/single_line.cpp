/*
 * Trims a text field and checks its length and characters, returning an owned copy or a validation
 * error that starts with the field's label.
 */
#include "domain/single_line.hpp"

#include "domain/unicode_text.hpp"

namespace talvorin::domain {

Result<std::string> clean_single_line(std::string_view text, std::size_t max_chars, std::string_view label) {
  // Trimming first means outer spaces neither count towards the limit nor fail the control check.
  const std::string_view trimmed = domain::trim(text);
  if (domain::char_count(trimmed) > max_chars) {
    return std::unexpected(WorkspaceError::validation(std::string(label) + " must be " + std::to_string(max_chars) +
                                                      " characters or fewer."));
  }
  if (domain::has_control(trimmed)) {
    return std::unexpected(WorkspaceError::validation(std::string(label) + " cannot contain control characters."));
  }
  return std::string(trimmed);
}

}  // namespace talvorin::domain
