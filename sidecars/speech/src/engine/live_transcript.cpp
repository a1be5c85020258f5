/*
 * Recognises words on the caller's thread while a second thread analyses speakers from the same
 * samples. append decodes a chunk, offers its pieces to the queue and then runs recognition; the
 * task drains the queue into the diarizer. Once the queue refuses a piece, speaker analysis is
 * abandoned for the session and the words continue alone. The ending paths close the queue before
 * the thread is joined, so that the task is not left waiting for more audio.
 */
#include "engine/live_transcript.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "frames/reply_records.hpp"

namespace speech::engine {

LiveTranscript::LiveTranscript(std::shared_ptr<streaming::StreamingRecognizer> asr,
                               std::shared_ptr<SpeakerModelLoad> speakers, bool vocabulary_enabled)
    : words_(std::move(asr), vocabulary_enabled), speakers_(std::move(speakers)) {
  // On Linux a thread id passed to setpriority changes that thread alone, so recognition keeps its
  // priority. The result is ignored: if the call fails, the task runs at normal priority.
  task_ = std::jthread([this](std::stop_token stop) {
    // Speaker analysis yields to the words.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    match_ = match_speakers(stop);
  });
}

// The join is left to jthread's destructor. task_ is declared last and so destroyed first, while
// the queue and match_ still exist.
LiveTranscript::~LiveTranscript() {
  queue_.finish();
  task_.request_stop();
}

LiveTranscript::SpeakerMatch LiveTranscript::match_speakers(std::stop_token stop) {
  // Blocks until the model is loaded, the load fails or a stop is requested. On the last two the
  // queue is told that nobody will read it.
  auto loaded = speakers_->value(stop);
  if (!loaded || !*loaded || stop.stop_requested()) {
    queue_.stop_reading();
    return {};
  }
  const std::shared_ptr<DiarizerBox> box = **loaded;
  SpeakerMatch match;
  std::vector<recognition::SpeakerActivity> chunks;
  auto heard = [&](frames::Result<std::vector<recognition::SpeakerActivity>> results) {
    if (!results) return false;
    std::ranges::move(*results, std::back_inserter(chunks));
    return true;
  };
  auto speakers = box->stream();
  bool failed = false;
  while (auto chunk = queue_.take(stop)) {
    if (stop.stop_requested()) break;
    // Counted before processing, so a chunk whose analysis fails still counts as received.
    match.received_samples += static_cast<std::int64_t>(chunk->size());
    match.received_chunks += 1;
    speakers->append(*chunk);
    if (!heard(speakers->process(stop))) {
      failed = true;
      break;
    }
  }
  // finish comes last in the condition, so it runs only for a session that was neither stopped nor
  // empty. In the failure branch the diarizer is reset and the counts return without evidence.
  if (failed || stop.stop_requested() || match.received_chunks == 0 || !heard(speakers->finish(stop))) {
    speakers.reset();
    box->reset();
    queue_.stop_reading();
    return match;
  }
  speakers.reset();
  if (auto evidence = box->stream_evidence(chunks, match.received_samples)) match.evidence = std::move(*evidence);
  return match;
}

void LiveTranscript::give_up_speakers() {
  speakers_complete_ = false;
  queue_.finish();
  task_.request_stop();
}

// Without `wait` the task is asked to stop and its result is discarded, but the thread is still
// joined.
LiveTranscript::SpeakerMatch LiveTranscript::end_speaker_task(bool wait) {
  queue_.finish();
  if (!wait) task_.request_stop();
  if (task_.joinable()) task_.join();
  return wait ? std::move(match_) : SpeakerMatch{};
}

frames::Status LiveTranscript::append(std::span<const std::uint8_t> payload, std::int64_t sample_count,
                                      frames::SampleFormat format) {
  const std::vector<float> samples = TRY(words_.accept(payload, sample_count, format));
  // Counted whether or not the queue takes the pieces, and also after speakers were given up, so
  // finish can work out how many were missed.
  offered_chunks_ += streaming::speaker_chunk_count(sample_count);
  if (speakers_complete_) {
    for (const auto chunk : streaming::speaker_chunks(samples)) {
      if (!queue_.offer(chunk)) {
        give_up_speakers();
        break;
      }
    }
  }
  return words_.recognize();
}

frames::Result<streaming::LiveSnapshot> LiveTranscript::snapshot() { return words_.snapshot(); }

frames::Result<LiveFinishResult> LiveTranscript::finish() {
  // Closing the queue first lets the task work through what remains while the words are being
  // finished.
  queue_.finish();
  if (auto ended = words_.finish(); !ended) {
    end_speaker_task(false);
    return std::move(ended).error();
  }
  // A speaker model still loading is not waited for: the session ends now and the worker restarts.
  const bool still_loading = speakers_->state() == SpeakerModelLoad::State::Loading;
  // The loading state was read once above, so the choice not to wait and restart_required always
  // agree.
  SpeakerMatch match = end_speaker_task(!still_loading);

  LiveFinishResult result;
  // With 10 chunks offered and 7 received, dropped_chunks is 3. When the task was not waited for,
  // the match is empty and all 10 count as dropped.
  result.coverage = {.received_samples = static_cast<std::uint64_t>(words_.submitted()),
                     .matcher_received_samples = static_cast<std::uint64_t>(match.received_samples),
                     .dropped_chunks = static_cast<std::uint64_t>(offered_chunks_ - match.received_chunks)};
  if (match.evidence && streaming::live_evidence_covers_session(speakers_complete_, result.coverage)) {
    result.turns = match.evidence->turns;
    result.evidence = std::move(match.evidence);
  }
  result.restart_required = still_loading;
  return result;
}

// The recogniser is cancelled before the join, so the words do not wait for the speaker task to
// wind down.
void LiveTranscript::cancel() {
  queue_.finish();
  task_.request_stop();
  words_.cancel();
  if (task_.joinable()) task_.join();
}

nlohmann::ordered_json encode_live_ended(const LiveFinishResult& result,
                                         const streaming::LiveVocabularyMeasurement& vocabulary,
                                         const streaming::LiveSnapshot& snapshot) {
  frames::response::LiveEnded ended{.vocabulary = vocabulary,
                                    .restart_required = result.restart_required,
                                    .diarization_complete = result.turns.has_value(),
                                    .speaker_coverage = result.coverage,
                                    .snapshot = streaming::record_of(snapshot)};
  if (result.turns)
    for (const auto& turn : *result.turns) ended.speaker_turns.push_back(speaker::record_of(turn));
  return frames::body_of(ended);
}

}  // namespace speech::engine
