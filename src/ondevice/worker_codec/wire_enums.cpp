/*
 * Turns two failure enums into fixed text, one set for diagnostic lines and one for the user. Both
 * functions return views of string literals, so the results stay valid for the life of the
 * program.
 */
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec {

std::string_view display_name(LanguageModelFailureCode code) {
  switch (code) {
    case LanguageModelFailureCode::TokenizerUnavailable:
      return "TokenizerUnavailable";
    case LanguageModelFailureCode::KernelLibraryUnavailable:
      return "KernelLibraryUnavailable";
    case LanguageModelFailureCode::ModelLoadFailed:
      return "ModelLoadFailed";
    case LanguageModelFailureCode::MemoryLimit:
      return "MemoryLimit";
    case LanguageModelFailureCode::InvalidRequest:
      return "InvalidRequest";
    case LanguageModelFailureCode::GenerationFailed:
      return "GenerationFailed";
    case LanguageModelFailureCode::OutputLimit:
      return "OutputLimit";
    case LanguageModelFailureCode::TooLong:
      return "TooLong";
  }
  // Reached only by a value outside the enumerators listed above, which then reads as a general
  // generation failure. The switch has no default, which lets a compiler warn when a new
  // enumerator lacks a case.
  return "GenerationFailed";
}

std::string_view message(CaptureFailureCode code) {
  switch (code) {
    case CaptureFailureCode::PermissionDenied:
      return "Talvorin can't use the microphone. Allow it in System Settings \u203a Privacy & Security \u203a "
             "Microphone.";
    case CaptureFailureCode::DeviceUnavailable:
      return "Choose an available microphone.";
    // These two causes share one sentence, which is also the fallback after the switch; keep the
    // two copies the same when rewording.
    case CaptureFailureCode::ConverterFailed:
    case CaptureFailureCode::CaptureStopped:
      return "Recording stopped. Finish to keep the saved audio.";
    case CaptureFailureCode::InputOverflow:
      return "Recording paused because audio couldn't be saved fast enough. Close other apps, then Resume.";
    case CaptureFailureCode::OutputMuted:
      return "Your computer's sound output is muted or its volume is zero. Turn up the volume, then choose Listen "
             "again.";
  }
  return "Recording stopped. Finish to keep the saved audio.";
}

}  // namespace talvorin::ondevice::worker_codec
