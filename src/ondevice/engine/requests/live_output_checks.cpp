/*
 * Checks live words and speaker turns against the limits of a run, forwards accepted words and
 * settles the feed when the run ends. A word update passes every test before the published count
 * moves and the sink is called, so a rejected one changes neither. Words and turns are both put
 * into an ordinary transcription result, so one validator serves them.
 */
#include "ondevice/engine/requests/live_output_checks.hpp"

#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {
namespace {

using worker_codec::ProtocolError;

// Takes its lists by value: validate_live_turns passes a copy, and the caller keeps its turns for
// the completion.
worker_codec::TranscribeResult checked_shape(std::vector<worker_codec::WordTiming> words,
                                             std::vector<worker_codec::SpeakerTurn> turns,
                                             worker_codec::ComputeUnits units) {
  worker_codec::TranscribeResult result;
  result.words = std::move(words);
  result.speaker_turns = std::move(turns);
  result.compute_units = std::string(worker_codec::as_str(units));
  return result;
}

}  // namespace

RequestResult<void> publish_live_words(const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                       worker_codec::LiveWords words, std::uint64_t& published_confirmed,
                                       worker_codec::ComputeUnits compute_units, const LiveUpdateSink& sink,
                                       double origin) {
  // Refuses repeats and gaps alike: with 10 words published, an update must start at 10, not at 8
  // or 12.
  if (words.confirmed_offset != published_confirmed) {
    return std::unexpected(ProtocolError::fixed("confirmed live prefix was revised"));
  }
  std::uint64_t confirmed_count = 0;
  // The overflow test comes first, since a wrapped sum could look small. The subtraction cannot go
  // below zero, because a count above the limit has already ended the condition. With 499,990
  // confirmed words, 10 volatile ones fit and 11 do not.
  if (__builtin_add_overflow(words.confirmed_offset, static_cast<std::uint64_t>(words.confirmed.size()),
                             &confirmed_count) ||
      confirmed_count > kMaxLiveWords || words.volatile_words.size() > kMaxLiveWords - confirmed_count) {
    return std::unexpected(ProtocolError::fixed("live transcript is too large"));
  }
  for (const auto* list : {&words.confirmed, &words.volatile_words}) {
    for (const worker_codec::WordTiming& word : *list) {
      if (!word.vocabulary) continue;
      TRY_VOID(vocabulary.validate_replacement(*word.vocabulary));
    }
  }
  // A copy, because the sink needs the two lists whole and separate afterwards.
  std::vector<worker_codec::WordTiming> all;
  all.reserve(words.confirmed.size() + words.volatile_words.size());
  all.insert(all.end(), words.confirmed.begin(), words.confirmed.end());
  all.insert(all.end(), words.volatile_words.begin(), words.volatile_words.end());
  TRY_VOID(worker_codec::validate(checked_shape(std::move(all), {}, compute_units), kLiveTimelineSeconds));
  // Only confirmed words move the count; volatile ones may return changed. With 10 published and 3
  // newly confirmed, the next offset must be 13.
  published_confirmed = confirmed_count;
  if (sink) sink(LiveUpdate{std::move(words.confirmed), std::move(words.volatile_words), origin});
  return {};
}

worker_codec::ProtocolResult<void> validate_live_turns(bool diarization_complete,
                                                       const std::vector<worker_codec::SpeakerTurn>& turns,
                                                       worker_codec::ComputeUnits compute_units) {
  // Turns are accepted only from a complete diarization; an incomplete one passes with an empty
  // list.
  if (turns.size() > kMaxLiveTurns || (!turns.empty() && !diarization_complete)) {
    return std::unexpected(ProtocolError::fixed("invalid live speaker result"));
  }
  return worker_codec::validate(checked_shape({}, turns, compute_units), kLiveTimelineSeconds);
}

void relay_live_update(LiveFeed& feed, const LiveUpdateSink& sink, LiveUpdate update) {
  // An update without words, such as the one that only announces the origin, must not fix the
  // first-word latency.
  if (!update.confirmed.empty() || !update.volatile_words.empty()) feed.note_words();
  if (sink) sink(std::move(update));
}

LiveRun::~LiveRun() {
  if (!feed_) return;
  // Abandoning comes before the counters are read, so the metrics describe the feed as it was
  // left.
  if (!worker_finished_) feed_->abandon();
  const LiveFeedCounters counters = feed_->counters();
  std::optional<double> latency_ms;
  if (counters.first_word_latency) {
    const auto ns = counters.first_word_latency->count();
    // Whole seconds and the rest are converted apart: 1,250,000,000 ns gives 1 + 0.25 s, logged as
    // 1250 ms.
    const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    latency_ms = seconds * 1000.0;
  }
  // Without a receipt the field is logged as absent, which keeps it apart from a reported zero.
  const auto receipt = [&](auto field) -> std::optional<std::uint64_t> {
    if (!speaker_receipt_) return std::nullopt;
    return static_cast<std::uint64_t>((*speaker_receipt_).*field);
  };
  using Coverage = worker_codec::LiveSpeakerCoverage;
  platform::log::info(
      "live completeWordCoverage={} dispatchedSamples={} droppedSpeakerChunks={} firstWordLatencyMs={} "
      "firstWordReceived={} matcherReceivedSamples={} maximumBacklogSamples={} receivedSamples={} "
      "retainedSamples={} speakerReceiptReceived={} workerFinished={} workerReceivedSamples={}",
      feed_->has_complete_word_coverage(), counters.dispatched_samples, receipt(&Coverage::dropped_chunks), latency_ms,
      counters.first_word_latency.has_value(), receipt(&Coverage::matcher_received_samples),
      counters.maximum_backlog_samples, counters.received_samples, counters.retained_samples,
      speaker_receipt_.has_value(), worker_finished_, receipt(&Coverage::received_samples));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
