// An audio file read through the decoder library: the container over an open file
// descriptor (read with positional reads, so the descriptor's own offset is untouched), its
// first audio track with a decoder, and a decode loop that hands out every decoded buffer
// mixed down to mono floats. One owner at a time; not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::av {

WorkspaceError unsupported_format();  // "Choose a WAV, MP3, M4A, FLAC, AIFF or OGG file."
WorkspaceError too_large();           // "Choose a file smaller than 2 GB."

struct DecodedFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// (source rate, mono samples of one decoded buffer)
using MonoSink = std::function<Status(std::uint32_t, std::span<const float>)>;
using Until = std::function<Status()>;

class AvInput {
 public:
  // Opens the container; a container the library does not recognise is `unsupported_format`.
  // `hint` is a lower-case extension or empty.
  static Result<AvInput> open(int fd, std::uint64_t size, const std::string& hint);
  AvInput(AvInput&&) noexcept;
  AvInput& operator=(AvInput&&) noexcept;
  ~AvInput();

  // The short name of the chosen track's decoder, or "unknown".
  std::string codec_name() const;
  // Seconds the container declares for the track (for MPEG audio without the coder's priming
  // and padding); none when it declares nothing.
  std::optional<double> declared_seconds() const;
  // The real rate and channel count of the first decoded buffer within 64 packets.
  Result<DecodedFormat> decoded_format();
  // Decodes to the end: every buffer mixed to mono (channels summed in order, times 1/n).
  // Refuses a change of rate or layout, non-finite samples, decode errors and a stream that
  // ends short of the frames its container declares. Returns the decoded frame count.
  Result<std::uint64_t> decode_mono(const Until& until, const MonoSink& sink);

 private:
  struct State;
  explicit AvInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvorin::core::audio::av
