// The session audio writer over the vault's recording writer.
#pragma once

#include "recording/session_audio_writer.hpp"

namespace talvorin::recording {

SessionAudioWriterFactory vault_audio_writer();

}  // namespace talvorin::recording
