// The transcription stage the page shows for a stage the speech engine reports: one mapping for
// the live transcript and the final run alike. Pure; any thread.
#pragma once

#include "domain/speech/engine_work.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

domain::speech::TranscriptionStage transcription_stage(worker_codec::EngineStage stage);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
