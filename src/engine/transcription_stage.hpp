// The transcription stage the page shows for a stage the speech engine reports: one mapping for
// the live transcript and the final run alike. Pure; any thread.
#pragma once

#include "domain/engine_work.hpp"
#include "worker_codec/wire_enums.hpp"

namespace talvorin::speech {

domain::speech::TranscriptionStage transcription_stage(protocol::EngineStage stage);

}  // namespace talvorin::speech
