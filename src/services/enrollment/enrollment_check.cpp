/*
 * Turns three recorded passages into the samples of a voice profile. process() sends each passage
 * through the engine by itself and has analyse() measure it and choose a span; the spans then go
 * to the engine together, and their vectors are judged along with the measurements. Both kinds of
 * engine work pass through on_engine(), which hands back nothing when it was preempted, so
 * process() loops until it has a result, an error or a cancellation. A refusal by the voice rules
 * carries its own message, while unusable engine results give a general one.
 */
#include "services/enrollment/enrollment_check.hpp"

#include "core/base/try.hpp"
#include "ondevice/engine/requests/enrollment_diarizer.hpp"
#include "ondevice/engine/requests/voice_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::enrollment {
namespace {

constexpr ondevice::engine::Priority kVoiceEnrollmentClass = 2;

WorkspaceError not_checked() {
  return WorkspaceError::internal("Your voice could not be checked. Read the passages again.");
}
WorkspaceError refused(dv::EnrollmentFailure failure) {
  return WorkspaceError::validation(std::string(dv::message(failure)));
}

// Runs `request(sidecar, token)` under a voice-enrollment lease; none when the engine was
// taken by more urgent work, so that the caller asks again.
template <class Request>
auto on_engine(ondevice::engine::ModelCoordinator& models, std::stop_token cancel, const Progress& progress,
               CheckingStage admitted, Request request)
    -> Result<std::optional<
        typename std::invoke_result_t<Request&, ondevice::engine::SidecarClient&, std::stop_token>::value_type>> {
  using T = typename std::invoke_result_t<Request&, ondevice::engine::SidecarClient&, std::stop_token>::value_type;
  const ondevice::engine::EngineWork work{std::nullopt, ondevice::engine::EngineClock::now(), kVoiceEnrollmentClass,
                                          ondevice::engine::EngineWorkKind::VoiceEnrollment};
  auto lease = TRY(models.acquire_work(work, cancel, [&](std::size_t) { progress({CheckingStage::Kind::Queued}); }));
  progress(admitted);
  // One source stops the request for both reasons, cancelling and preemption; which of them it was
  // is sorted out afterwards.
  std::stop_source stop;
  struct Stop {
    std::stop_source* target;
    void operator()() noexcept { target->request_stop(); }
  };
  // The callbacks live only as long as the request. Their destructors wait for a callback running
  // on another thread, so neither can still be using stop once this block ends, and the lease can
  // be released.
  auto outcome = [&] {
    std::stop_callback<Stop> on_cancel(cancel, Stop{&stop});
    std::stop_callback<Stop> on_preempt(lease.token(), Stop{&stop});
    return request(models.sidecar(), stop.get_token());
  }();
  const bool preempted = lease.is_preempted();
  lease.release();
  // The order matters: a stopped request may report an error of its own, so cancellation and
  // preemption are tested before outcome is read. A result that came in despite preemption is
  // dropped and the work is done again.
  if (cancel.stop_requested()) return std::unexpected(checking_cancelled());
  if (preempted) return std::optional<T>{};
  if (!outcome) return std::unexpected(outcome.error());
  return std::optional<T>(std::move(*outcome));
}

struct Analysed {
  dv::EnrollmentMeasurements measurements;
  dv::VoiceSpan span;
  dv::SampleQuality quality;
};

// Measures the whole passage, checks it against the policy, then picks the span and measures that.
// A refusal by these rules reaches the user in its own words; only a failed measurement of the
// span gives the general error.
Result<Analysed> analyse(const std::vector<float>& samples, const std::vector<dv::VoiceActivity>& turns,
                         std::string_view fingerprint, const dv::EnrollmentPolicy& policy) {
  auto measured = dv::measure_enrollment(samples, turns);
  if (!measured) return std::unexpected(refused(measured.error()));
  if (auto passage = dv::check_passage(fingerprint, *measured, policy); !passage) {
    return std::unexpected(refused(passage.error()));
  }
  auto span = dv::select_enrollment_span(turns, samples.size());
  if (!span) return std::unexpected(refused(span.error()));
  // A view into samples, not a copy, so samples must outlive it. Start and end count samples of
  // the whole passage: 16,000 and 48,000 give a window of 32,000.
  const std::span<const float> window(samples.data() + span->start, span->length());
  auto quality = dv::measure_window(window, turns, span->start, span->end);
  if (!quality) return std::unexpected(not_checked());
  return Analysed{*measured, *span, *quality};
}

}  // namespace

WorkspaceError checking_cancelled() { return WorkspaceError::cancelled("Voice checking cancelled."); }

Result<std::vector<dv::ProfileSample>> NativeEnrollmentProcessor::process(const Passages& passages,
                                                                          std::stop_token cancel,
                                                                          const Progress& progress) {
  const auto paths = ondevice::models::model_paths(models_->state().models_folder());
  std::vector<Analysed> analysed;
  for (std::size_t i = 0; i < dv::kPassages; ++i) {
    std::optional<ondevice::engine::EnrollmentTimeline> timeline;
    // Empty means the engine was taken away, so this passage is sent again from the start;
    // passages already analysed are kept.
    while (!timeline) {
      if (cancel.stop_requested()) return std::unexpected(checking_cancelled());
      timeline =
          TRY(on_engine(*models_, cancel, progress, {CheckingStage::Kind::Passage, i},
                        [&](ondevice::engine::SidecarClient& sidecar, std::stop_token stop) {
                          return ondevice::engine::diarize_enrollment(sidecar, paths, passages[i].values(), stop);
                        }));
    }
    std::vector<dv::VoiceActivity> turns;
    for (const auto& t : timeline->turns) turns.push_back({t.channel, t.first_sample, t.end_sample});
    // Runs after on_engine() has released the lease, so other work can use the engine meanwhile.
    // The first passage refused ends the check.
    analysed.push_back(TRY(analyse(passages[i].values(), turns, fingerprint_, policy_)));
  }
  std::vector<std::vector<float>> spans;
  // Declared after spans and so destroyed before it: the cut copies are wiped on each return
  // below.
  struct WipeSpans {
    std::vector<std::vector<float>>& spans;
    ~WipeSpans() {
      for (auto& span : spans) dv::wipe(span);
    }
  } wipe{spans};
  for (std::size_t i = 0; i < dv::kPassages; ++i) {
    const auto& values = passages[i].values();
    spans.emplace_back(values.begin() + analysed[i].span.start, values.begin() + analysed[i].span.end);
  }
  const auto voice = ondevice::models::voice_paths(models_->state().models_folder());
  std::optional<ondevice::engine::VoiceOutput> embedded;
  while (!embedded) {
    if (cancel.stop_requested()) return std::unexpected(checking_cancelled());
    embedded = TRY(on_engine(*models_, cancel, progress, {CheckingStage::Kind::Comparing},
                             [&](ondevice::engine::SidecarClient& sidecar, std::stop_token stop) {
                               return ondevice::engine::embed_voice(sidecar, spans, voice, stop);
                             }));
  }
  if (cancel.stop_requested()) return std::unexpected(checking_cancelled());
  // The vectors are used by index below, so a batch of the wrong size is refused first.
  if (embedded->vectors.size() != dv::kPassages) return std::unexpected(not_checked());
  auto vectors = dv::checked_embedding_batch(fingerprint_, embedded->model_fingerprint, dv::kPassages,
                                             std::move(embedded->vectors));
  if (!vectors) return std::unexpected(not_checked());
  std::array<dv::EnrollmentEvidence, dv::kPassages> evidence{
      dv::EnrollmentEvidence{(*vectors)[0], analysed[0].measurements},
      dv::EnrollmentEvidence{(*vectors)[1], analysed[1].measurements},
      dv::EnrollmentEvidence{(*vectors)[2], analysed[2].measurements}};
  if (auto assessed = dv::assess_enrollment(fingerprint_, evidence, policy_); !assessed) {
    return std::unexpected(refused(assessed.error()));
  }
  std::vector<dv::ProfileSample> samples;
  // Passage three has served as evidence in the assessment but gives no sample. Each sample keeps
  // its passage number and the bounds of its span.
  for (std::uint8_t clip = 0; clip < 2; ++clip) {
    samples.push_back(dv::ProfileSample{domain::Uuid::parse(vault::random_uuid_v4()).value(), (*vectors)[clip],
                                        dv::EnrollmentOrigin{clip}, analysed[clip].span.start, analysed[clip].span.end,
                                        analysed[clip].quality});
  }
  return samples;
}

Status UncalibratedEnrollmentProcessor::require_available() {
  return std::unexpected(
      WorkspaceError::model_unavailable(std::string(dv::message(dv::VoiceError::CalibrationRequired))));
}

// Gives the same error as require_available(), so a caller that skipped that test still gets no
// samples.
Result<std::vector<dv::ProfileSample>> UncalibratedEnrollmentProcessor::process(const Passages&, std::stop_token,
                                                                                const Progress&) {
  return std::unexpected(
      WorkspaceError::model_unavailable(std::string(dv::message(dv::VoiceError::CalibrationRequired))));
}

}  // namespace talvorin::services::enrollment
