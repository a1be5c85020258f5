// Word, speaker-turn and result records of a final transcription (the protocol's, shared with
// the live replies), and the one bound check every consumer runs before using words or turns.
// Plain values owned by whoever awaited the reply.
#pragma once

#include <cstddef>

#include "ondevice/worker_codec/domain_records.hpp"
#include "ondevice/worker_codec/protocol_error.hpp"
#include "protocol/transcription.hpp"

namespace talvorin::ondevice::worker_codec {

using ::talvorin::protocol::SpeakerTurn;
using ::talvorin::protocol::VocabularyMeasurement;
using ::talvorin::protocol::WordTiming;
using TranscribeResult = ::talvorin::protocol::response::TranscribeResult;

// Checks measurement, words and turns against an upper time bound in seconds.
ProtocolResult<void> validate(const TranscribeResult& result, double max_seconds);

inline constexpr std::size_t kMaxTranscribedWords = 500'000;

}  // namespace talvorin::ondevice::worker_codec
