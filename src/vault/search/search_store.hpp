// Record search over the knowledge chunks: the typed query parsed against the workspace's
// active clients with its lexical (full-text) hits, and the full rows of given chunk ids that
// are still visible under a search scope. Synchronous; each call takes the vault's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/knowledge/knowledge_records.hpp"
#include "domain/search/search_query.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::search {

namespace dk = domain::knowledge;
namespace dsr = domain::search;

inline constexpr std::string_view kIncompatibleFilters = "Use compatible client and date filters for this search.";
inline constexpr std::string_view kSearchReadFailed =
    "Search couldn't read your records. Reopen the workspace and try again.";

struct ParsedSearch {
  dsr::SearchQuery query;
  dsr::SearchScope scope;
};

struct SearchSnapshot {
  dsr::SearchQuery query;
  dsr::SearchScope scope;
  std::vector<domain::Uuid> lexical_hits;
};

struct TranscriptPosition {
  std::optional<std::string> speaker_name;
  double start_seconds = 0;
};

// Names and titles are wiped on drop.
struct SearchCandidate {
  dk::KnowledgeChunk chunk;
  std::string client_name;
  std::string session_title;
  std::optional<TranscriptPosition> position;

  SearchCandidate() = default;
  SearchCandidate(SearchCandidate&&) noexcept = default;
  SearchCandidate& operator=(SearchCandidate&&) noexcept = default;
  SearchCandidate(const SearchCandidate&) = default;
  ~SearchCandidate();
};

// The ranked lexical hits for a free text under a filter (at most 100).
Result<std::vector<domain::Uuid>> lexical(Connection& connection, std::string_view free_text,
                                          const dk::KnowledgeFilter& filter, bool has_filters);

// The query parsed against the active clients, with the scope it sets.
Result<ParsedSearch> parse_search(Vault& vault, std::string_view query, dk::Date today,
                                  const dsr::SearchIgnoredFilters& ignored);
// The lexical hits of a parsed query under its scope; each call takes the connection once.
Result<std::vector<domain::Uuid>> search_lexical(Vault& vault, const ParsedSearch& parsed);
// Both of the above.
Result<SearchSnapshot> search_snapshot(Vault& vault, std::string_view query, dk::Date today,
                                       const dsr::SearchIgnoredFilters& ignored);
// The assistant's snapshot: the parse narrowed by the record tool's constraints, all of it read in
// one read transaction. Constraints the query's own client or date filters contradict are refused.
Result<SearchSnapshot> assistant_search_snapshot(Vault& vault, std::string_view query, dk::Date today,
                                                 const dsr::SearchConstraints& constraints,
                                                 const dsr::SearchIgnoredFilters& ignored);
// The candidates in the order of `ids`; ids without a visible row are skipped.
Result<std::vector<SearchCandidate>> search_candidates(Vault& vault, const std::vector<domain::Uuid>& ids,
                                                       const dsr::SearchScope& scope);

}  // namespace talvorin::vault::search
