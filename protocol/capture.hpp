// The capture and encoder worker's records as they travel: microphones, recording, dictation
// and voice-setup capture, clip playback and encoding a file's audio, and the replies and
// events of each.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol::request {

// Requests without data are empty structs with no fields() and, unlike the empty replies below, no
// operator==: comparing two of them, or a std::variant that holds one, does not compile.
struct ListInputs {};
struct RequestMicrophoneAccess {};
struct MicrophoneAccessStatus {};
struct MonitorInput {
  std::optional<std::string> device_id;  // null: stop monitoring
  // The quoted key is the wire name and the member pointer says where its value lives. Renaming
  // the C++ member leaves the format alone, while changing the string changes what the other side
  // has to read.
  static constexpr auto fields() { return std::tuple{field("deviceId", &MonitorInput::device_id)}; }
  // An empty string is not null: a request whose device_id holds "" differs from one with no
  // value, and only the latter means stop.
  friend bool operator==(const MonitorInput&, const MonitorInput&) = default;
};
struct StartCapture {
  std::string device_id;
  static constexpr auto fields() {
    // A missing deviceId reads as an empty string. The member is not an optional as in
    // MonitorInput, so missing and empty cannot be told apart afterwards.
    return std::tuple{field("deviceId", &StartCapture::device_id, FieldForm::EmptyWhenAbsent)};
  }
  friend bool operator==(const StartCapture&, const StartCapture&) = default;
};
// Same shape and key as StartCapture, yet a type of its own. The fields cannot tell the capture
// requests apart, so the record's kind has to come from outside them.
struct StartDictationCapture {
  std::string device_id;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &StartDictationCapture::device_id, FieldForm::EmptyWhenAbsent)};
  }
  friend bool operator==(const StartDictationCapture&, const StartDictationCapture&) = default;
};
struct StopDictationCapture {};
struct StartEnrollmentCapture {
  std::string device_id;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &StartEnrollmentCapture::device_id, FieldForm::EmptyWhenAbsent)};
  }
  friend bool operator==(const StartEnrollmentCapture&, const StartEnrollmentCapture&) = default;
};
struct StopEnrollmentCapture {};
struct PlayEnrollmentClip {
  std::uint64_t samples = 0;  // float32, so payload_bytes is four times as many
  // For example, 16,000 samples make 64,000 bytes. The two counts are separate members, so code
  // that changes one has to change the other.
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("samples", &PlayEnrollmentClip::samples),
                      field("payloadBytes", &PlayEnrollmentClip::payload_bytes)};
  }
  friend bool operator==(const PlayEnrollmentClip&, const PlayEnrollmentClip&) = default;
};
struct StopEnrollmentPlayback {};
struct PauseCapture {};
struct ResumeCapture {};
struct StopCapture {};
// The rate travels only here. EncodeAudio has no rate of its own, so its samples can be
// interpreted only with the EncodeBegin they belong to.
struct EncodeBegin {
  std::uint32_t sample_rate = 0;
  static constexpr auto fields() { return std::tuple{field("sampleRate", &EncodeBegin::sample_rate)}; }
  friend bool operator==(const EncodeBegin&, const EncodeBegin&) = default;
};
struct EncodeAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  // The format goes with each record, so the factor of four that holds for PlayEnrollmentClip must
  // not be assumed between samples and payload_bytes.
  SampleFormat sample_format{};
  bool utility = false;
  static constexpr auto fields() {
    return std::tuple{field("samples", &EncodeAudio::samples), field("payloadBytes", &EncodeAudio::payload_bytes),
                      field("sampleFormat", &EncodeAudio::sample_format), field("utility", &EncodeAudio::utility)};
  }
  friend bool operator==(const EncodeAudio&, const EncodeAudio&) = default;
};
struct EncodeEnd {};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol {

// A closed record: the desktop refuses any other key.
struct Microphone {
  std::string id;
  std::string name;
  bool is_default = false;

  // Of the records here only this one sets kClosed. Adding a key to fields() is therefore a change
  // to both sides: a desktop that does not know the key refuses the record.
  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    return std::tuple{field("id", &Microphone::id), field("name", &Microphone::name),
                      field("isDefault", &Microphone::is_default)};
  }
  friend bool operator==(const Microphone&, const Microphone&) = default;
};

}  // namespace talvorin::protocol

namespace talvorin::protocol::response {

struct DictationCaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
  static constexpr auto fields() {
    return std::tuple{field("deviceName", &DictationCaptureStarted::device_name),
                      field("voiceIsolation", &DictationCaptureStarted::voice_isolation)};
  }
  friend bool operator==(const DictationCaptureStarted&, const DictationCaptureStarted&) = default;
};
struct EnrollmentCaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
  static constexpr auto fields() {
    return std::tuple{field("deviceName", &EnrollmentCaptureStarted::device_name),
                      field("voiceIsolation", &EnrollmentCaptureStarted::voice_isolation)};
  }
  friend bool operator==(const EnrollmentCaptureStarted&, const EnrollmentCaptureStarted&) = default;
};
// Empty replies do define operator==, and having no members makes any two of them equal. They have
// no fields(), so generic code cannot call it on them.
struct EnrollmentPlaybackStarted {
  friend bool operator==(const EnrollmentPlaybackStarted&, const EnrollmentPlaybackStarted&) = default;
};
struct EnrollmentPlaybackStopped {
  friend bool operator==(const EnrollmentPlaybackStopped&, const EnrollmentPlaybackStopped&) = default;
};
struct CaptureHello {
  friend bool operator==(const CaptureHello&, const CaptureHello&) = default;
};
struct CaptureMemoryPressure {
  bool active = false;
  static constexpr auto fields() { return std::tuple{field("active", &CaptureMemoryPressure::active)}; }
  friend bool operator==(const CaptureMemoryPressure&, const CaptureMemoryPressure&) = default;
};
// Zero is both the default and a possible count, so a value nobody set cannot be recognised as
// such by the receiver.
struct EncodeReady {
  std::uint32_t encoder_delay_frames = 0;
  std::uint32_t encoder_trailing_frames = 0;
  std::uint32_t resampler_padding_frames = 0;
  static constexpr auto fields() {
    return std::tuple{field("encoderDelayFrames", &EncodeReady::encoder_delay_frames),
                      field("encoderTrailingFrames", &EncodeReady::encoder_trailing_frames),
                      field("resamplerPaddingFrames", &EncodeReady::resampler_padding_frames)};
  }
  friend bool operator==(const EncodeReady&, const EncodeReady&) = default;
};
struct EncodeAccepted {
  friend bool operator==(const EncodeAccepted&, const EncodeAccepted&) = default;
};
struct EncodeFinished {
  std::uint64_t encoded_pcm_frames = 0;
  static constexpr auto fields() { return std::tuple{field("encodedPcmFrames", &EncodeFinished::encoded_pcm_frames)}; }
  friend bool operator==(const EncodeFinished&, const EncodeFinished&) = default;
};
struct InputDevices {
  std::vector<Microphone> inputs;
  // Monitors of outputs, listed only when there is no microphone.
  std::vector<Microphone> monitors;
  static constexpr auto fields() {
    // Only monitors takes EmptyWhenAbsent: a reply without that key reads as having no monitors,
    // while inputs is not given that form.
    return std::tuple{field("inputs", &InputDevices::inputs),
                      field("monitors", &InputDevices::monitors, FieldForm::EmptyWhenAbsent)};
  }
  // Vector equality follows order: the same two microphones listed as A, B and as B, A make the
  // records unequal.
  friend bool operator==(const InputDevices&, const InputDevices&) = default;
};
struct MicrophoneAccess {
  bool authorized = false;
  static constexpr auto fields() { return std::tuple{field("authorized", &MicrophoneAccess::authorized)}; }
  friend bool operator==(const MicrophoneAccess&, const MicrophoneAccess&) = default;
};
// Inside this struct its own name hides the protocol type of the same name, so status is declared
// with the full path from the global namespace. Shortening it would name the struct itself, which
// is incomplete at that point and cannot be its own member.
struct MicrophoneAccessStatus {
  ::talvorin::protocol::MicrophoneAccessStatus status{};
  static constexpr auto fields() { return std::tuple{field("status", &MicrophoneAccessStatus::status)}; }
  friend bool operator==(const MicrophoneAccessStatus&, const MicrophoneAccessStatus&) = default;
};
struct CaptureMonitoring {
  friend bool operator==(const CaptureMonitoring&, const CaptureMonitoring&) = default;
};
struct CaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
  // The dictation and enrollment replies have no such field; EncodeReady sends its delay under the
  // same key.
  std::uint32_t encoder_delay_frames = 0;
  static constexpr auto fields() {
    return std::tuple{field("deviceName", &CaptureStarted::device_name),
                      field("voiceIsolation", &CaptureStarted::voice_isolation),
                      field("encoderDelayFrames", &CaptureStarted::encoder_delay_frames)};
  }
  friend bool operator==(const CaptureStarted&, const CaptureStarted&) = default;
};
struct CapturePaused {
  friend bool operator==(const CapturePaused&, const CapturePaused&) = default;
};
struct CaptureResumed {
  friend bool operator==(const CaptureResumed&, const CaptureResumed&) = default;
};
struct CaptureStopped {
  std::uint64_t recorded_samples = 0;
  static constexpr auto fields() { return std::tuple{field("recordedSamples", &CaptureStopped::recorded_samples)}; }
  friend bool operator==(const CaptureStopped&, const CaptureStopped&) = default;
};
// Three integers of one type, so a positional initialiser in the wrong order compiles unnoticed.
// The byte count comes first here, whereas PlayEnrollmentClip and EncodeAudio start with samples.
struct AacFrames {
  std::uint64_t payload_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &AacFrames::payload_bytes), field("frames", &AacFrames::frames),
                      field("samples", &AacFrames::samples)};
  }
  friend bool operator==(const AacFrames&, const AacFrames&) = default;
};
// Has exactly the keys of AacFrames, so the fields alone do not say which kind of audio the
// payload holds; the record's kind does.
struct Pcm16k {
  std::uint64_t payload_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &Pcm16k::payload_bytes), field("frames", &Pcm16k::frames),
                      field("samples", &Pcm16k::samples)};
  }
  friend bool operator==(const Pcm16k&, const Pcm16k&) = default;
};
struct Level {
  float level = 0.0F;
  std::uint64_t recorded_samples = 0;
  static constexpr auto fields() {
    return std::tuple{field("level", &Level::level), field("recordedSamples", &Level::recorded_samples)};
  }
  // The float is compared exactly: nearby readings differ, and a NaN level makes a record unequal
  // even to itself.
  friend bool operator==(const Level&, const Level&) = default;
};
struct MicMode {
  bool voice_isolation = false;
  static constexpr auto fields() { return std::tuple{field("voiceIsolation", &MicMode::voice_isolation)}; }
  friend bool operator==(const MicMode&, const MicMode&) = default;
};
// Carries no device id or name, so the receiver has to know from its own state which device was in
// use.
struct DeviceLost {
  friend bool operator==(const DeviceLost&, const DeviceLost&) = default;
};
struct CaptureFailure {
  // The braces zero-initialise the code, so a default record already holds a value; whoever
  // reports a failure has to set the real one. No text travels with it.
  CaptureFailureCode code{};
  static constexpr auto fields() { return std::tuple{field("code", &CaptureFailure::code)}; }
  friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

}  // namespace talvorin::protocol::response
