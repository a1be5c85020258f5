// The session audio writer over the vault's recording writer.
#pragma once

#include "services/recording/session_audio_writer.hpp"

namespace talvorin::services::recording {

SessionAudioWriterFactory vault_audio_writer();

}  // namespace talvorin::services::recording
