/*
 * Turns job records into JSON through each record's own to_json and writes the system clock as UTC
 * text.
 */
#include "workflow/jobs/job_record.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace talvorin::workflow::jobs {

nlohmann::ordered_json to_json(const JobRecord& record) { return record.to_json(); }

nlohmann::ordered_json to_json(const std::vector<JobRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

std::string now_rfc3339() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 1,700,000,000,250,000 microseconds leave
  // 250000, printed as .250000.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  // Zero padding fixes the width, so these texts sort in time order.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
  return text;
}

}  // namespace talvorin::workflow::jobs
