// Whether a clinician's recent finalised notes agree on a writing rule for one trait of one
// format section often enough, and across enough clients, to offer or keep it. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/notes/learning/learning_records.hpp"

namespace talvorin::domain::notes::learning {

struct ComparableVisit {
  std::string session_id;  // canonical UUID text, so text order is identifier order
  std::string client_id;
  std::uint32_t version = 0;
  std::chrono::year_month_day session_date;
  std::chrono::sys_time<std::chrono::milliseconds> finalised_at;
  std::optional<LearningRule> rule;
};

struct RecurringRule {
  std::size_t count = 0;
  std::optional<LearningRule> rule;
  friend bool operator==(const RecurringRule&, const RecurringRule&) = default;
};

// One visit per session (the highest version), the newest five by date, finalisation time and
// session id; the rule met when at least three agree across at least two clients before any
// visit disagrees.
RecurringRule recurring_rule(LearningTrait trait, const std::vector<ComparableVisit>& visits);

}  // namespace talvorin::domain::notes::learning
