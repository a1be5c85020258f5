// Date expressions inside a typed search ("last 3 weeks", "in March", "since 5 June", "from
// 2024-01-10 to 2024-02-01"): recognised at the start of a list of lower-case words and turned
// into a range of calendar dates with an inclusive start and an exclusive end. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/knowledge/knowledge_records.hpp"

namespace talvorin::domain::search {

using knowledge::Date;

// Date arithmetic left the representable calendar.
struct UnsupportedDate {};

struct DateRange {
  std::optional<Date> start;
  std::optional<Date> end;  // exclusive
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

struct FoundRange {
  DateRange range;
  std::size_t words = 0;
};

using DateResult = std::expected<std::optional<FoundRange>, UnsupportedDate>;

std::optional<int> parse_year(std::string_view word);
std::optional<unsigned> month_number(std::string_view word);
std::optional<unsigned> parse_day(std::string_view word);

DateResult range_at(std::span<const std::string> words, Date today);

}  // namespace talvorin::domain::search
