#include "domain/notes/learning/recurring.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace talvorin::domain::notes::learning {

namespace {

constexpr std::size_t kWeighedVisits = 5;
constexpr std::size_t kAgreeingVisits = 3;
constexpr std::size_t kDistinctClients = 2;

}  // namespace

RecurringRule recurring_rule(LearningTrait trait, const std::vector<ComparableVisit>& visits) {
  std::vector<const ComparableVisit*> kept;
  for (const ComparableVisit& visit : visits) {
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const ComparableVisit* k) { return k->session_id == visit.session_id; });
    if (same == kept.end()) {
      kept.push_back(&visit);
    } else if (visit.version > (*same)->version) {
      *same = &visit;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ComparableVisit* a, const ComparableVisit* b) {
    return std::tie(a->session_date, a->finalised_at, a->session_id) >
           std::tie(b->session_date, b->finalised_at, b->session_id);
  });
  if (kept.size() > kWeighedVisits) kept.resize(kWeighedVisits);
  RecurringRule result;
  std::set<std::string> clients;
  for (const ComparableVisit* visit : kept) {
    if (!visit->rule) continue;
    if (trait_of(*visit->rule) != trait || (result.rule && *result.rule != *visit->rule)) {
      return {result.count, std::nullopt};
    }
    ++result.count;
    result.rule = visit->rule;
    clients.insert(visit->client_id);
  }
  if (result.count < kAgreeingVisits || clients.size() < kDistinctClients) result.rule.reset();
  return result;
}

}  // namespace talvorin::domain::notes::learning
