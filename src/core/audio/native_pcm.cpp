/*
 * Decodes ADTS AAC from a MediaSource into waveform peaks, 16 kHz mono blocks, mono frames or WAV
 * bytes. FFmpeg pulls its bytes through read_packet and seek_source, and one demuxer and decoder,
 * owned by State, serve the whole object. overview and decode_16khz run decode_all to the end of
 * the stream, while wav_range goes through read_float_frames, which steps through next_mono frame
 * by frame. Nothing here rewinds, so a second full pass needs a newly opened object and the reader
 * only moves forward. Every path leaves the encoder's priming frames out of what it delivers.
 */
#include "core/audio/native_pcm.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/audio/converter.hpp"
#include "core/audio/filter_shape.hpp"
#include "core/audio/wav_view.hpp"
#include "core/base/try.hpp"

namespace talvorin::core::audio::playback {
// Outside the anonymous namespace: the reader state below holds one.
struct NativePcmIo {
  MediaSource* source = nullptr;
  // Set once a read of the source fails and not cleared again. It tells a failing store from a
  // stream that merely breaks off, which the demuxer may report with similar errors.
  bool failed = false;
};

namespace {

constexpr int kIoBufferBytes = 65536;
// Peaks are gathered per block of frames and folded into the hundredths at the end, so the
// whole stream is decoded once without keeping its samples.
constexpr std::uint64_t kPeakBlockFrames = 256;

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* io = static_cast<NativePcmIo*>(opaque);
  auto read = io->source->read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(size)));
  if (!read) {
    io->failed = true;
    return AVERROR(EIO);
  }
  // FFmpeg expects AVERROR_EOF at the end of the stream, not a count of 0.
  if (*read == 0) return AVERROR_EOF;
  return static_cast<int>(*read);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<NativePcmIo*>(opaque)->source;
  // FFmpeg asks for the length through the seek callback; this must not move the source. An
  // unknown length is reported as −1.
  if (whence == AVSEEK_SIZE) {
    const auto length = source->byte_len();
    return length ? static_cast<std::int64_t>(*length) : -1;
  }
  // The mask drops flags such as AVSEEK_FORCE that FFmpeg may combine with the origin.
  const SeekFrom from = (whence & 0x3) == SEEK_SET   ? SeekFrom::Start
                        : (whence & 0x3) == SEEK_END ? SeekFrom::End
                                                     : SeekFrom::Current;
  auto moved = source->seek(from, offset);
  return moved ? static_cast<std::int64_t>(*moved) : -1;
}

// Decodes every packet of `stream`, handing each frame to `take` (false: the frame is of a form
// we cannot use). 0 or a negative FFmpeg code.
int decode_all(AVFormatContext* format, AVCodecContext* codec, AVIOContext* io, const NativePcmIo& io_state, int stream,
               const std::function<bool(const AVFrame&)>& take) {
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto release = [&] {
    av_packet_free(&packet);
    av_frame_free(&frame);
  };
  auto drain = [&]() -> int {
    while (true) {
      const int rc = avcodec_receive_frame(codec, frame);
      // EAGAIN means the decoder wants another packet, EOF that it is fully flushed; both end this
      // drain normally.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      const bool ok = take(*frame);
      // The frame's buffers are released here, so take has to copy whatever it wants to keep.
      av_frame_unref(frame);
      if (!ok) return AVERROR_INVALIDDATA;
    }
  };
  if (packet == nullptr || frame == nullptr) {
    release();
    return AVERROR(ENOMEM);
  }
  // A packet that does not decode is tolerated only as the stream's last one: a recording
  // cut off by a crash ends inside a frame.
  int rc = 0;
  int damaged = 0;
  while ((rc = av_read_frame(format, packet)) >= 0) {
    // Reaching this with damage noted means another packet followed the bad one, so it was not the
    // last. If packet 499 of 500 fails, packet 500 is read, the loop breaks and the damage becomes
    // the result; if packet 500 fails, the next read returns EOF and the damage is forgiven.
    if (damaged < 0) break;
    if (packet->stream_index == stream) {
      rc = avcodec_send_packet(codec, packet);
      if (rc >= 0) rc = drain();
      // A frame refused by take arrives here with the same code as a packet that does not decode.
      if (rc == AVERROR_INVALIDDATA) damaged = rc;
    }
    av_packet_unref(packet);
    // Invalid data does not stop the loop at once, because only the next read shows whether the
    // packet was the last. Other decoder errors do.
    if (rc < 0 && damaged == 0) break;
  }
  if (rc >= 0 && damaged < 0) rc = damaged;
  // The demuxer's complaint about a cut-off last frame ends the stream like its end does;
  // a failure to read the stored bytes does not.
  if (rc < 0 && rc != AVERROR_EOF && damaged == 0 && !io_state.failed && rc != AVERROR(ENOMEM)) {
    int64_t end = avio_size(io);
    // With an unknown size avio_size is negative and the error stands.
    if (end >= 0 && avio_tell(io) >= end) rc = AVERROR_EOF;
  }
  if (rc == AVERROR_EOF) {
    // A null packet puts the decoder into draining mode, which releases the frames it still holds.
    // It accepts no further packets after that.
    rc = avcodec_send_packet(codec, nullptr);
    if (rc >= 0) rc = drain();
    if (rc == AVERROR_INVALIDDATA && damaged < 0) rc = 0;
  }
  release();
  return rc < 0 ? rc : 0;
}

}  // namespace

struct NativePcm::State {
  std::unique_ptr<MediaSource> source;
  // FFmpeg keeps the address of this member as its callback argument. State stays at one heap
  // address, so moving a NativePcm does not invalidate it.
  NativePcmIo io_state;
  std::uint32_t encoder_delay_frames = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  int stream = -1;
  // The reader: the next stream frame, the decoded packet being read and its next frame.
  std::uint64_t position = 0;
  AVPacket* packet = nullptr;
  AVFrame* current = nullptr;
  int current_index = 0;
  int rate = 0;
  int channels = 0;
  bool ended = false;

  // The codec and demuxer go before the I/O context they read through. With custom I/O, closing
  // the demuxer leaves that context to us. FFmpeg may have replaced the buffer since it was handed
  // over, so the context's current pointer is freed. source is a member and outlives this body.
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&current);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

NativePcm::NativePcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
NativePcm::NativePcm(NativePcm&&) noexcept = default;
NativePcm& NativePcm::operator=(NativePcm&&) noexcept = default;
NativePcm::~NativePcm() = default;

Result<NativePcm> NativePcm::open_stored(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames) {
  return open_adts(std::move(source), encoder_delay_frames);
}

Result<NativePcm> NativePcm::open_at_canonical(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames,
                                               std::uint64_t origin) {
  auto opened = TRY(open_adts(std::move(source), encoder_delay_frames));
  // Frame numbers stay those of the full stream, so the reader skips only from the seek block on.
  // With a delay of 1,024, output frame 500 is stream frame 1,524: from origin 1,024 that drops
  // 500 frames, from the start 1,524.
  opened.state_->position = origin;
  return opened;
}

std::uint64_t NativePcm::position() const { return state_->position; }
std::uint32_t NativePcm::encoder_delay() const { return state_->encoder_delay_frames; }

Result<std::optional<float>> NativePcm::next_mono() {
  State& s = *state_;
  if (s.packet == nullptr) s.packet = av_packet_alloc();
  if (s.current == nullptr) s.current = av_frame_alloc();
  if (s.packet == nullptr || s.current == nullptr) return std::unexpected(WorkspaceError::audio_unreadable());
  // A newly allocated frame has no samples, so the first call enters the loop too.
  while (s.current_index >= s.current->nb_samples) {
    if (s.ended) return std::optional<float>{};
    av_frame_unref(s.current);
    s.current_index = 0;
    int rc = avcodec_receive_frame(s.codec, s.current);
    if (rc == AVERROR(EAGAIN)) {
      rc = av_read_frame(s.format, s.packet);
      // An error with the input at its end and no failed read is taken as the end of a cut-off
      // stream.
      if (rc == AVERROR_EOF || (rc < 0 && !s.io_state.failed && avio_feof(s.io))) {
        avcodec_send_packet(s.codec, nullptr);
        s.ended = true;
        // Frames the decoder still holds come out below.
        rc = avcodec_receive_frame(s.codec, s.current);
        if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) return std::optional<float>{};
        if (rc < 0) return std::unexpected(WorkspaceError::audio_unreadable());
        // The decoder is draining but still gave a frame. Clearing the flag lets later turns fetch
        // the remaining ones; receive then answers EOF instead of EAGAIN, so the demuxer is not
        // read again.
        s.ended = false;
      } else if (rc < 0) {
        return std::unexpected(WorkspaceError::audio_unreadable());
      } else {
        const bool ours = s.packet->stream_index == s.stream;
        // The decoder has just asked for input, so it can take this packet. Packets of other
        // streams are dropped.
        rc = ours ? avcodec_send_packet(s.codec, s.packet) : 0;
        av_packet_unref(s.packet);
        if (rc < 0) return std::unexpected(WorkspaceError::audio_unreadable());
        continue;
      }
    } else if (rc == AVERROR_EOF) {
      s.ended = true;
      return std::optional<float>{};
    } else if (rc < 0) {
      return std::unexpected(WorkspaceError::audio_unreadable());
    }
    const AVFrame& f = *s.current;
    if (f.nb_samples == 0) continue;
    if (f.sample_rate <= 0 || f.ch_layout.nb_channels <= 0) return std::unexpected(WorkspaceError::audio_unreadable());
    // The first frame that has samples fixes the rate and channel count for the rest of the
    // stream.
    if (s.rate == 0) {
      s.rate = f.sample_rate;
      s.channels = f.ch_layout.nb_channels;
    } else if (f.sample_rate != s.rate || f.ch_layout.nb_channels != s.channels) {
      return std::unexpected(WorkspaceError::audio_unreadable());
    }
    if (f.format != AV_SAMPLE_FMT_FLTP && f.format != AV_SAMPLE_FMT_FLT) {
      return std::unexpected(WorkspaceError::audio_unreadable());
    }
  }
  const AVFrame& f = *s.current;
  const int i = s.current_index++;
  // Negative zero is the exact identity of float addition: starting from +0.0 would turn a lone
  // −0.0 sample into +0.0.
  float sum = -0.0f;
  for (int c = 0; c < s.channels; ++c) {
    const float* data =
        reinterpret_cast<const float*>(f.format == AV_SAMPLE_FMT_FLTP ? f.extended_data[c] : f.extended_data[0]);
    // Planar data has one array per channel; packed data interleaves them, so in stereo frame 3 of
    // channel 1 is at index 3 · 2 + 1 = 7.
    sum += f.format == AV_SAMPLE_FMT_FLTP ? data[i] : data[i * s.channels + c];
  }
  ++s.position;
  return std::optional<float>{sum / static_cast<float>(s.channels)};
}

// Moves forward to the wanted frame by decoding and dropping what lies before it. A stream that
// ends early gives a shorter or empty result, not an error. Afterwards the position is just past
// the last frame returned, so consecutive ranges skip nothing.
Result<std::vector<float>> NativePcm::read_float_frames(std::uint64_t first, std::uint64_t count) {
  State& s = *state_;
  // Keeps the addition of the delay from wrapping to a small, wrong target.
  if (first > std::numeric_limits<std::uint64_t>::max() - s.encoder_delay_frames) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  const std::uint64_t target = first + s.encoder_delay_frames;
  // The count is limited before it sizes the reservation below.
  if (count > kMaxReadFrames || target < s.position) return std::unexpected(WorkspaceError::audio_unreadable());
  std::vector<float> out;
  if (count == 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  while (out.size() < count) {
    // Tested before next_mono, which advances the position past the frame it returns.
    const bool delivering = s.position >= target;
    auto value = TRY(next_mono());
    if (!value) break;
    if (!delivering) continue;
    if (!std::isfinite(*value)) return std::unexpected(WorkspaceError::audio_unreadable());
    out.push_back(*value);
  }
  return out;
}

// Needs first ≤ last. With H header bytes, the range H+3 to H+6 covers frames 1 to 3: the high
// byte of frame 1, both bytes of frame 2 and the low byte of frame 3. The reader then stands at
// frame 4, so a next range on this object that starts at H+7, inside frame 3, is refused.
Result<std::vector<std::uint8_t>> NativePcm::wav_range(std::uint32_t sample_rate, std::uint64_t frames,
                                                       std::uint64_t first, std::uint64_t last) {
  const auto header = TRY(wav_header(sample_rate, frames));
  std::vector<std::uint8_t> out;
  if (first < kWavHeaderBytes) {
    out.assign(header.begin() + static_cast<std::ptrdiff_t>(first),
               header.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(last, kWavHeaderBytes - 1) + 1));
  }
  // A range within the header is answered without decoding.
  if (last < kWavHeaderBytes) return out;
  const std::uint64_t p0 = std::max<std::uint64_t>(first, kWavHeaderBytes);
  const std::uint64_t first_frame = (p0 - kWavHeaderBytes) / 2;
  const std::uint64_t count = (last - kWavHeaderBytes) / 2 - first_frame + 1;
  auto values = TRY(read_float_frames(first_frame, count));
  const std::uint64_t wanted = last - p0 + 1;
  const std::uint64_t skip = (p0 - kWavHeaderBytes) % 2;
  // A stream shorter than the requested range is refused rather than answered with too few bytes.
  if (values.size() * 2 < wanted + skip) return std::unexpected(WorkspaceError::audio_unreadable());
  std::uint64_t written = 0;
  for (std::size_t k = 0; k < values.size() && written < wanted; ++k) {
    const auto sample = static_cast<std::uint16_t>(pcm16(values[k]));
    for (int b = 0; b < 2 && written < wanted; ++b) {
      // An odd start begins with the high byte of its frame, so the low byte is passed over
      // without being counted.
      if (k == 0 && b == 0 && skip == 1) continue;
      // WAV samples are little-endian: the low byte goes out first.
      out.push_back(static_cast<std::uint8_t>(sample >> (8 * b)));
      ++written;
    }
  }
  return out;
}

Result<NativePcm> NativePcm::open_adts(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames) {
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->io_state.source = state->source.get();
  state->encoder_delay_frames = encoder_delay_frames;
  // Allocated with av_malloc because FFmpeg may free or replace the buffer itself. Until the
  // context below exists it belongs to this function; after that ~State frees it.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return std::unexpected(WorkspaceError::audio_unreadable());
  state->io = avio_alloc_context(buffer, kIoBufferBytes, 0, &state->io_state, read_packet, nullptr, seek_source);
  if (state->io == nullptr) {
    av_free(buffer);
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  state->format = avformat_alloc_context();
  if (state->format == nullptr) return std::unexpected(WorkspaceError::audio_unreadable());
  state->format->pb = state->io;
  // A frame cut off at the end (a recording stopped by a crash) is dropped, not decoded.
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_DISCARD_CORRUPT;
  const AVInputFormat* adts = av_find_input_format("aac");
  // On failure this call frees the context and nulls the pointer, so ~State has nothing left to
  // close.
  if (avformat_open_input(&state->format, nullptr, adts, nullptr) < 0) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  // The ADTS stream carries exactly one audio stream.
  if (state->format->nb_streams != 1) return std::unexpected(WorkspaceError::audio_unreadable());
  state->stream = 0;
  const AVCodecParameters* parameters = state->format->streams[0]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (parameters->codec_type != AVMEDIA_TYPE_AUDIO || decoder == nullptr) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  state->codec = avcodec_alloc_context3(decoder);
  if (state->codec == nullptr ||
      avcodec_parameters_to_context(state->codec, state->format->streams[state->stream]->codecpar) < 0 ||
      avcodec_open2(state->codec, decoder, nullptr) < 0) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  // No frame has been decoded yet; the reading methods take rate and channels from the decoder's
  // output, not from the stream's header.
  return NativePcm(std::move(state));
}

Result<AudioOverview> NativePcm::overview() {
  State& s = *state_;
  std::vector<float> blocks;
  std::uint64_t skipped = 0;
  std::uint64_t frames = 0;
  float block_peak = 0;
  auto take = [&](const AVFrame& decoded) -> bool {
    if (decoded.format != AV_SAMPLE_FMT_FLTP && decoded.format != AV_SAMPLE_FMT_FLT) return false;
    const auto* samples = reinterpret_cast<const float*>(decoded.extended_data[0]);
    // Peaks come from the first channel alone. The stride is 1 in a planar array and the channel
    // count in a packed one.
    const int channels = decoded.format == AV_SAMPLE_FMT_FLT ? decoded.ch_layout.nb_channels : 1;
    for (int i = 0; i < decoded.nb_samples; ++i) {
      if (skipped < s.encoder_delay_frames) {
        ++skipped;
        continue;
      }
      const float value = samples[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels)];
      // A non-finite sample counts as silence here, so one bad value does not spoil the overview.
      block_peak = std::max(block_peak, std::isfinite(value) ? std::fabs(value) : 0.0f);
      if (++frames % kPeakBlockFrames == 0) {
        blocks.push_back(block_peak);
        block_peak = 0;
      }
    }
    return true;
  };
  const int rc = decode_all(s.format, s.codec, s.io, s.io_state, s.stream, take);
  // A stream with nothing after its priming is refused; this also keeps the division by frames
  // below from dividing by zero.
  if (rc < 0 || frames == 0 || s.codec->sample_rate <= 0) return std::unexpected(WorkspaceError::audio_unreadable());
  if (frames % kPeakBlockFrames != 0) blocks.push_back(block_peak);

  AudioOverview out;
  out.frames = frames;
  out.sample_rate = static_cast<std::uint32_t>(s.codec->sample_rate);
  out.peaks.assign(kOverviewPeaks, 0.0f);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::uint64_t first_frame = b * kPeakBlockFrames;
    // A block belongs to the slot of its first frame. 1,000 frames make four blocks, starting at
    // 0, 256, 512 and 768, which land in slots 0, 25, 51 and 76; the other slots stay 0. Longer
    // audio folds several blocks into one slot by their maximum.
    const std::size_t slot = std::min<std::size_t>(kOverviewPeaks - 1, first_frame * kOverviewPeaks / frames);
    // Decoded floats can exceed full scale, so peaks are capped at 1.0.
    out.peaks[slot] = std::max(out.peaks[slot], std::min(blocks[b], 1.0f));
  }
  return out;
}

Status NativePcm::decode_16khz(const std::function<Status(std::span<const float>)>& block,
                               std::optional<std::uint64_t> frame_limit) {
  State& s = *state_;
  static_assert(kDecodedBlockSamples == kPipelineSliceSamples);
  // The converter is set up from the first decoded frame: the stream's layout is known for
  // certain only then. Every later frame must match it.
  std::optional<Pipeline> pipeline;
  AVChannelLayout input_layout{};
  int input_format = -1;
  int input_rate = 0;
  std::vector<float> mono;
  std::uint64_t skipped = 0;
  std::uint64_t kept = 0;  // input frames handed to the converter
  std::optional<WorkspaceError> stopped;
  // The pipeline calls take a stop check; this one never asks to stop.
  const UntilCheck never = [] { return Status{}; };
  // take can only answer true or false, so the real error is kept here until decoding has
  // returned.
  auto fail = [&](WorkspaceError error) {
    stopped = std::move(error);
    return false;
  };
  auto take = [&](const AVFrame& decoded) -> bool {
    if (!pipeline) {
      if (decoded.sample_rate <= 0 || decoded.ch_layout.nb_channels <= 0) return false;
      if (av_channel_layout_copy(&input_layout, &decoded.ch_layout) < 0) return false;
      input_format = decoded.format;
      input_rate = decoded.sample_rate;
      auto made =
          Pipeline::with_resampling(static_cast<std::uint32_t>(input_rate), kSpeechSampleRate, ResampleMode::sinc());
      if (!made) return fail(made.error());
      pipeline.emplace(std::move(*made));
    }
    if (decoded.format != input_format || decoded.sample_rate != input_rate ||
        av_channel_layout_compare(&decoded.ch_layout, &input_layout) != 0 ||
        (decoded.format != AV_SAMPLE_FMT_FLTP && decoded.format != AV_SAMPLE_FMT_FLT)) {
      return false;
    }
    // The encoder's priming frames are dropped before resampling.
    int offset = 0;
    if (skipped < s.encoder_delay_frames) {
      const std::uint64_t left = s.encoder_delay_frames - skipped;
      // With a delay of 2,112 and frames of 1,024 samples, the first two frames are dropped whole
      // and the third from offset 64 on gives 960.
      offset = static_cast<int>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(decoded.nb_samples)));
      skipped += static_cast<std::uint64_t>(offset);
    }
    if (offset >= decoded.nb_samples) return true;
    // Past the stored frame count come only the encoder's tail padding frames: never resampled.
    int count = decoded.nb_samples - offset;
    if (frame_limit) {
      const std::uint64_t left = *frame_limit - std::min(kept, *frame_limit);
      count = static_cast<int>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(count)));
      // Returning true lets the rest of the stream decode with its samples ignored; false would
      // count as invalid data.
      if (count == 0) return true;
    }
    const int channels = decoded.ch_layout.nb_channels;
    const bool planar = decoded.format == AV_SAMPLE_FMT_FLTP;
    const float scale = 1.0f / static_cast<float>(channels);
    mono.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      float sum = -0.0f;
      for (int c = 0; c < channels; ++c) {
        const auto* data = reinterpret_cast<const float*>(planar ? decoded.extended_data[c] : decoded.extended_data[0]);
        const float v = planar ? data[offset + i] : data[(offset + i) * channels + c];
        // A non-finite sample is not audio.
        if (!std::isfinite(v)) return false;
        sum += v;
      }
      mono[static_cast<std::size_t>(i)] = sum * scale;
    }
    kept += static_cast<std::uint64_t>(count);
    if (auto pushed = pipeline->push_mono_until(mono, block, never); !pushed) return fail(pushed.error());
    return true;
  };
  int rc = decode_all(s.format, s.codec, s.io, s.io_state, s.stream, take);
  // Goes by capacity because a shorter frame leaves samples of a longer one beyond the vector's
  // size.
  detail::wipe_samples({mono.data(), mono.capacity()});
  av_channel_layout_uninit(&input_layout);
  // Comes before the test of rc, which holds only a generic code for this error, or none if it
  // arose on the last packet.
  if (stopped) return std::unexpected(*stopped);
  if (rc < 0 || !pipeline || kept == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  // Hands over what the converter still holds, and only once the whole input has been accepted.
  TRY(pipeline->finish_until(block, never));
  return {};
}

}  // namespace talvorin::core::audio::playback
