/*
 * Parses the trimmed text and prints the parsed UUID, so different spellings of one id compare
 * equal as strings afterwards.
 */
#include "domain/identifier.hpp"

#include "domain/unicode_text.hpp"
#include "domain/uuid.hpp"

namespace talvorin::domain {

Result<std::string> validate_uuid_id(std::string_view text, std::string_view label) {
  const auto parsed = Uuid::parse(domain::trim(text));
  if (!parsed) return std::unexpected(WorkspaceError::validation(std::string(label) + " is not a valid identifier."));
  return parsed->to_string();
}

}  // namespace talvorin::domain
