// The source tags an answer may quote and those its prose may cite, as the answer checks work
// them out and as the page receives them; each list sorted, no repeats. Plain values; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_writer.hpp"

namespace talvorin::domain::assistant {

struct AssistantSourcePermissions {
  std::vector<std::string> quote_ids;
  std::vector<std::string> prose_ids;

  friend bool operator==(const AssistantSourcePermissions&, const AssistantSourcePermissions&) = default;
};

void write_json(JsonWriter& out, const AssistantSourcePermissions& permissions);
std::string to_json(const AssistantSourcePermissions& permissions);
nlohmann::ordered_json to_tree(const AssistantSourcePermissions& permissions);

}  // namespace talvorin::domain::assistant
