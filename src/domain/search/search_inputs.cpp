/*
 * Reads the JSON inputs of a search into plain structs, refusing an object that holds a key
 * outside the reader's own list. The first failure ends a reader through TRY, so the caller gets a
 * complete value or an error.
 */
#include "domain/search/search_inputs.hpp"

#include "domain/json_fields.hpp"

namespace talvorin::domain::search {

Result<SearchInput> SearchInput::from_json(const nlohmann::json& value) {
  TRY_VOID(domain::require_object(value, {"query", "requestId", "ignoredFilters"}, domain::UnknownKeys::Refuse));
  SearchInput input;
  input.query = TRY(domain::required_string(value, "query"));
  input.request_id = TRY(domain::required_string(value, "requestId"));
  // With no such member the list stays empty. One element that is not a string fails the whole
  // read.
  if (const auto* filters = domain::member(value, "ignoredFilters")) {
    if (!filters->is_array()) return std::unexpected(domain::decode_error("ignoredFilters: expected an array"));
    for (const auto& f : *filters) {
      if (!f.is_string()) return std::unexpected(domain::decode_error("ignoredFilters: expected strings"));
      input.ignored_filters.push_back(f.get<std::string>());
    }
  }
  return input;
}

Result<SearchRerankInput> SearchRerankInput::from_json(const nlohmann::json& value) {
  TRY_VOID(domain::require_object(value, {"requestId"}, domain::UnknownKeys::Refuse));
  return SearchRerankInput{TRY(domain::required_string(value, "requestId"))};
}

}  // namespace talvorin::domain::search
