// The job table's records are the domain's; this adds the list's page form and the clock
// text the table stamps its changes with.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/speech/job_record.hpp"

namespace talvorin::workflow::jobs {

using domain::speech::JobKind;
using domain::speech::JobRecord;
using domain::speech::JobStatus;
using domain::speech::JobType;
using domain::speech::SummaryStage;
using domain::speech::TranscriptionStage;

nlohmann::ordered_json to_json(const JobRecord& record);
// The list as the page receives it, in the given order.
nlohmann::ordered_json to_json(const std::vector<JobRecord>& records);

// The current UTC time as RFC 3339 text with microseconds and the offset written +00:00.
std::string now_rfc3339();

}  // namespace talvorin::workflow::jobs
