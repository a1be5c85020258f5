// The page's inputs of a record search: the search itself and the request a refinement or a
// currency check names. Values with strict readers (exact keys).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::search {

struct SearchInput {
  std::string query;
  std::string request_id;
  std::vector<std::string> ignored_filters;
  static Result<SearchInput> from_json(const nlohmann::json& value);
};

struct SearchRerankInput {
  std::string request_id;
  static Result<SearchRerankInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::search
