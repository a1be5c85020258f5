/*
 * Turns the two tag lists into JSON, either as streamed text or as a tree, with the same keys in
 * both.
 */
#include "domain/assistant/source_permissions.hpp"

#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

void write_json(JsonWriter& out, const AssistantSourcePermissions& permissions) {
  out.begin_object();
  out.key("quoteIds");
  write_strings(out, permissions.quote_ids);
  out.key("proseIds");
  write_strings(out, permissions.prose_ids);
  out.end_object();
}

std::string to_json(const AssistantSourcePermissions& permissions) {
  return write_text([&](JsonWriter& out) { write_json(out, permissions); });
}

// The ordered type keeps quoteIds first as write_json does; plain nlohmann::json would sort
// proseIds ahead of it.
nlohmann::ordered_json to_tree(const AssistantSourcePermissions& permissions) {
  return nlohmann::ordered_json{{"quoteIds", permissions.quote_ids}, {"proseIds", permissions.prose_ids}};
}

}  // namespace talvorin::domain::assistant
