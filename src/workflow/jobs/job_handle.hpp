// JobHandle: how running work moves its job through stages, reports progress and finishes
// it. Cheap to copy; every copy refers to the same job under the same generation. An update
// through a stale handle (an older generation), for a job that is gone or in a status that
// forbids the change is refused with false and changes nothing; that is never an error.
// Any thread may call any operation (they take the job table lock briefly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "workflow/jobs/job_record.hpp"

namespace talvorin::workflow::jobs {

class JobManager;

class JobHandle {
 public:
  JobHandle(std::string id, std::shared_ptr<JobManager> manager, std::uint64_t generation);

  const std::string& id() const { return id_; }
  std::uint64_t generation() const { return generation_; }

  bool running(std::optional<std::string> stage, std::optional<std::uint8_t> progress,
               std::optional<std::string> detail);
  bool waiting(std::string text);
  // Waiting behind other on-device work at 1-based place `place`.
  bool queued_behind(std::size_t place, std::optional<nlohmann::ordered_json> blocker);
  bool transcribing_progress(TranscriptionStage stage, bool has_progress, std::uint8_t percent);
  bool summarizing(SummaryStage stage, std::optional<std::uint8_t> progress, std::optional<std::string> detail);
  bool audio_import_active();
  bool publish_result();
  bool complete(std::string detail);
  bool finish_with(JobStatus status, std::string detail, std::optional<std::string> error);
  // A copy of the record while this handle is current.
  std::optional<JobRecord> record_for_generation() const;

 private:
  std::string id_;
  std::shared_ptr<JobManager> manager_;
  std::uint64_t generation_;
};

}  // namespace talvorin::workflow::jobs
