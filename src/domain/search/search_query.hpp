// The search query language: a typed sentence becomes the words still to match as text and
// the filters it named (dates, clients, whose words, which records, homework). Pure functions;
// client names are copies the caller owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/knowledge/knowledge_index.hpp"
#include "domain/search/search_dates.hpp"

namespace talvorin::domain::search {

using knowledge::KnowledgeKind;
using knowledge::KnowledgeSpeakerRole;
using knowledge::SearchSectionScope;

enum class SearchQueryError { TooLong, ControlCharacters, UnsupportedDate, InvalidFilters };
std::string_view message(SearchQueryError error);

enum class SearchSpeakerScope { Client, Therapist };
enum class SearchRecordKind { Notes, Transcripts };

struct Token {
  std::string text;  // lower case, with U+2019 as an apostrophe
  std::string raw;   // as typed
};

struct KnownSearchClient {
  Uuid id;
  std::string name;
  KnownSearchClient(Uuid id, std::string name) : id(id), name(std::move(name)) {}
  KnownSearchClient(KnownSearchClient&&) noexcept = default;
  KnownSearchClient& operator=(KnownSearchClient&&) noexcept = default;
  ~KnownSearchClient() { knowledge::wipe(name); }
};

struct SearchQuery {
  std::string free_text;
  std::optional<DateRange> date_range;
  std::vector<std::string> client_ids;
  std::optional<SearchSpeakerScope> speaker_scope;
  std::vector<SearchRecordKind> record_kinds;
  std::optional<SearchSectionScope> section_scope;
};
nlohmann::ordered_json to_json(const SearchQuery& query);

struct SearchIgnoredFilters {
  std::vector<SearchRecordKind> record_kinds;
  std::vector<Uuid> client_ids;
  bool date = false;
  bool speaker = false;
  bool section = false;

  static std::expected<SearchIgnoredFilters, SearchQueryError> parse(const std::vector<std::string>& entries);
};

struct SearchScope {
  std::vector<Uuid> client_ids;
  std::vector<KnowledgeKind> kinds;
  std::optional<Date> date_from;
  std::optional<Date> date_to;
  std::optional<SearchSectionScope> section_scope;
  std::optional<KnowledgeSpeakerRole> speaker_role;

  // Fails only on a client id that is not a UUID.
  static std::optional<SearchScope> from_parsed(const SearchQuery& query);
  knowledge::KnowledgeFilter filter() const;
};

struct SearchConstraints {
  std::optional<Date> date_from;
  std::optional<Date> date_to;
  std::optional<Uuid> client_id;
  // Narrows the query; false when the constraints conflict with it.
  bool apply(SearchQuery& query) const;
};

std::vector<Token> tokenize(std::string_view text);
bool speech_verb(std::string_view word);
bool query_function_word(std::string_view word);
std::optional<SearchSpeakerScope> scope_for_subject(const Token& token);

std::expected<SearchQuery, SearchQueryError> parse_search_query_with_ignored(
    std::string_view query, Date today, const std::vector<KnownSearchClient>& clients,
    const SearchIgnoredFilters& ignored);

// Unicode helpers shared with the text matching of search results.
bool is_alphanumeric(char32_t c);
std::string lower(std::string_view text);

}  // namespace talvorin::domain::search
